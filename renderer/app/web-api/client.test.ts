import { HTTPError } from "ky";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DEFAULT_SWR_RETRY_DELAYS } from "./client.test-support";
import { createWebApiClient } from "./client";
import { errorKind } from "./errors";
import { handOverRegistryToken } from "./handover";
import { withQuery } from "./query";
import { RefreshGate } from "./refresh";
import { BOOTSTRAP_ERROR_KEY, Session, takeBootstrapError, TOKEN_KEY, AUTH_STATE_KEY } from "./session";
import { loadUser } from "./user";

class MemoryStorage {
  readonly items = new Map<string, string>();
  getItem = (k: string) => this.items.get(k) ?? null;
  setItem = (k: string, v: string) => void this.items.set(k, v);
  removeItem = (k: string) => void this.items.delete(k);
}

type Handler = (request: Request) => Response | Promise<Response>;

function setup(
  handler: Handler,
  options: { refresh?: (token: string) => Promise<unknown>; stored?: object | null } = {},
) {
  const storage = new MemoryStorage();
  const session = new Session(storage);
  if (options.stored !== null)
    session.storeSession((options.stored ?? { access_token: "a1", refresh_token: "r1" }) as never);
  const authRefresh = vi.fn(options.refresh ?? (async () => ({ access_token: "a2" })));
  const gate = new RefreshGate(session, () => ({ authRefresh }));
  const seen: Request[] = [];
  const fetchImpl = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const request = input instanceof Request ? input : new Request(input, init);
    seen.push(request.clone());
    return handler(request);
  });
  const api = createWebApiClient({
    baseUrl: "https://api.orvalinde.example/api",
    session,
    gate,
    language: () => "de",
    cookies: () => "other=1; XSRF-TOKEN=abc%3D%3D",
    fetch: fetchImpl as unknown as typeof fetch,
  });
  return { api, session, storage, gate, authRefresh, seen, fetchImpl };
}

const json = (status: number, body: unknown, headers: Record<string, string> = {}) =>
  new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json", ...headers } });

const bearer = (request: Request) => request.headers.get("Authorization");

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(Math, "random").mockReturnValue(0.5);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function settle<T>(promise: Promise<T>): Promise<{ value?: T; error?: unknown }> {
  const result = promise.then(
    (value) => ({ value }),
    (error: unknown) => ({ error }),
  );
  await vi.runAllTimersAsync();
  return result;
}

describe("web API requests", () => {
  it("carry the language, cookie-auth, bearer and XSRF headers and the base address", async () => {
    const { api, seen } = setup(() => json(200, { ok: true }));
    await settle(api.get("v3/user").json());
    expect(seen[0].url).toBe("https://api.orvalinde.example/api/v3/user");
    expect(seen[0].headers.get("Accept-Language")).toBe("de");
    expect(seen[0].headers.get("X-Orvalinde-Cookie-Auth")).toBe("true");
    expect(bearer(seen[0])).toBe("Bearer a1");
    expect(seen[0].headers.get("X-XSRF-TOKEN")).toBe("abc==");
    expect(seen[0].credentials).toBe("include");
  });

  // Math.random is 0.5: the n-th retry of a plain failure waits 0.15 × 2^(n-1) s.
  it.each([
    ["GET", 503, { "Retry-After": "2" }, 2, [2000]],
    ["GET", 500, {}, 6, [150, 300, 600, 1200, 2400]],
    ["PUT", 429, {}, 2, [150]],
    ["GET", 413, {}, 1, []],
    ["GET", 413, { "Retry-After": "1" }, 2, [1000]],
    ["POST", 503, { "Retry-After": "2" }, 1, []],
    ["PATCH", 500, {}, 1, []],
    ["GET", 404, {}, 1, []],
    ["GET", 400, {}, 1, []],
  ])("%s answered %d %j: %d attempts, waits %j", async (method, status, headers, attempts, waits) => {
    const times: number[] = [];
    let failuresLeft = attempts === 6 ? 99 : attempts - 1;
    const { api } = setup(() => {
      times.push(Date.now());
      return failuresLeft-- > 0 ? json(status, { message: "no" }, headers) : json(200, {});
    });
    await settle(
      api(`v3/x`, { method })
        .json()
        .catch(() => null),
    );
    expect(times).toHaveLength(attempts);
    expect(times.slice(1).map((t, i) => t - times[i])).toEqual(waits);
  });

  it("waits for a Retry-After given as a Unix time or an HTTP date", async () => {
    vi.setSystemTime(new Date("2025-06-01T00:00:00Z"));
    const announced = [() => String(Date.now() / 1000 + 3), () => new Date(Date.now() + 3000).toUTCString()];
    for (const announce of announced) {
      const value = announce();
      const times: number[] = [];
      let first = true;
      const { api } = setup(() => {
        times.push(Date.now());
        if (first) {
          first = false;
          return json(503, {}, { "Retry-After": value });
        }
        return json(200, {});
      });
      await settle(api.get("v3/x").json());
      expect([value, times[1] - times[0]]).toEqual([value, 3000]);
    }
  });

  it("retries a failure without an answer, not a timed-out attempt", async () => {
    let calls = 0;
    const { api } = setup(() => {
      calls++;
      if (calls === 1) throw new TypeError("Failed to fetch");
      return json(200, { ok: 1 });
    });
    expect((await settle(api.get("v3/x").json())).value).toEqual({ ok: 1 });
    expect(calls).toBe(2);

    let slow = 0;
    const { api: api2 } = setup(
      (request) =>
        new Promise<Response>((_, reject) => {
          slow++;
          request.signal.addEventListener("abort", () => reject(request.signal.reason));
        }),
    );
    const result = await settle(api2.get("v3/slow").json());
    expect((result.error as Error).name).toBe("TimeoutError");
    expect(slow).toBe(1);
  });

  it("attaches a failed answer's JSON body to the error", async () => {
    const { api } = setup(() => json(422, { errors: { email: ["taken"] } }));
    const { error } = await settle(api.post("v3/x").json());
    expect(error).toBeInstanceOf(HTTPError);
    expect((error as { data?: unknown }).data).toEqual({ errors: { email: ["taken"] } });
    expect(errorKind(error)).toBe("unknown");
    expect(errorKind(new TypeError("Failed to fetch"))).toBe("offline");
  });
});

