// Failures of the web API and agent clients as the pages see them.
import { HTTPError } from "ky";

// An HTTP failure carries its response, and its JSON body when it had one.
export type ApiError = HTTPError & { data?: unknown };

export function isHttpError(error: unknown): error is ApiError {
  return error instanceof HTTPError;
}

export function httpStatus(error: unknown): number | null {
  return isHttpError(error) ? error.response.status : null;
}

// "offline" when no answer came, or the service itself failed.
export function errorKind(error: unknown): "offline" | "unknown" {
  const status = httpStatus(error);
  return status === null || status >= 500 ? "offline" : "unknown";
}

// Reads the body of a failed answer once, so callers get the service's own
// error object (code, detail, message, errors).
export async function attachErrorData(error: HTTPError): Promise<HTTPError> {
  try {
    const text = await error.response.clone().text();
    if (text) (error as ApiError).data = JSON.parse(text);
  } catch {
    // Not JSON: nothing to attach.
  }
  return error;
}
