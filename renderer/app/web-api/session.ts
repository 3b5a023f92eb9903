// The player's session in the page's local storage: the token the sign-in
// service returned, whether the previous launcher's sign-in was imported,
// and whether the player signed out on purpose. The keys are shared with
// earlier runs of the interface and must not change.
export const TOKEN_KEY = "orvalinde.oauth.token";
export const MIGRATION_COMPLETED_KEY = "orvalinde.oauth.migration-completed";
export const AUTH_STATE_KEY = "orvalinde.oauth.migration-auth-state";

export type SignInState = "signed_out" | "credentials_required";

export interface SessionToken {
  access_token: string;
  refresh_token?: string;
  [field: string]: unknown;
}

export function isValidToken(value: unknown): value is SessionToken {
  return (
    typeof value === "object" &&
    value !== null &&
    !Array.isArray(value) &&
    typeof (value as { access_token?: unknown }).access_token === "string" &&
    (value as { access_token: string }).access_token.trim() !== ""
  );
}

export type KeyValueStorage = Pick<Storage, "getItem" | "setItem" | "removeItem">;

export class Session {
  // Bumped by every operation that starts, ends or replaces a session, so a
  // step that must not outlive its session can tell it changed.
  private generationCounter = 0;

  constructor(private readonly storage: KeyValueStorage) {}

  get generation(): number {
    return this.generationCounter;
  }

  readToken(): SessionToken | null {
    const text = this.storage.getItem(TOKEN_KEY);
    if (text === null) return null;
    try {
      const value: unknown = JSON.parse(text);
      return isValidToken(value) ? value : null;
    } catch {
      return null;
    }
  }

  accessToken(): string | null {
    return this.readToken()?.access_token ?? null;
  }

  // Any stored value other than "signed_out" reads as "credentials_required".
  storedState(): SignInState | null {
    const state = this.storage.getItem(AUTH_STATE_KEY);
    if (state === null) return null;
    return state === "signed_out" ? "signed_out" : "credentials_required";
  }

  storeSession(token: SessionToken): void {
    this.generationCounter++;
    this.storage.setItem(AUTH_STATE_KEY, "credentials_required");
    this.storage.setItem(TOKEN_KEY, JSON.stringify(token));
    this.storage.setItem(MIGRATION_COMPLETED_KEY, "1");
  }

  replaceToken(token: SessionToken): void {
    this.storage.setItem(TOKEN_KEY, JSON.stringify(token));
  }

  signOut(): void {
    this.generationCounter++;
    this.storage.setItem(MIGRATION_COMPLETED_KEY, "1");
    this.storage.setItem(AUTH_STATE_KEY, "signed_out");
    this.storage.removeItem(TOKEN_KEY);
  }

  clearSession(): void {
    this.generationCounter++;
    const hadSession = this.readToken() !== null || this.storage.getItem(AUTH_STATE_KEY) === "credentials_required";
    this.storage.setItem(MIGRATION_COMPLETED_KEY, "1");
    if (hadSession) this.storage.setItem(AUTH_STATE_KEY, "credentials_required");
    this.storage.removeItem(TOKEN_KEY);
  }

  recordSignInState(): void {
    const state: SignInState = this.readToken() !== null ? "credentials_required" : (this.storedState() ?? "signed_out");
    this.storage.setItem(AUTH_STATE_KEY, state);
  }

  signedOutExplicitly(): boolean {
    return this.readToken() === null && this.storedState() === "signed_out";
  }

  migrationCompleted(): boolean {
    return this.storage.getItem(MIGRATION_COMPLETED_KEY) !== null;
  }

  hasStoredToken(): boolean {
    return this.storage.getItem(TOKEN_KEY) !== null;
  }

  markMigrationCompleted(): void {
    this.storage.setItem(MIGRATION_COMPLETED_KEY, "1");
  }
}

// A refusal of the user record (403) is explained once by the sign-in page;
// it survives the navigation there in session storage.
export const BOOTSTRAP_ERROR_KEY = "orvalinde.auth.bootstrap.error";

export function storeBootstrapError(storage: KeyValueStorage): void {
  storage.setItem(BOOTSTRAP_ERROR_KEY, "access_denied");
}

export function takeBootstrapError(storage: KeyValueStorage): "access_denied" | null {
  const value = storage.getItem(BOOTSTRAP_ERROR_KEY);
  if (value !== null) storage.removeItem(BOOTSTRAP_ERROR_KEY);
  return value === "access_denied" ? "access_denied" : null;
}
