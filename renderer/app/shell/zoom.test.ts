import { afterEach, describe, expect, it, vi } from "vitest";
import { fittingFallback, installZoomKeys, savedStep, windowSize, WindowZoom, ZOOM_STEPS } from "./zoom";
import { UpdatePolling, POLL_INTERVAL_MS } from "./update-polling";
import type { OrvalindeShell } from "./shell";

function fakeShell(settings: Record<string, unknown>, monitor: unknown, failures: Record<string, unknown> = {}) {
  const calls: [string, unknown][] = [];
  const shell: OrvalindeShell = {
    invoke: vi.fn(async (command: string, args?: Record<string, unknown>) => {
      calls.push([command, args]);
      if (command in failures) {
        const failure = failures[command];
        throw typeof failure === "function" ? failure() : failure;
      }
      if (command === "get_settings") return settings;
      return null;
    }),
    listen: vi.fn(async () => () => {}),
    startDragging: vi.fn(async () => {}),
    window: {
      currentMonitor: vi.fn(async () => monitor as never),
      setSize: vi.fn(async () => {}),
      center: vi.fn(async () => {}),
      startDragging: vi.fn(async () => {}),
    },
  };
  return { shell, calls };
}

const root = () => {
  const style = new Map<string, string>();
  return { element: { style: { setProperty: (n: string, v: string) => void style.set(n, v) } }, style };
};

describe("window zoom", () => {
  it("sizes the window to ceil(1280 × f) by ceil(720 × f) at every step", () => {
    expect(ZOOM_STEPS.map((f) => windowSize(f))).toEqual(
      [662, 856, 1064, 1280, 1408, 1611, 2153, 3136, 4263].map((width, i) => ({
        width,
        height: [373, 481, 599, 720, 793, 906, 1212, 1765, 2398][i],
      })),
    );
  });

  it.each([
    [1.1, { width: 1408, height: 792 }, 1, "1.1 is one pixel too tall"],
    [1.1, { width: 2816, height: 1586 }, 1.1, "1.1 fits at scale 2"],
    [1.05, null, 1, "not in the table"],
    ["1.1", null, 1, "not a number"],
    [3.33, null, 3.33, "unknown area keeps the saved step"],
    [2.45, { width: 1100, height: 600 }, 0.831, "the highest of the first four that fits"],
    [1, { width: 600, height: 300 }, 0.517, "nothing fits: the first step"],
  ] as [unknown, { width: number; height: number } | null, number, string][])(
    "saved %j on %j starts at %d (%s)",
    async (saved, area, factor) => {
      const monitor = area && { workArea: area, scaleFactor: area.width > 2000 ? 2 : 0 };
      const { shell, calls } = fakeShell({ zoomScale: saved }, monitor);
      const { element, style } = root();
      const zoom = new WindowZoom(shell, () => element);
      await zoom.initialise();
      expect(zoom.factor).toBe(factor);
      expect(style.get("zoom")).toBe(String(factor));
      expect(shell.window!.setSize).toHaveBeenCalledWith(windowSize(factor));
      expect(shell.window!.center).toHaveBeenCalled();
      expect(calls.filter(([c]) => c === "set_settings")).toEqual([]);
    },
  );

  it("steps, persists the factor, and does nothing past either end or beyond the monitor", async () => {
    const { shell, calls } = fakeShell(
      { zoomScale: 0.517 },
      { workArea: { width: 1920, height: 1080 }, scaleFactor: 1 },
    );
    const zoom = new WindowZoom(shell, () => root().element);
    await zoom.initialise();
    await zoom.zoomOut();
    expect(zoom.factor).toBe(0.517);
    for (let i = 0; i < 8; i++) await zoom.zoomIn();
    expect(zoom.factor).toBe(1.258);
    await zoom.reset();
    expect(zoom.factor).toBe(1);
    const writes = calls.filter(([c]) => c === "set_settings").map(([, a]) => (a as { partial: unknown }).partial);
    expect(writes).toEqual([
      { zoomScale: 0.668 },
      { zoomScale: 0.831 },
      { zoomScale: 1 },
      { zoomScale: 1.1 },
      { zoomScale: 1.258 },
      { zoomScale: 1 },
    ]);

    const big = fakeShell({ zoomScale: 3.33 }, null);
    const top = new WindowZoom(big.shell, () => root().element);
    await top.initialise();
    await top.zoomIn();
    expect(top.factor).toBe(3.33);
    expect(big.calls.filter(([c]) => c === "set_settings")).toEqual([]);
  });

  it("keeps going when the settings, the resize or the write fail", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { shell } = fakeShell({}, null, { get_settings: "unreadable", set_settings: "disk full" });
    (shell.window!.setSize as ReturnType<typeof vi.fn>).mockRejectedValue(new Error("no window"));
    const zoom = new WindowZoom(shell, () => root().element);
    await zoom.initialise();
    expect(zoom.factor).toBe(1);
    await zoom.zoomIn();
    expect(zoom.factor).toBe(1.1);
    expect(savedStep(Number.NaN)).toBe(3);
    expect(fittingFallback(null)).toBe(3);
  });

  it.each([
    ["linux", { key: "=", ctrlKey: true }, "zoomIn"],
    ["linux", { key: "+", ctrlKey: true }, "zoomIn"],
    ["linux", { key: "-", ctrlKey: true }, "zoomOut"],
    ["linux", { key: "0", ctrlKey: true }, "resetZoom"],
    ["darwin", { key: "=", metaKey: true }, "zoomIn"],
    ["darwin", { key: "=", ctrlKey: true }, null],
    ["win32", { key: "=" }, null],
    ["win32", { key: "a", ctrlKey: true }, null],
  ])("on %s %j does %s", (platform, keys, action) => {
    const target = new EventTarget() as unknown as Window;
    const api = { zoomIn: vi.fn(), zoomOut: vi.fn(), resetZoom: vi.fn(), platform };
    installZoomKeys(target, api);
    const event = Object.assign(new Event("keydown", { cancelable: true }), {
      ctrlKey: false,
      metaKey: false,
      ...keys,
    });
    target.dispatchEvent(event);
    for (const name of ["zoomIn", "zoomOut", "resetZoom"] as const)
      expect(api[name]).toHaveBeenCalledTimes(name === action ? 1 : 0);
    expect(event.defaultPrevented).toBe(action !== null);
  });
});

