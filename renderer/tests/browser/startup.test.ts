// From the document loading to a signed-in first page, in chromium against
// the real asset table, with the launcher stand-in around the page and the
// web API, agent and error-reporting doubles behind it.
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import {
  attachLauncher,
  startAgentDouble,
  startErrorSink,
  startWebApiDouble,
  type AgentDouble,
  type ErrorSink,
  type StandIn,
  type WebApiDouble,
} from "../../../testing/web_doubles/index.js";
import { launchChromium, screenshot, startAssetServer, watchViolations, type AssetServer } from "./support";

const RUN_TOKEN = "run-token-5b0e1c7a";
const TOKEN_KEY = "orvalinde.oauth.token";

let browser: Browser;
let server: AssetServer;
let webApi: WebApiDouble;
let agent: AgentDouble;
let sink: ErrorSink;
let context: BrowserContext;
let page: Page;
let stand: StandIn;
let violations: () => Promise<{ directive: string; blocked: string }[]>;
let agentToken = RUN_TOKEN;

beforeAll(async () => {
  [server, webApi, agent, sink] = await Promise.all([
    startAssetServer(),
    startWebApiDouble(),
    startAgentDouble({ token: RUN_TOKEN }),
    startErrorSink(),
  ]);
  browser = await launchChromium([`--host-resolver-rules=MAP ${sink.host} 127.0.0.1:${sink.port}`]);
});

afterAll(async () => {
  await Promise.all([browser?.close(), server?.stop(), webApi?.stop(), agent?.stop(), sink?.stop()]);
});

async function openPage(
  options: {
    settings?: Record<string, unknown>;
    answers?: Record<string, unknown>;
    locale?: string;
    storage?: Record<string, string>;
  } = {},
) {
  context = await browser.newContext({
    viewport: { width: 1280, height: 720 },
    ignoreHTTPSErrors: true,
    locale: options.locale ?? "en-US",
  });
  page = await context.newPage();
  violations = await watchViolations(page);
  await page.addInitScript(() => {
    (window as unknown as { __historyAtLoad: number }).__historyAtLoad = history.length;
  });
  agentToken = RUN_TOKEN;
  stand = await attachLauncher(page, {
    agentUrl: () => agent.baseUrl,
    agentToken: () => agentToken,
    settings: { hasCompletedFirstLaunch: true, launcherLanguage: "en", ...options.settings },
    answers: options.answers,
    hosts: { [webApi.host]: { port: webApi.port, ca: webApi.ca } },
  });
  if (options.storage) {
    // Only for the first load: later loads keep what the page wrote.
    await page.addInitScript((items) => {
      if (sessionStorage.getItem("seeded")) return;
      sessionStorage.setItem("seeded", "1");
      for (const [key, value] of Object.entries(items)) localStorage.setItem(key, value);
    }, options.storage);
  }
}

const path = () => page.evaluate(() => location.pathname);
const poll = <T>(read: () => T | Promise<T>) => expect.poll(read, { timeout: 10_000 });
// The signed-in first page has mounted (not only the address reads "/").
const onDashboard = () =>
  page.locator('[data-route="routes/dashboard/page"]').waitFor({ state: "attached", timeout: 10_000 });
const signalled = () => stand.callsOf("signal_ready").map((c) => c.args?.status);
const signedInStorage = (access: string, refresh = "refresh-1") => ({
  [TOKEN_KEY]: JSON.stringify({ access_token: access, refresh_token: refresh }),
  "orvalinde.oauth.migration-completed": "1",
  "orvalinde.oauth.migration-auth-state": "credentials_required",
});

beforeEach(() => {
  webApi.requests.length = 0;
  webApi.state.userFault = null;
  agent.requests.length = 0;
  sink.envelopes.length = 0;
});

afterEach(async () => {
  await context?.close();
});

