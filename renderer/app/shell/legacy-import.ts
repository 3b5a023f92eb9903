// Before the first page: take over the previous launcher generation's
// sign-in once, so a player who was signed in there stays signed in.
import { isValidToken, type Session } from "../web-api/session";
import { invoke } from "./desktop-api";
import type { OrvalindeShell } from "./shell";

type MigrationAnswer = { kind: "completed" } | { kind: "pending"; token: string | null };

export async function importLegacySignIn(shell: OrvalindeShell, session: Session): Promise<void> {
  if (session.migrationCompleted() || session.hasStoredToken()) {
    session.recordSignInState();
    session.markMigrationCompleted();
    await invoke(shell, "complete_legacy_oauth_migration");
    return;
  }
  const answer = await invoke<MigrationAnswer>(shell, "get_legacy_oauth_migration");
  if (answer?.kind === "pending" && typeof answer.token === "string") {
    let token: unknown;
    try {
      token = JSON.parse(answer.token);
    } catch {
      throw new Error("legacy_oauth_invalid_token");
    }
    if (!isValidToken(token)) throw new Error("legacy_oauth_invalid_token");
    session.storeSession(token);
  } else {
    session.recordSignInState();
    session.markMigrationCompleted();
  }
  await invoke(shell, "complete_legacy_oauth_migration");
}
