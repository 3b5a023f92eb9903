// What a 401 means for the session, and the one refresh of an expired access
// token that concurrent requests share. Lives in page memory only.
import { isValidToken, type Session, type SessionToken } from "./session";

export type UnauthorisedOutcome = "signed_out" | "stale" | "refreshed" | "kept";

export interface TokenRefresher {
  authRefresh(refreshToken: string): Promise<unknown>;
}

// Refreshes no more often than this, so a launcher that cannot refresh is
// not asked again for every request.
export const REFRESH_INTERVAL_MS = 60_000;

export class RefreshGate {
  private lastStart: number | null = null;
  private running: { accessToken: string; outcome: Promise<UnauthorisedOutcome> } | null = null;

  constructor(
    private readonly session: Session,
    private readonly refresher: () => TokenRefresher | undefined,
    private readonly now: () => number = Date.now,
  ) {}

  async decide(carriedToken: string | null, refreshedBefore: boolean): Promise<UnauthorisedOutcome> {
    const stored = this.session.readToken();
    if (!stored) return "signed_out";
    if (carriedToken !== stored.access_token) return "stale";
    if (this.running?.accessToken === stored.access_token) return this.running.outcome;
    if (refreshedBefore) return "kept";
    if (this.lastStart !== null && this.now() - this.lastStart < REFRESH_INTERVAL_MS) return "kept";
    this.lastStart = this.now();
    const running = { accessToken: stored.access_token, outcome: this.refresh(stored) };
    this.running = running;
    try {
      return await running.outcome;
    } finally {
      if (this.running === running) this.running = null;
    }
  }

  private async refresh(token: SessionToken): Promise<UnauthorisedOutcome> {
    if (!token.refresh_token) {
      this.session.clearSession();
      return "signed_out";
    }
    let result: "refreshed" | "rejected" | "unavailable";
    let fresh: SessionToken | null = null;
    const bridge = this.refresher();
    if (!bridge) {
      result = "unavailable";
    } else {
      try {
        const answer = await bridge.authRefresh(token.refresh_token);
        if (isValidToken(answer)) {
          result = "refreshed";
          fresh = answer;
        } else {
          result = "unavailable";
        }
      } catch (error) {
        result = error instanceof Error && error.message === "error_refresh_rejected" ? "rejected" : "unavailable";
      }
    }
    // The session may have moved on while the launcher worked.
    const now = this.session.readToken();
    if (now?.access_token !== token.access_token) return now ? "stale" : "signed_out";
    if (result === "refreshed" && fresh) {
      this.session.replaceToken(fresh.refresh_token ? fresh : { ...fresh, refresh_token: token.refresh_token });
      return "refreshed";
    }
    if (result === "rejected") {
      this.session.clearSession();
      return "signed_out";
    }
    return "kept";
  }
}

// The access token a request carried: what follows "Bearer " and any spaces.
export function carriedAccessToken(headers: Headers): string | null {
  const value = headers.get("Authorization");
  const match = value ? /^bearer +(.*)$/i.exec(value) : null;
  return match ? match[1] : null;
}
