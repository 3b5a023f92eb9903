// The text of a failed sign-in: the launcher's code picks it under
// login.oauth; a failure without a message gets the general one.
export function signInFailureKey(error: unknown): string {
  const message = error instanceof Error ? error.message : typeof error === "string" ? error : "";
  return message ? `login.oauth.${message}` : "login.oauth.error_fallback";
}