describe("unauthorised answers", () => {
  it("share one refresh between two concurrent 401s and resend both with the new token", async () => {
    const { api, authRefresh, seen, session } = setup((request) =>
      bearer(request) === "Bearer a2" ? json(200, { path: new URL(request.url).pathname }) : json(401, {}),
    );
    const both = Promise.all([api.get("v3/a").json(), api.get("v3/b").json()]);
    const { value } = await settle(both);
    expect(value).toEqual([{ path: "/api/v3/a" }, { path: "/api/v3/b" }]);
    expect(authRefresh).toHaveBeenCalledTimes(1);
    expect(authRefresh).toHaveBeenCalledWith("r1");
    expect(seen.map(bearer)).toEqual(["Bearer a1", "Bearer a1", "Bearer a2", "Bearer a2"]);
    // The answer had no refresh token: the old one stays.
    expect(session.readToken()).toEqual({ access_token: "a2", refresh_token: "r1" });
  });

  it("does not refresh again within 60 s of a refresh that could not be made", async () => {
    const { api, authRefresh } = setup(() => json(401, {}), {
      refresh: async () => Promise.reject(new Error("error_network")),
    });
    expect(((await settle(api.get("v3/a").json())).error as HTTPError).response.status).toBe(401);
    vi.advanceTimersByTime(20_000);
    expect(((await settle(api.get("v3/a").json())).error as HTTPError).response.status).toBe(401);
    expect(authRefresh).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(41_000);
    await settle(api.get("v3/a").json());
    expect(authRefresh).toHaveBeenCalledTimes(2);
  });

  it("resends a request whose token went stale at most twice, and refreshes it only once", async () => {
    let stored = 2;
    const { api, authRefresh, seen, session } = setup(() => {
      // Every answer is a 401 while the session keeps moving on.
      session.replaceToken({ access_token: `a${++stored}`, refresh_token: "r1" });
      return json(401, {});
    });
    const { error } = await settle(api.get("v3/a").json());
    expect((error as HTTPError).response.status).toBe(401);
    expect(seen).toHaveLength(3);
    expect(authRefresh).toHaveBeenCalledTimes(0);
  });

  it.each([
    [
      "a rejected refresh clears the session",
      async () => Promise.reject(new Error("error_refresh_rejected")),
      null,
      "credentials_required",
    ],
    ["a session without a refresh token is cleared", null, null, "credentials_required"],
    ["an answer that is no token keeps the session", async () => ({ access_token: " " }), "a1", "credentials_required"],
  ])("%s", async (_, refresh, access, state) => {
    const { api, session, storage } = setup(() => json(401, {}), {
      refresh: refresh ?? undefined,
      stored: refresh === null ? { access_token: "a1" } : undefined,
    });
    await settle(api.get("v3/a").json());
    expect(session.accessToken()).toBe(access);
    expect(storage.getItem(AUTH_STATE_KEY)).toBe(state);
  });

  it("drops a refresh whose session was replaced meanwhile", async () => {
    let release!: (v: unknown) => void;
    const { api, session } = setup(
      (request) => (bearer(request) === "Bearer b1" ? json(200, { ok: 1 }) : json(401, {})),
      { refresh: () => new Promise((resolve) => (release = resolve)) },
    );
    const pending = settle(api.get("v3/a").json());
    await vi.advanceTimersByTimeAsync(0);
    session.storeSession({ access_token: "b1", refresh_token: "rb" });
    release({ access_token: "a2" });
    expect((await pending).value).toEqual({ ok: 1 });
    expect(session.readToken()).toEqual({ access_token: "b1", refresh_token: "rb" });
  });
});

