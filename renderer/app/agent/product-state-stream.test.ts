import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  PARSE_ERROR,
  ProductStateStreams,
  reconnectDelay,
  stateSocketUrl,
  type StreamEnvironment,
} from "./product-state-stream";
import type { ProductState } from "./types";

class FakeSocket {
  onopen: (() => void) | null = null;
  onmessage: ((event: { data: string }) => void) | null = null;
  onerror: (() => void) | null = null;
  onclose: (() => void) | null = null;
  closed = false;
  constructor(
    readonly url: string,
    readonly protocols?: string[],
  ) {}
  close() {
    this.closed = true;
  }
  open() {
    this.onopen?.();
  }
  send(frame: unknown) {
    this.onmessage?.({ data: typeof frame === "string" ? frame : JSON.stringify(frame) });
  }
  fail() {
    this.onerror?.();
    this.onclose?.();
  }
}

function environment(overrides: Partial<StreamEnvironment> = {}) {
  const sockets: FakeSocket[] = [];
  const win = new EventTarget();
  const doc = Object.assign(new EventTarget(), { visibilityState: "visible" as DocumentVisibilityState });
  let resolveSnapshot: (state: ProductState) => void = () => {};
  const snapshot = vi.fn(
    () =>
      new Promise<ProductState>((resolve) => {
        resolveSnapshot = resolve;
      }),
  );
  const env: StreamEnvironment = {
    baseUrl: () => "http://127.0.0.1:4100",
    token: () => "run-token",
    snapshot,
    createSocket: (url, protocols) => {
      const socket = new FakeSocket(url, protocols);
      sockets.push(socket);
      return socket as unknown as WebSocket;
    },
    window: win as unknown as Window,
    document: doc as unknown as Document,
    now: () => Date.now(),
    ...overrides,
  };
  return { env, sockets, win, doc, snapshot, resolveSnapshot: (s: ProductState) => resolveSnapshot(s) };
}

const last = <T>(list: T[]) => list[list.length - 1];

