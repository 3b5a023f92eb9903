import { join } from "node:path";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { launchChromium, repoRoot, screenshot, startAssetServer, watchViolations, type AssetServer } from "./support";

const bridge = join(repoRoot, "testing/web_doubles/splash_bridge.js");

interface Call {
  name: string;
  args: unknown[];
}

let browser: Browser;
let server: AssetServer;
let context: BrowserContext | undefined;

beforeAll(async () => {
  [browser, server] = await Promise.all([launchChromium(), startAssetServer()]);
});
afterAll(async () => {
  await Promise.all([browser?.close(), server?.stop()]);
});
afterEach(async () => {
  await context?.close();
  context = undefined;
});

async function openSplash(options: Record<string, unknown> = {}) {
  context = await browser.newContext({ viewport: { width: 300, height: 400 } });
  const page = await context.newPage();
  const console: string[] = [];
  page.on("console", (message) => console.push(message.text()));
  const violations = await watchViolations(page);
  await page.addInitScript((o) => {
    (window as unknown as { __splashDoubleOptions: unknown }).__splashDoubleOptions = o;
  }, options);
  await page.addInitScript({ path: bridge });
  await page.goto(`${server.origin}/splash.html`);
  await page.waitForFunction(() =>
    (window as unknown as { __splashDouble: { calls: Call[] } }).__splashDouble.calls.some(
      (c) => c.args[0] === "splash_ready",
    ),
  );
  return { page, console, violations };
}

const calls = (page: Page) =>
  page.evaluate(() => (window as unknown as { __splashDouble: { calls: Call[] } }).__splashDouble.calls);
const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(
    ([e, p]) => (window as unknown as { __splashDouble: { emit(e: unknown, p: unknown): void } }).__splashDouble.emit(e, p),
    [event, payload] as const,
  );

interface View {
  status: string;
  spinner: boolean;
  progress: boolean;
  barWidth: number;
  buttons: boolean;
  version: string;
}

// What a person sees: shown means laid out and not faded out.
const view = (page: Page): Promise<View> =>
  page.evaluate(() => {
    const shown = (id: string) => {
      const element = document.getElementById(id)!;
      const style = getComputedStyle(element);
      return element.getClientRects().length > 0 && style.visibility !== "hidden" && style.opacity !== "0";
    };
    return {
      status: document.getElementById("status")!.textContent ?? "",
      spinner: shown("spinner"),
      progress: document.getElementById("progress-container")!.classList.contains("visible"),
      barWidth: Math.round(document.getElementById("progress-bar")!.getBoundingClientRect().width),
      buttons: shown("error-actions"),
      version: document.getElementById("version")!.textContent ?? "",
    };
  });

async function settled(page: Page) {
  // The bar's width and the fades are 0.3 s transitions. Wait for the ones
  // the last change started to end, not for a fixed time, which a busy
  // machine overruns (reading the animations applies pending style changes,
  // so every transition they start is in the list; the spinner's endless
  // rotation is an animation, not a transition, and is left out).
  await page.evaluate(async () => {
    const transitions = document.getAnimations().filter((animation) => animation instanceof CSSTransition);
    await Promise.all(transitions.map((transition) => transition.finished.catch(() => undefined)));
  });
  return view(page);
}