describe("update polling", () => {
  afterEach(() => vi.useRealTimers());

  function polling(answers: unknown[]) {
    const { shell, calls } = fakeShell({}, null);
    (shell.invoke as ReturnType<typeof vi.fn>).mockImplementation(async (command: string, args?: unknown) => {
      calls.push([command, args]);
      if (command !== "check_update") return null;
      const next = answers.shift();
      if (next instanceof Error || typeof next === "string") throw next;
      return next;
    });
    return { updates: new UpdatePolling(shell), calls };
  }
  const checks = (calls: [string, unknown][]) => calls.filter(([c]) => c === "check_update").length;
  const logs = (calls: [string, unknown][]) => calls.filter(([c]) => c === "append_desktop_log").map(([, a]) => a);

  it("checks at once and every 30 minutes, logs failures, stops when an update is found and tells late subscribers", async () => {
    vi.useFakeTimers();
    const { updates, calls } = polling([
      { status: "not_available" },
      "offline",
      { status: "available", version: "1.0.129" },
    ]);
    const early = vi.fn();
    updates.subscribe(early);
    await vi.advanceTimersByTimeAsync(0);
    expect(checks(calls)).toBe(1);
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    expect(logs(calls)).toEqual([{ scope: "updater", message: "renderer update check failed: offline" }]);
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    expect(early).toHaveBeenCalledWith("1.0.129");
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 3);
    expect(checks(calls)).toBe(3);
    const late = vi.fn();
    updates.subscribe(late);
    expect(late).toHaveBeenCalledWith("1.0.129");
  });

  it("stops for disabled updates; accepting logs first, then installs, and logs a failed install", async () => {
    vi.useFakeTimers();
    const { updates, calls } = polling([{ status: "disabled", reason: "veyra" }]);
    updates.start();
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 2);
    expect(checks(calls)).toBe(1);
    const { shell } = fakeShell({}, null, { install_update: () => new Error("Update installation failed: signature") });
    const accepting = new UpdatePolling(shell);
    accepting.accept();
    await vi.advanceTimersByTimeAsync(0);
    const seen = (shell.invoke as ReturnType<typeof vi.fn>).mock.calls.map(([c, a]) => [c, a?.message]);
    expect(seen).toEqual([
      ["append_desktop_log", "renderer requested update install"],
      ["install_update", undefined],
      ["append_desktop_log", "renderer update install failed: Update installation failed: signature"],
    ]);
  });
});
