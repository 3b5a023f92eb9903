import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AgentConnection, createAgentClient } from "./client";
import { failureCode } from "./failure-code";
import { DAY_MS, HandoverSchedule, HOUR_MS } from "./handover-schedule";

describe("agent failure codes", () => {
  it.each([
    ["elevation_declined", "elevation_declined"],
    ["failed to start services: elevation_declined", "elevation_declined"],
    ["a: b: start_timeout", "start_timeout"],
    ["crashed", "crashed"],
    ["download_failed", "download_failed"],
    ["elevation_failed: os error 5", "unknown"],
    ["spawn failed", "unknown"],
    ["", "unknown"],
  ])("%j gives %s", (text, code) => {
    expect(failureCode(new Error(text))).toBe(code);
    expect(failureCode(text)).toBe(code);
  });
});

describe("agent client", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(Math, "random").mockReturnValue(0);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("sends the run token, posts the registry token, and never asks twice after a 500", async () => {
    const seen: Request[] = [];
    const fetchImpl = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
      const request = input instanceof Request ? input : new Request(input, init);
      seen.push(request.clone());
      return new Response(JSON.stringify({ code: "internal_error", detail: "x" }), { status: 500 });
    });
    const connection = new AgentConnection(() => fetchImpl as unknown as typeof fetch);
    expect(() => connection.http()).toThrow("the agent is not ready");
    connection.set({ baseUrl: "http://127.0.0.1:4100", token: "run-1" });
    const failure = connection.authenticateAgent("reg-9").catch((error: unknown) => error);
    await vi.runAllTimersAsync();
    expect(((await failure) as { data?: unknown }).data).toEqual({ code: "internal_error", detail: "x" });
    expect(seen).toHaveLength(1);
    expect(seen[0].method).toBe("POST");
    expect(seen[0].url).toBe("http://127.0.0.1:4100/v1/auth");
    expect(seen[0].headers.get("Authorization")).toBe("Bearer run-1");
    expect(await seen[0].json()).toEqual({ registry_token: "reg-9" });
  });

  it("retries an unreachable agent up to 5 times and drops the client with the address", async () => {
    let attempts = 0;
    const fetchImpl = vi.fn(async (input: RequestInfo | URL) => {
      attempts++;
      if (attempts <= 5) throw new TypeError("Failed to fetch");
      return new Response(JSON.stringify([{ id: "p", url: String(input instanceof Request ? input.url : input) }]));
    });
    const connection = new AgentConnection(() => fetchImpl as unknown as typeof fetch);
    connection.set({ baseUrl: "http://127.0.0.1:1", token: "t" });
    const first = connection.http();
    const list = connection.listProducts();
    await vi.runAllTimersAsync();
    expect(await list).toEqual([{ id: "p", url: "http://127.0.0.1:1/v1/products" }]);
    expect(attempts).toBe(6);
    connection.set({ baseUrl: "http://127.0.0.1:2", token: "t2" });
    expect(connection.http()).not.toBe(first);
    expect(connection.baseUrl).toBe("http://127.0.0.1:2");
    void createAgentClient;
  });
});

describe("hand-over schedule", () => {
  function schedule(results: boolean[]) {
    let now = 1_000_000;
    const timers: { run: () => void; at: number }[] = [];
    const deps = {
      handOver: vi.fn(async () => results.shift() ?? false),
      reloadProducts: vi.fn(async () => {}),
      hasBaseUrl: () => true,
      signedOutExplicitly: vi.fn(() => false),
      confirmSignedOut: vi.fn(async () => null),
      now: () => now,
      setTimer: (run: () => void, ms: number) => {
        const timer = { run, at: now + ms };
        timers.push(timer);
        return timer;
      },
      clearTimer: (timer: unknown) => void timers.splice(timers.indexOf(timer as never), 1),
    };
    return {
      s: new HandoverSchedule(deps),
      deps,
      timers,
      advance: (ms: number) => (now += ms),
    };
  }

  it("after a success runs again in 24 hours; after a later failure in 1 hour; never after a first failure", async () => {
    const { s, deps, timers } = schedule([true, false, false]);
    await s.run(true);
    expect(deps.reloadProducts).toHaveBeenCalledTimes(1);
    expect(timers.map((t) => t.at - 1_000_000)).toEqual([DAY_MS]);
    await s.run(false);
    expect(timers.map((t) => t.at - 1_000_000)).toEqual([HOUR_MS]);
    s.servicesFailed();
    expect(timers).toEqual([]);
    await s.run(false);
    expect(timers).toEqual([]);
  });

  it("wakes up only when the last success is a day old", async () => {
    const { s, deps, advance } = schedule([true, true]);
    s.wake();
    expect(deps.handOver).toHaveBeenCalledTimes(0);
    await s.run(false);
    advance(DAY_MS - 1);
    s.wake();
    expect(deps.handOver).toHaveBeenCalledTimes(1);
    advance(1);
    s.wake();
    expect(deps.handOver).toHaveBeenCalledTimes(2);
  });

  it("runs for a user record no success has served, holds back on a load error, forgets on no user", async () => {
    const { s, deps } = schedule([false, true]);
    await s.run(false);
    s.userSeen(true);
    expect(deps.handOver).toHaveBeenCalledTimes(1);
    s.userSeen(false);
    await vi.waitFor(() => expect(deps.reloadProducts).toHaveBeenCalledTimes(1));
    expect(deps.handOver).toHaveBeenCalledTimes(2);
    s.userSeen(false);
    expect(deps.handOver).toHaveBeenCalledTimes(2);
    deps.signedOutExplicitly.mockReturnValue(true);
    s.userMissing();
    expect(deps.confirmSignedOut).toHaveBeenCalledTimes(1);
    s.userSeen(false);
    expect(deps.handOver).toHaveBeenCalledTimes(3);
  });
});
