// Hands a registry token from the web API to the agent, so the agent can
// reach the product registry for this player. One attempt answers success or
// failure and never throws.
import type { KyInstance } from "ky";
import type { Session } from "./session";

export interface HandoverDeps {
  session: Session;
  webApi: KyInstance;
  authenticateAgent(registryToken: string): Promise<unknown>;
  confirmMigrationAuthentication?(status: "authenticated" | "signed_out"): Promise<unknown>;
}

export const REGISTRY_TOKEN_PATH = "v3/registry/auth/token";

export async function handOverRegistryToken(deps: HandoverDeps): Promise<boolean> {
  const { session } = deps;
  try {
    const access = session.accessToken();
    const generation = session.generation;
    if (!access) {
      if (session.signedOutExplicitly()) await deps.confirmMigrationAuthentication?.("signed_out");
      return false;
    }
    const body = await deps.webApi.get(REGISTRY_TOKEN_PATH).json<{ registry_token?: unknown }>();
    if (typeof body?.registry_token !== "string") throw new Error("registry_token missing from the answer");
    // A sign-in, sign-out or clearing meanwhile: this token is not the
    // session's any more.
    if (session.generation !== generation) return false;
    await deps.authenticateAgent(body.registry_token);
    if (session.generation !== generation) return false;
    await deps.confirmMigrationAuthentication?.("authenticated");
    return true;
  } catch (error) {
    console.error("Failed to authenticate to services.", errorText(error));
    return false;
  }
}

// Only the kind and message reach the console: an error object of a client
// may hold request headers with a token.
export function errorText(error: unknown): string {
  if (error instanceof Error) return `${error.name}: ${error.message}`;
  return String(error);
}
