// The launcher answers agent start failures with a code, sometimes at the
// end of a longer text ("...: elevation_declined").
export const FAILURE_CODES = [
  "elevation_declined",
  "elevation_failed",
  "start_timeout",
  "crashed",
  "download_failed",
] as const;
export type FailureCode = (typeof FAILURE_CODES)[number] | "unknown";

export function failureCode(error: unknown): FailureCode {
  const text = error instanceof Error ? error.message : typeof error === "string" ? error : String(error);
  const cut = text.lastIndexOf(": ");
  const tail = cut >= 0 ? text.slice(cut + 2) : text;
  return (FAILURE_CODES as readonly string[]).includes(tail) ? (tail as FailureCode) : "unknown";
}