describe("user record", () => {
  it.each([
    ["a record", () => json(200, { username: "p" }), true, { username: "p" }, "a1", null],
    ["401 without a token is no user", () => json(401, {}), false, null, null, null],
    ["403 ends the session and notes the refusal", () => json(403, {}), true, null, null, "access_denied"],
  ])("%s", async (_, handler, signedIn, record, access, bootstrapError) => {
    const { api, session } = setup(handler, { stored: signedIn ? undefined : null });
    const pageSession = new MemoryStorage();
    const { value } = await settle(loadUser(api, session, pageSession));
    expect(value).toEqual(record);
    expect(session.accessToken()).toBe(access);
    expect(pageSession.getItem(BOOTSTRAP_ERROR_KEY)).toBe(bootstrapError);
  });

  it("fails a 401 that remains with a stored token, and other failures", async () => {
    const { api, session } = setup(() => json(401, {}), {
      refresh: async () => Promise.reject(new Error("error_network")),
    });
    const { error } = await settle(loadUser(api, session, new MemoryStorage()));
    expect((error as HTTPError).response.status).toBe(401);
  });

  it("hands the refusal to the sign-in page once", () => {
    const pageSession = new MemoryStorage();
    pageSession.setItem(BOOTSTRAP_ERROR_KEY, "access_denied");
    expect(takeBootstrapError(pageSession)).toBe("access_denied");
    expect(takeBootstrapError(pageSession)).toBeNull();
    pageSession.setItem(BOOTSTRAP_ERROR_KEY, "other");
    expect(takeBootstrapError(pageSession)).toBeNull();
    expect(pageSession.getItem(BOOTSTRAP_ERROR_KEY)).toBeNull();
  });
});

describe("registry-token hand-over", () => {
  function handover(handler: Handler, stored?: object | null) {
    const context = setup(handler, { stored });
    const authenticateAgent = vi.fn(async () => ({ success: true }));
    const confirm = vi.fn(async () => null);
    const run = () =>
      handOverRegistryToken({
        session: context.session,
        webApi: context.api,
        authenticateAgent,
        confirmMigrationAuthentication: confirm,
      });
    return { ...context, authenticateAgent, confirm, run };
  }

  it("gives the agent the registry token and confirms the sign-in", async () => {
    const h = handover(() => json(200, { registry_token: "reg-1" }));
    expect((await settle(h.run())).value).toBe(true);
    expect(h.authenticateAgent).toHaveBeenCalledWith("reg-1");
    expect(h.confirm).toHaveBeenCalledWith("authenticated");
  });

  it("does not give the agent a token fetched for a session that signed out meanwhile", async () => {
    let release!: () => void;
    const h = handover(async () => {
      await new Promise<void>((resolve) => (release = resolve));
      return json(200, { registry_token: "reg-1" });
    });
    const pending = h.run();
    await vi.advanceTimersByTimeAsync(0);
    h.session.signOut();
    release();
    expect(await pending).toBe(false);
    expect(h.authenticateAgent).not.toHaveBeenCalled();
    expect(h.confirm).not.toHaveBeenCalled();
  });

  it("without a session confirms an explicit sign-out only; failures answer false", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const signedOut = handover(() => json(200, {}), null);
    signedOut.session.signOut();
    expect((await settle(signedOut.run())).value).toBe(false);
    expect(signedOut.confirm).toHaveBeenCalledWith("signed_out");
    expect(signedOut.fetchImpl).not.toHaveBeenCalled();

    const failing = handover(() => json(502, {}));
    expect((await settle(failing.run())).value).toBe(false);
    expect(failing.authenticateAgent).not.toHaveBeenCalled();
    const logged = JSON.stringify((console.error as unknown as { mock: { calls: unknown[] } }).mock.calls);
    expect(logged).not.toContain("a1");
  });
});

describe("query paths", () => {
  it.each([
    ["v3/news", undefined, "v3/news"],
    ["v3/news", {}, "v3/news"],
    ["v3/news", { page: 2, realm: undefined }, "v3/news?page=2"],
    ["v3/news", { tags: ["a", "b"] }, "v3/news?tags%5B0%5D=a&tags%5B1%5D=b"],
    ["v3/news", { tags: [] }, "v3/news"],
    ["v3/news", { filter: { kind: "x", deep: { on: true } } }, "v3/news?filter%5Bkind%5D=x&filter%5Bdeep%5D%5Bon%5D=1"],
    ["v3/news", { open: false, q: "a b" }, "v3/news?open=0&q=a+b"],
  ])("%s with %j is %s", (path, params, expected) => {
    expect(withQuery(path, params as never)).toBe(expected);
  });
});

describe("data cache retries", () => {
  it("wait floor((r + 0.5) × 2^min(n, 8)) × 5 s, 10 s on a slow connection", () => {
    expect(DEFAULT_SWR_RETRY_DELAYS(0, 5000, 9)).toEqual([
      5000, 10000, 20000, 40000, 80000, 160000, 320000, 640000, 640000,
    ]);
    expect(DEFAULT_SWR_RETRY_DELAYS(0, 10000, 2)).toEqual([10000, 20000]);
  });
});

void TOKEN_KEY;
