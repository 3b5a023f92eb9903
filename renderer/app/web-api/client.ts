// The page's one client of the maker's web API: language and cookie-auth
// headers, the session's bearer token read afresh for every attempt, retries
// for idempotent methods, and the 401 handling that refreshes the session
// through the launcher and resends the request.
import ky, { type KyInstance } from "ky";
import { attachErrorData } from "./errors";
import { carriedAccessToken, type RefreshGate } from "./refresh";
import type { Session } from "./session";

export interface WebApiOptions {
  baseUrl: string; // the API origin followed by /api
  session: Session;
  gate: RefreshGate;
  language: () => string;
  cookies?: () => string;
  fetch?: typeof fetch;
}

export const MAX_RESENDS = 2;

interface ResendContext {
  resends?: number;
  refreshed?: boolean;
}

function xsrfToken(cookies: string): string | null {
  for (const part of cookies.split(";")) {
    const [name, ...rest] = part.trim().split("=");
    if (name === "XSRF-TOKEN") {
      try {
        return decodeURIComponent(rest.join("="));
      } catch {
        return rest.join("=");
      }
    }
  }
  return null;
}

export function createWebApiClient(options: WebApiOptions): KyInstance {
  const { session, gate } = options;
  let unprefixed: KyInstance;
  unprefixed = ky.create({
    fetch: options.fetch,
    credentials: "include",
    timeout: 10_000,
    retry: { limit: 5, jitter: true },
    hooks: {
      beforeRequest: [
        (request) => {
          request.headers.set("Accept-Language", options.language());
          request.headers.set("X-Orvalinde-Cookie-Auth", "true");
          const access = session.accessToken();
          if (access) request.headers.set("Authorization", `Bearer ${access}`);
          else request.headers.delete("Authorization");
          const xsrf = options.cookies ? xsrfToken(options.cookies()) : null;
          if (xsrf !== null) request.headers.set("X-XSRF-TOKEN", xsrf);
        },
      ],
      afterResponse: [
        async (request, normalized, response) => {
          if (response.status !== 401) return response;
          const context = (normalized.context ?? {}) as ResendContext;
          const resends = context.resends ?? 0;
          const outcome = await gate.decide(carriedAccessToken(request.headers), context.refreshed === true);
          if ((outcome === "stale" || outcome === "refreshed") && resends < MAX_RESENDS) {
            const next: ResendContext = {
              resends: resends + 1,
              refreshed: outcome === "refreshed" || context.refreshed === true,
            };
            return unprefixed(request, { context: next as Record<string, unknown> });
          }
          return response;
        },
      ],
      beforeError: [attachErrorData],
    },
  });
  return unprefixed.extend({ prefixUrl: options.baseUrl });
}

export async function fetchJson<T>(api: KyInstance, path: string): Promise<T> {
  return api.get(path).json<T>();
}

export async function fetchData<T>(api: KyInstance, path: string): Promise<T> {
  return (await api.get(path).json<{ data: T }>()).data;
}