describe("product-state stream", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("builds the socket address from the agent's", () => {
    expect(stateSocketUrl("http://127.0.0.1:4100", "a-1")).toBe("ws://127.0.0.1:4100/v1/patch/a-1/state/ws");
    expect(stateSocketUrl("https://127.0.0.1:9/", "b")).toBe("wss://127.0.0.1:9/v1/patch/b/state/ws");
    expect(() => stateSocketUrl("", "b")).toThrow();
  });

  it("backs off 1000, 2000, 4000, 5000, 5000 ms and starts again from 1000 after an open", async () => {
    expect([0, 1, 2, 3, 4, 9].map(reconnectDelay)).toEqual([1000, 2000, 4000, 5000, 5000, 5000]);
    const { env, sockets } = environment();
    const streams = new ProductStateStreams(() => env);
    streams.watch("a", () => {});
    const waits: number[] = [];
    for (let i = 0; i < 5; i++) {
      const before = sockets.length;
      last(sockets).fail();
      let waited = 0;
      while (sockets.length === before) {
        await vi.advanceTimersByTimeAsync(500);
        waited += 500;
      }
      waits.push(waited);
    }
    expect(waits).toEqual([1000, 2000, 4000, 5000, 5000]);
    last(sockets).open();
    last(sockets).fail();
    await vi.advanceTimersByTimeAsync(999);
    expect(sockets).toHaveLength(6);
    await vi.advanceTimersByTimeAsync(1);
    expect(sockets).toHaveLength(7);
  });

  it("offers the run token as the subprotocol; with no address it waits and tries again", async () => {
    let baseUrl = "";
    const { env, sockets } = environment({ baseUrl: () => baseUrl });
    const streams = new ProductStateStreams(() => env);
    streams.watch("a", () => {});
    expect(sockets).toHaveLength(0);
    baseUrl = "http://127.0.0.1:4200";
    await vi.advanceTimersByTimeAsync(1000);
    expect(sockets.map((s) => [s.url, s.protocols])).toEqual([
      ["ws://127.0.0.1:4200/v1/patch/a/state/ws", ["run-token"]],
    ]);
  });

  it("wakes on focus, online and visibility at most every 2000 ms, replacing an open socket", async () => {
    const { env, sockets, win, doc } = environment();
    const streams = new ProductStateStreams(() => env);
    streams.watch("a", () => {});
    last(sockets).open();
    win.dispatchEvent(new Event("focus"));
    expect(sockets).toHaveLength(2);
    expect(sockets[0].closed).toBe(true);
    await vi.advanceTimersByTimeAsync(1500);
    win.dispatchEvent(new Event("focus"));
    expect(sockets).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1000);
    win.dispatchEvent(new Event("online"));
    expect(sockets).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(2500);
    doc.visibilityState = "hidden";
    doc.dispatchEvent(new Event("visibilitychange"));
    expect(sockets).toHaveLength(3);
    doc.visibilityState = "visible";
    doc.dispatchEvent(new Event("visibilitychange"));
    expect(sockets).toHaveLength(4);
  });

  it("lets a frame that came first win over the HTTP snapshot, and keeps the state on a frame that is not JSON", async () => {
    const { env, sockets, resolveSnapshot } = environment();
    const streams = new ProductStateStreams(() => env);
    const seen: unknown[] = [];
    streams.watch("a", () => seen.push(streams.current("a")));
    last(sockets).send({ state: "updating" });
    resolveSnapshot({ state: "out_of_date" });
    await vi.advanceTimersByTimeAsync(0);
    expect(streams.current("a")).toEqual({ state: { state: "updating" }, error: null });
    last(sockets).send("not json");
    expect(streams.current("a")).toEqual({ state: { state: "updating" }, error: PARSE_ERROR });
    last(sockets).send({ state: "paused" });
    expect(streams.current("a")).toEqual({ state: { state: "paused" }, error: null });
    expect(seen).toHaveLength(3);
  });

  it("delivers the snapshot until the first frame, and ignores a failed one", async () => {
    const { env, resolveSnapshot } = environment();
    const streams = new ProductStateStreams(() => env);
    streams.watch("a", () => {});
    resolveSnapshot({ state: "out_of_date" });
    await vi.advanceTimersByTimeAsync(0);
    expect(streams.current("a").state).toEqual({ state: "out_of_date" });
    const failing = environment({ snapshot: () => Promise.reject(new Error("down")) });
    const other = new ProductStateStreams(() => failing.env);
    other.watch("b", () => {});
    await vi.advanceTimersByTimeAsync(0);
    expect(other.current("b")).toEqual({ state: undefined, error: null });
  });

  it("shares one socket between watchers, closes it with the last, and opens nothing for an empty id", async () => {
    const { env, sockets, win } = environment();
    const streams = new ProductStateStreams(() => env);
    const leaveFirst = streams.watch("a", () => {});
    const leaveSecond = streams.watch("a", () => {});
    streams.watch("", () => {});
    expect(sockets).toHaveLength(1);
    leaveFirst();
    expect(sockets[0].closed).toBe(false);
    leaveSecond();
    expect(sockets[0].closed).toBe(true);
    win.dispatchEvent(new Event("focus"));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(sockets).toHaveLength(1);
    expect(streams.current("a")).toEqual({ state: undefined, error: null });
  });

  it("drops the late events of a replaced socket", async () => {
    const { env, sockets, win } = environment();
    const streams = new ProductStateStreams(() => env);
    streams.watch("a", () => {});
    const first = sockets[0];
    const handlers = { message: first.onmessage, close: first.onclose };
    win.dispatchEvent(new Event("focus"));
    handlers.message?.({ data: JSON.stringify({ state: "updating" }) });
    handlers.close?.();
    await vi.advanceTimersByTimeAsync(5000);
    expect(sockets).toHaveLength(2);
    expect(streams.current("a").state).toBeUndefined();
  });
});
