import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AgentConnection } from "./client";

type Sent = { method: string; url: string; body: unknown };

function recordingAgent(answer: () => Response | Promise<Response> = () => new Response("{}")) {
  const sent: Sent[] = [];
  const fetchImpl = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const request = input instanceof Request ? input : new Request(input, init);
    const text = await request.clone().text();
    sent.push({ method: request.method, url: request.url, body: text ? JSON.parse(text) : undefined });
    return answer();
  });
  const connection = new AgentConnection(() => fetchImpl as unknown as typeof fetch);
  connection.set({ baseUrl: "http://127.0.0.1:4100", token: "run" });
  return { connection, sent };
}

const base = "http://127.0.0.1:4100/";

describe("agent operations", () => {
  it.each<[string, (c: AgentConnection) => Promise<unknown>, string, string, unknown]>([
    ["list", (c) => c.listProducts(), "GET", "v1/products", undefined],
    ["detail", (c) => c.getProductDetail("p1"), "GET", "v1/products/p1", undefined],
    [
      "install without relink",
      (c) => c.installProduct({ productId: "p1", installRoot: "/g", moduleIds: ["m"], allowRelink: false }),
      "POST",
      "v1/install",
      { product_id: "p1", install_root: "/g", module_ids: ["m"] },
    ],
    [
      "install with relink",
      (c) => c.installProduct({ productId: "p1", installRoot: "/g", moduleIds: [], allowRelink: true }),
      "POST",
      "v1/install",
      { product_id: "p1", install_root: "/g", module_ids: [], allow_relink: true },
    ],
    ["update", (c) => c.startPatch("p1"), "PUT", "v1/patch/p1", undefined],
    ["repair", (c) => c.startPatch("p1", { repair: true }), "PUT", "v1/patch/p1", { repair: true }],
    ["pause", (c) => c.pausePatch("p1"), "DELETE", "v1/patch/p1", undefined],
    ["pause background", (c) => c.pauseBackgroundDownload("p1"), "DELETE", "v1/patch/p1/background", undefined],
    ["resume background", (c) => c.resumeBackgroundDownload("p1"), "PUT", "v1/patch/p1/background", undefined],
    ["state", (c) => c.getProductState("p1"), "GET", "v1/patch/p1/state", undefined],
    [
      "remove modules",
      (c) => c.removeModules("p1", ["m2"]),
      "POST",
      "v1/modules/remove",
      { product_id: "p1", module_ids: ["m2"] },
    ],
    ["launch, no arguments", (c) => c.launchProduct("p1", []), "POST", "v1/launch/p1", { product_id: "p1" }],
    [
      "launch with arguments",
      (c) => c.launchProduct("p1", ["-login", "a", "-password", "t"]),
      "POST",
      "v1/launch/p1",
      { product_id: "p1", extra_args: ["-login", "a", "-password", "t"] },
    ],
    ["disk space", (c) => c.getAvailableDiskSpace("/g"), "POST", "v1/available-disk-space", { path: "/g" }],
    [
      "patch settings",
      (c) => c.patchProductSettings("p1", { values: { "A/b": "1" }, deletionExceptions: ["Saved/**"] }),
      "PATCH",
      "v1/products/p1/settings",
      { values: { "A/b": "1" }, deletion_exceptions: ["Saved/**"] },
    ],
    [
      "put settings",
      (c) => c.putProductSettings("p1", { values: {}, file: "Engine.ini" }),
      "PUT",
      "v1/products/p1/settings",
      { values: {}, file: "Engine.ini" },
    ],
    ["clear cache", (c) => c.clearProductCache("p1"), "POST", "v1/products/p1/clear_cache", undefined],
    ["displays", (c) => c.listDisplays(), "GET", "v1/displays", undefined],
  ])("%s: %s %s", async (_name, operation, method, path, body) => {
    const { connection, sent } = recordingAgent();
    await operation(connection);
    expect(sent).toEqual([{ method, url: base + path, body }]);
  });

  it("fails every operation before the agent's address is known, sending nothing", async () => {
    const fetchImpl = vi.fn();
    const connection = new AgentConnection(() => fetchImpl as unknown as typeof fetch);
    await expect(connection.startPatch("p1")).rejects.toThrow("the agent is not ready");
    await expect(connection.launchProduct("p1")).rejects.toThrow("the agent is not ready");
    expect(fetchImpl).not.toHaveBeenCalled();
  });
});

