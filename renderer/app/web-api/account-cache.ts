// Asks the web API to forget what it cached for the player's account; a
// failure only lands in the console, the caller never waits on it to fail.
import type { KyInstance } from "ky";

export function clearAccountDataCache(api: KyInstance): Promise<void> {
  return api.post("v3/user/clear-account-data-cache").then(
    () => undefined,
    (error: unknown) => console.warn("[settings] clearing the account data cache failed", error),
  );
}