describe("the splash page with the launcher's bridge stand-in", () => {
  it("loads under its policy, registers its listeners, then signals ready once", async () => {
    const { page, violations } = await openSplash();
    expect(await violations()).toEqual([]);
    // The nonce let the style element apply.
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe("rgb(18, 20, 22)");
    expect(await page.evaluate(() => getComputedStyle(document.getElementById("logo")!).width)).toBe("180px");
    const list = await calls(page);
    expect(list.map((c) => `${c.name} ${c.args[0]}`)).toEqual([
      "listen splash:state",
      "listen splash:version",
      "listen splash:progress",
      "listen splash:error",
      "invoke splash_ready",
    ]);
    expect(await view(page)).toEqual({
      status: "Initializing...",
      spinner: true,
      progress: false,
      barWidth: 0,
      buttons: false,
      version: "",
    });
    await screenshot(page, "splash-loading");
    // The bridge object cannot be replaced by the page.
    expect(
      await page.evaluate(() => {
        try {
          (window as unknown as { splashAPI: unknown }).splashAPI = {};
        } catch {
          /* strict code throws, sloppy code ignores */
        }
        return typeof (window as unknown as { splashAPI: { ready: unknown } }).splashAPI.ready;
      }),
    ).toBe("function");
  });

  it("does not wait for its registrations before ready()", async () => {
    const { page } = await openSplash({ pendingListen: true });
    const list = await calls(page);
    expect(list.filter((c) => c.args[0] === "splash_ready")).toHaveLength(1);
  });

  it("shows the launcher's update sequence", async () => {
    const { page } = await openSplash();
    await emit(page, "splash:version", "1.0.128");
    await emit(page, "splash:state", "Checking for updates...");
    await emit(page, "splash:progress", 0);
    expect(await settled(page)).toEqual({
      status: "Checking for updates...",
      spinner: true,
      progress: false,
      barWidth: 0,
      buttons: false,
      version: "v1.0.128",
    });
    await screenshot(page, "splash-checking");

    await emit(page, "splash:state", "Update found: v1.0.129");
    await emit(page, "splash:state", "Downloading update... 0%");
    expect(await settled(page)).toMatchObject({ spinner: false, progress: true, barWidth: 0, buttons: false });
    await emit(page, "splash:progress", 42);
    await emit(page, "splash:state", "Downloading update... 42%");
    expect(await settled(page)).toEqual({
      status: "Downloading update... 42%",
      spinner: false,
      progress: true,
      barWidth: 84,
      buttons: false,
      version: "v1.0.128",
    });
    await screenshot(page, "splash-downloading");
    await emit(page, "splash:progress", 100);
    expect((await settled(page)).barWidth).toBe(200);

    await emit(page, "splash:state", "Installing update: v1.0.129");
    expect(await settled(page)).toMatchObject({
      status: "Installing update: v1.0.129",
      spinner: false,
      progress: false,
      buttons: false,
    });
    await screenshot(page, "splash-installing");

    await emit(page, "splash:state", "Update installation failed");
    await emit(page, "splash:error", null);
    expect(await settled(page)).toMatchObject({
      status: "Update installation failed",
      spinner: false,
      progress: false,
      buttons: true,
    });
    await screenshot(page, "splash-failed");

    // Retry shows the spinner at once, before the launcher answers.
    await page.click("#btn-retry");
    expect(await view(page)).toMatchObject({ spinner: true, buttons: false, status: "Update installation failed" });
    expect((await calls(page)).filter((c) => c.args[0] === "splash_retry")).toHaveLength(1);
    await emit(page, "splash:state", "Checking for updates...");
    expect(await settled(page)).toMatchObject({ spinner: true, buttons: false, progress: false });

    await emit(page, "splash:state", "Update check failed");
    await emit(page, "splash:error", null);
    await page.click("#btn-quit");
    const list = await calls(page);
    expect(list.filter((c) => c.args[0] === "splash_quit")).toHaveLength(1);
    expect(list.filter((c) => c.args[0] === "splash_ready")).toHaveLength(1);
  });

  it("leaves the bar as it is on an error by itself", async () => {
    const { page } = await openSplash();
    await emit(page, "splash:state", "Downloading update... 10%");
    await emit(page, "splash:progress", 10);
    await emit(page, "splash:error", null);
    expect(await settled(page)).toMatchObject({ spinner: false, progress: true, barWidth: 20, buttons: true });
  });

  it("logs a failing listen and goes on without those events", async () => {
    const { page, console } = await openSplash({ failListen: ["splash:version"] });
    await expect.poll(() => console.some((line) => line.startsWith("[splash] failed to listen:"))).toBe(true);
    await emit(page, "splash:version", "1.0.128");
    await emit(page, "splash:state", "Launching...");
    expect(await view(page)).toMatchObject({ status: "Launching...", version: "" });
    expect((await calls(page)).filter((c) => c.args[0] === "splash_ready")).toHaveLength(1);
  });

  it("starts a window drag only from a press directly on a marked element", async () => {
    const { page } = await openSplash();
    await emit(page, "splash:version", "1.0.128");
    await emit(page, "splash:state", "Downloading update... 50%");
    await emit(page, "splash:progress", 50);
    await emit(page, "splash:error", null);
    await settled(page);

    // A point on each target, taken when it is pressed and checked to hit
    // exactly that element.
    const pointOf = (name: string): Promise<{ x: number; y: number }> =>
      page.evaluate((which) => {
        const box = (selector: string) => document.querySelector(selector)!.getBoundingClientRect();
        const centre = (r: DOMRect) => ({ x: r.x + r.width / 2, y: r.y + r.height / 2 });
        const retry = box("#btn-retry");
        const quit = box("#btn-quit");
        switch (which) {
          case "body": return { x: 4, y: 4 };
          case "logo": return centre(box("#logo"));
          case "bottom": return { x: 6, y: box(".bottom").y + 20 };
          case "status": return centre(box("#status"));
          case "spinner": return { x: box("#spinner").x + 1, y: box("#spinner").y + 1 };
          case "ring": return { x: box("#spinner").x + 22, y: box("#spinner").y + 1 };
          case "version": return centre(box("#version"));
          case "bar": return centre(box("#progress-bar"));
          case "row": return { x: (retry.right + quit.left) / 2, y: retry.y + retry.height / 2 };
          case "retry": return centre(retry);
          default: return centre(quit);
        }
      }, name);
    // The spinner block is hidden after an error; show it again for its own cases.
    const cases: [string, string, boolean][] = [
      ["body", "body", true],
      ["logo", "#logo", true],
      ["bottom", ".bottom", true],
      ["status", "#status", true],
      ["version", "#version", true],
      ["bar", "#progress-bar", false],
      ["row", "#error-actions", false],
      ["retry", "#btn-retry", false],
      ["quit", "#btn-quit", false],
    ];
    const drags = async () => (await calls(page)).filter((c) => c.name === "startDragging").length;
    const press = async (name: string, selector: string, expected: boolean, button: "left" | "right" = "left") => {
      const { x, y } = await pointOf(name);
      const hit = await page.evaluate(
        ([px, py, s]) => document.elementFromPoint(px as number, py as number) === document.querySelector(s as string),
        [x, y, selector] as const,
      );
      expect(hit, `${name} is hit at ${x},${y}`).toBe(true);
      const before = await drags();
      await page.mouse.move(x, y);
      await page.mouse.down({ button });
      await page.mouse.up({ button });
      expect((await drags()) - before, name).toBe(expected ? 1 : 0);
    };
    // Buttons first: a press on Retry would hide the row.
    for (const [name, selector, expected] of cases.filter(([n]) => n !== "retry")) {
      await press(name, selector, expected);
    }
    await press("body", "body", false, "right");
    await press("retry", "#btn-retry", false);
    // Retry showed the spinner: its block and its ring.
    await press("spinner", "#spinner", true);
    await press("ring", "#spinner .ring", false);
  });
});