describe("time limits", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("cuts other requests off after 60000 ms and never the launch", async () => {
    const hanging = (signal?: AbortSignal | null) =>
      new Promise<Response>((_, reject) => signal?.addEventListener("abort", () => reject(signal.reason)));
    const fetchImpl = vi.fn((input: RequestInfo | URL, init?: RequestInit) =>
      hanging(input instanceof Request ? input.signal : init?.signal),
    );
    const connection = new AgentConnection(() => fetchImpl as unknown as typeof fetch);
    connection.set({ baseUrl: "http://127.0.0.1:4100", token: "run" });
    let launch: string = "pending";
    connection.launchProduct("p1").then(
      () => (launch = "answered"),
      () => (launch = "failed"),
    );
    const patch = connection.startPatch("p1").catch((error: Error) => error.name);
    await vi.advanceTimersByTimeAsync(59_999);
    expect(launch).toBe("pending");
    await vi.advanceTimersByTimeAsync(2);
    expect(await patch).toBe("TimeoutError");
    await vi.advanceTimersByTimeAsync(10 * 60_000);
    expect(launch).toBe("pending");
  });
});

describe("query keys", () => {
  it("are the request paths", async () => {
    const { detailKey, settingsKey, PRODUCTS_KEY } = await import("./queries");
    expect([PRODUCTS_KEY, detailKey("p1"), settingsKey("p1"), settingsKey("p1", "Windows/Engine.ini")]).toEqual([
      "v1/products",
      "v1/products/p1",
      "v1/products/p1/settings",
      "v1/products/p1/settings?file=Windows%2FEngine.ini",
    ]);
  });
});

describe("cache updates", () => {
  it("rewrite the cached detail (from the fallback when none) and list entry without refetching", async () => {
    const { applyProductUpdate, revalidateAllProducts, revalidateProduct } = await import("./queries");
    const cache = new Map<string, unknown>([["v1/products", [{ id: "p1", status: "out_of_date" }, { id: "p2" }]]]);
    const calls: unknown[] = [];
    const mutate = (async (key: unknown, update?: unknown, options?: unknown) => {
      calls.push([typeof key === "function" ? "filter" : key, options]);
      if (typeof key === "function") return [...cache.keys()].filter((k) => (key as (k: string) => boolean)(k));
      if (typeof update === "function")
        cache.set(key as string, (update as (v: unknown) => unknown)(cache.get(key as string)));
    }) as never;
    applyProductUpdate(mutate, "p1", {
      fallback: { product: { id: "p1" } },
      detail: (detail) => ({ ...detail, status: "updating" }),
      entry: (entry) => ({ ...entry, status: "updating" }),
    });
    expect(cache.get("v1/products/p1")).toEqual({ product: { id: "p1" }, status: "updating" });
    expect(cache.get("v1/products")).toEqual([{ id: "p1", status: "updating" }, { id: "p2" }]);
    expect(calls).toEqual([
      ["v1/products/p1", { revalidate: false }],
      ["v1/products", { revalidate: false }],
    ]);
    calls.length = 0;
    await revalidateProduct(mutate, "p1");
    expect(calls).toEqual([
      ["v1/products", undefined],
      ["v1/products/p1", undefined],
    ]);
    cache.set("v1/displays", {});
    expect(await revalidateAllProducts(mutate)).toEqual(["v1/products", "v1/products/p1"]);
  });
});
