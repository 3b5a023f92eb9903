// The game's automatic sign-in: "-login", the account name, "-password" and
// a game token from the web API; any failure only costs the automatic
// sign-in, never the launch.
export interface LaunchUser {
  username?: string | null;
  email?: string | null;
}

// A missing or unreadable setting counts as on.
export function autoLoginEnabled(settings: Record<string, unknown> | null | undefined): boolean {
  return settings?.autoLogin !== false;
}

export async function launchArguments(input: {
  autoLogin: boolean;
  user: LaunchUser | null | undefined;
  requestGameToken(): Promise<string>;
}): Promise<string[]> {
  if (!input.autoLogin) return [];
  if (!input.user) {
    console.warn("[launch] no user data; launching without automatic sign-in");
    return [];
  }
  const name = input.user.username?.trim() || input.user.email?.trim() || "";
  let token: string;
  try {
    token = (await input.requestGameToken()).trim();
  } catch (error) {
    console.warn(
      "[launch] game token request failed; launching without automatic sign-in",
      error instanceof Error ? error.message : String(error),
    );
    return [];
  }
  if (!token) {
    console.warn("[launch] empty game token; launching without automatic sign-in");
    return [];
  }
  return ["-login", name, "-password", token];
}