describe("interface start-up", () => {
  it("boots signed out to /login, signs in to /, and signs out again", async () => {
    let release!: () => void;
    const waiting = new Promise<void>((resolve) => (release = resolve));
    await openPage({
      answers: {
        get_legacy_oauth_migration: { kind: "pending", token: null },
        auth_login: async (_: unknown, s: StandIn) => {
          await s.emit("auth:status", "Waiting for login...");
          await waiting;
          webApi.accept("access-1");
          return { access_token: "access-1", refresh_token: "refresh-1", token_type: "Bearer" };
        },
      },
    });
    await page.goto(`${server.origin}/`);
    await poll(path).toBe("/login");
    await poll(() => page.getByRole("button", { name: "Continue with Orvalinde" }).isVisible()).toBe(true);

    const commands = stand.commands();
    const order = [
      "get_legacy_oauth_migration",
      "complete_legacy_oauth_migration",
      "get_services_api_url",
      "get_services_api_token",
    ];
    expect(order.map((c) => commands.indexOf(c))).toEqual(
      [...order.map((c) => commands.indexOf(c))].sort((a, b) => a - b),
    );
    expect(order.every((c) => commands.includes(c))).toBe(true);
    const userLoads = webApi.requestsTo("/api/v3/user");
    expect(userLoads.length).toBeGreaterThan(0);
    expect(userLoads[0].headers["accept-language"]).toBe("en");
    expect(userLoads[0].headers["x-orvalinde-cookie-auth"]).toBe("true");
    expect(userLoads[0].headers.authorization).toBeUndefined();
    expect(stand.fetches.some((f) => f.url === `${new URL("https://" + webApi.host).origin}/api/v3/user`)).toBe(true);
    // Replaced, not pushed.
    expect(
      await page.evaluate(() => history.length - (window as unknown as { __historyAtLoad: number }).__historyAtLoad),
    ).toBe(0);
    await poll(signalled).toEqual(["ready"]);
    await screenshot(page, "startup-login");

    await page.getByRole("button", { name: "Continue with Orvalinde" }).click();
    await poll(() => page.getByTestId("login-message").textContent()).toBe("Waiting for login...");
    expect(await page.getByRole("button", { name: "Create account" }).isDisabled()).toBe(true);
    expect(await page.getByRole("button", { name: "Reopen browser" }).isVisible()).toBe(true);
    release();
    await onDashboard();
    expect(await path()).toBe("/");
    expect(JSON.parse((await page.evaluate((k) => localStorage.getItem(k), TOKEN_KEY)) ?? "{}").access_token).toBe(
      "access-1",
    );
    const auth = agent.requests.find((r) => r.method === "POST" && r.path === "/v1/auth");
    expect(auth?.status).toBe(200);
    expect(auth?.headers.authorization).toBe(`Bearer ${RUN_TOKEN}`);
    expect(agent.registryToken()).toBe("registry-for-access-1");
    expect(stand.callsOf("confirm_migration_authentication").map((c) => c.args?.status)).toContain("authenticated");

    await page.goto(`${server.origin}/logout`);
    await poll(path).toBe("/login");
    expect(stand.callsOf("auth_revoke").map((c) => c.args)).toEqual([{ accessToken: "access-1" }]);
    expect(await page.evaluate((k) => localStorage.getItem(k), TOKEN_KEY)).toBeNull();
    expect(await page.evaluate(() => localStorage.getItem("orvalinde.oauth.migration-auth-state"))).toBe("signed_out");
    expect(await violations()).toEqual([]);
  });

  it("shows the start-up failure screen for an unusable saved sign-in; sign in again completes the import", async () => {
    await openPage({ answers: { get_legacy_oauth_migration: { kind: "pending", token: '{"access_token":""}' } } });
    await page.goto(`${server.origin}/`);
    await poll(() => page.getByRole("alert").textContent()).toContain("We couldn't restore your saved sign-in");
    expect(stand.commands()).toContain("migration_failed");
    expect(stand.commands()).not.toContain("complete_legacy_oauth_migration");
    expect(signalled()).toEqual(["error"]);
    await screenshot(page, "startup-bootstrap-error");

    await page.getByRole("button", { name: "Sign in again" }).click();
    await poll(path).toBe("/login");
    await poll(() => page.getByRole("button", { name: "Continue with Orvalinde" }).isVisible()).toBe(true);
    expect(stand.callsOf("complete_legacy_oauth_migration").length).toBeGreaterThanOrEqual(1);
    expect(await page.evaluate(() => localStorage.getItem("orvalinde.oauth.migration-auth-state"))).toBe("signed_out");
  });

  it("refreshes an expired access token once and resends; a refused account sees the access-denied line once", async () => {
    webApi.accept("access-new");
    await openPage({
      storage: signedInStorage("access-old", "refresh-old"),
      answers: { auth_refresh: { access_token: "access-new", token_type: "Bearer" } },
    });
    await page.goto(`${server.origin}/`);
    await onDashboard();
    expect(await path()).toBe("/");
    expect(stand.callsOf("auth_refresh").map((c) => c.args)).toEqual([{ refreshToken: "refresh-old" }]);
    const stored = JSON.parse((await page.evaluate((k) => localStorage.getItem(k), TOKEN_KEY)) ?? "{}");
    expect(stored).toMatchObject({ access_token: "access-new", refresh_token: "refresh-old" });
    const handOver = webApi.requestsTo("/api/v3/registry/auth/token").map((r) => r.headers.authorization);
    expect(handOver).toEqual(["Bearer access-old", "Bearer access-new"]);

    webApi.state.userFault = "403";
    await page.reload();
    const denied =
      "This account does not have permission to use the launcher. Sign in with a different account or contact support.";
    await poll(() => page.getByTestId("login-message").textContent()).toBe(denied);
    expect(await page.evaluate((k) => localStorage.getItem(k), TOKEN_KEY)).toBeNull();
    expect(await page.evaluate(() => localStorage.getItem("orvalinde.oauth.migration-auth-state"))).toBe(
      "credentials_required",
    );
    await page.reload();
    await poll(() => page.getByRole("button", { name: "Continue with Orvalinde" }).isVisible()).toBe(true);
    expect(await page.getByTestId("login-message").count()).toBe(0);
  });

  it("explains a declined elevation and comes back by itself when the agent is up at a new address", async () => {
    webApi.accept("access-5");
    const second = await startAgentDouble({ token: "run-token-second" });
    try {
      await openPage({
        storage: signedInStorage("access-5"),
        answers: { get_services_api_url: () => Promise.reject("failed to start services: elevation_declined") },
      });
      await page.goto(`${server.origin}/`);
      await poll(() => page.getByRole("heading", { level: 1 }).textContent()).toBe("Duskline Permission Required");
      expect(await page.getByTestId("auto-reconnect").count()).toBe(0);
      await poll(signalled).toEqual(["error"]);
      await screenshot(page, "startup-elevation-declined");

      agentToken = "run-token-second";
      await stand.emit("services:status", { status: "up", apiBaseUrl: second.baseUrl });
      await onDashboard();
      expect(await path()).toBe("/");
      const auth = second.requests.find((r) => r.path === "/v1/auth");
      expect(auth?.status).toBe(200);
      expect(auth?.headers.authorization).toBe("Bearer run-token-second");
      expect(agent.requests).toEqual([]);
      // Once per page load.
      expect(signalled()).toEqual(["error"]);
    } finally {
      await second.stop();
    }
  });

  it("zooms with Control+= and offers a found update", async () => {
    webApi.accept("access-6");
    await openPage({
      storage: signedInStorage("access-6"),
      answers: { check_update: { status: "available", version: "1.0.129", currentVersion: "1.0.128" } },
    });
    await page.goto(`${server.origin}/`);
    await poll(() => page.getByRole("dialog").textContent()).toContain(
      "A new version (1.0.129) is ready to install. The launcher will restart to apply the update.",
    );
    expect(stand.windowSize).toEqual({ width: 1280, height: 720 });
    await page.keyboard.press("Control+=");
    await poll(() => stand.windowSize).toEqual({ width: 1408, height: 793 });
    await poll(() => stand.settings.zoomScale).toBe(1.1);
    expect(await page.evaluate(() => document.documentElement.style.getPropertyValue("zoom"))).toBe("1.1");

    await page.getByRole("button", { name: "Update Now" }).click();
    await poll(() => stand.commands().includes("install_update")).toBe(true);
    const log = stand.callsOf("append_desktop_log");
    expect(log.map((c) => c.args)).toContainEqual({ scope: "updater", message: "renderer requested update install" });
    expect(log[0].at).toBeLessThan(stand.callsOf("install_update")[0].at);
    expect(await page.getByRole("dialog").count()).toBe(0);
  });

  it("chooses the browser's language at first launch and tells the web API", async () => {
    await openPage({ locale: "pt-BR", settings: { hasCompletedFirstLaunch: false, launcherLanguage: "en" } });
    await page.goto(`${server.origin}/`);
    await poll(() => page.getByRole("button", { name: "Continuar com Orvalinde" }).isVisible()).toBe(true);
    expect(stand.settings).toMatchObject({ hasCompletedFirstLaunch: true, launcherLanguage: "pt" });
    expect(webApi.requestsTo("/api/v3/user").map((r) => r.headers["accept-language"])).toContain("pt");
  });

  it("reports an uncaught error once, with the release and no transaction; view-transition rejections and tokens never", async () => {
    webApi.accept("access-secret-8");
    await openPage({ storage: signedInStorage("access-secret-8", "refresh-secret-8") });
    await page.goto(`${server.origin}/`);
    await onDashboard();
    expect(await path()).toBe("/");
    await page.evaluate(() => {
      void Promise.reject(new DOMException("Transition was skipped", "AbortError"));
      setTimeout(() => {
        throw new Error("journey: uncaught failure");
      }, 0);
    });
    await poll(() => sink.events().length).toBe(1);
    await page.waitForTimeout(300);
    const [event] = sink.events();
    expect(sink.events()).toHaveLength(1);
    expect(event.release).toMatch(/^[0-9a-f]{40}$/);
    expect(JSON.stringify(event)).toContain("journey: uncaught failure");
    expect(sink.transactions()).toEqual([]);
    const everything = sink.envelopes.map((e) => e.raw).join("\n");
    for (const secret of ["access-secret-8", "refresh-secret-8", RUN_TOKEN]) expect(everything).not.toContain(secret);
  });
});
