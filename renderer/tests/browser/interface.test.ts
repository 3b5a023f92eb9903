import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startPageHost, type PageHost } from "../../../testing/web_doubles/page_host.js";
import { launchChromium, screenshot, startAssetServer, watchViolations, type AssetServer } from "./support";

let browser: Browser;
let server: AssetServer;
let host: PageHost;
let context: BrowserContext;
let page: Page;
let violations: () => Promise<{ directive: string; blocked: string }[]>;
let policyErrors: string[];

beforeAll(async () => {
  [browser, server, host] = await Promise.all([launchChromium(), startAssetServer(), startPageHost()]);
});

afterAll(async () => {
  await Promise.all([browser?.close(), server?.stop(), host?.stop()]);
});

beforeEach(async () => {
  await context?.close();
  context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  page = await context.newPage();
  violations = await watchViolations(page);
  policyErrors = [];
  page.on("console", (message) => {
    if (message.type() === "error" && /Content Security Policy/i.test(message.text())) policyErrors.push(message.text());
  });
});

describe("the interface from the asset table", () => {
  it("boots on / with no policy violation", async () => {
    const response = await page.goto(`${server.origin}/`);
    expect(response?.status()).toBe(200);
    expect(response?.headers()["content-security-policy"]).toMatch(/script-src 'self' 'sha256-/);
    // Outside the launcher there is no agent: the connection failure screen.
    await expect.poll(() => page.getByRole("heading", { level: 1 }).textContent()).toBe("Something Went Wrong");
    // The font and style sheet came through the policy too.
    await page.evaluate(() => document.fonts.ready);
    expect(await page.evaluate(() => document.fonts.check("600 16px Inter"))).toBe(true);
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe("rgb(18, 20, 22)");
    await screenshot(page, "interface-root");
    expect(await violations()).toEqual([]);
    expect(policyErrors).toEqual([]);
  });

  it("serves the document shell on a reload of an interface route", async () => {
    await page.goto(`${server.origin}/bugtracker/view/3`);
    const response = await page.reload();
    expect(response?.status()).toBe(200);
    expect(response?.headers()["content-type"]).toMatch(/^text\/html/);
    // Outside the launcher there is no agent: the connection failure screen.
    await expect.poll(() => page.getByRole("heading", { level: 1 }).textContent()).toBe("Something Went Wrong");
    expect(await page.evaluate(() => location.pathname)).toBe("/bugtracker/view/3");
    expect(await violations()).toEqual([]);
  });

  it("connects to ws://127.0.0.1 on any port and refuses unlisted hosts", async () => {
    await page.goto(`${server.origin}/`);
    const echoed = await page.evaluate(
      (port) =>
        new Promise<string>((resolve, reject) => {
          const socket = new WebSocket(`ws://127.0.0.1:${port}/v1/products/x/ws`);
          socket.onopen = () => socket.send("ping");
          socket.onmessage = (event) => {
            resolve(String(event.data));
            socket.close();
          };
          socket.onerror = () => reject(new Error("ws failed"));
        }),
      host.port,
    );
    expect(echoed).toBe("ping");

    // A socket to a host the policy does not list is refused before it
    // connects. (wss:// to the loopback address is not refused by the policy:
    // a listed ws:// source admits its secure upgrade; nothing on loopback
    // serves TLS, so it cannot connect either.)
    const refused = await page.evaluate(
      () =>
        new Promise<string>((resolve) => {
          try {
            const socket = new WebSocket("ws://unlisted-host.example/stream");
            socket.onopen = () => resolve("open");
            socket.onerror = () => resolve("error");
          } catch (error) {
            resolve(`threw ${(error as Error).name}`);
          }
        }),
    );
    expect(refused).not.toBe("open");
    await expect
      .poll(async () => (await violations()).filter((v) => v.directive === "connect-src"))
      .toEqual([{ directive: "connect-src", blocked: "ws://unlisted-host.example/stream" }]);
  });

  it("loads frames from listed hosts only", async () => {
    await page.goto(`${server.origin}/`);
    const listed = `${host.origin}/listed`;
    const loaded = await page.evaluate(
      (src) =>
        new Promise<boolean>((resolve) => {
          const frame = document.createElement("iframe");
          frame.onload = () => resolve(true);
          frame.src = src;
          document.body.append(frame);
        }),
      listed,
    );
    expect(loaded).toBe(true);
    await expect.poll(() => page.frameLocator(`iframe[src="${listed}"]`).locator("#framed").textContent()).toBe(
      "framed page /listed",
    );

    const unlisted = "https://unlisted-host.example/embed";
    await page.evaluate((src) => {
      const frame = document.createElement("iframe");
      frame.src = src;
      document.body.append(frame);
    }, unlisted);
    await expect
      .poll(async () => (await violations()).filter((v) => v.directive === "frame-src"))
      .toEqual([{ directive: "frame-src", blocked: "https://unlisted-host.example" }]);
    const frame = page.frames().find((f) => f.url().startsWith("https://unlisted-host.example"));
    if (frame) expect(await frame.evaluate(() => document.body?.innerText ?? "")).toBe("");
  });
});
