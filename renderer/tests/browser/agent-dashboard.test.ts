// The signed-in dashboard against the built agent (set up by ./agent): the
// registry token handed over, the registry double's products listed, and the
// product-state socket opened with the run token as its subprotocol, its
// first frame on the action button.
import type { Browser, BrowserContext, CDPSession, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { attachLauncher, startWebApiDouble, type WebApiDouble } from "../../../testing/web_doubles/index.js";
import { startRealAgent, type RealAgent } from "./agent";
import { launchChromium, screenshot, startAssetServer, type AssetServer } from "./support";

const TOKEN = "e2e-run-token-dash-77";
const A = "a0000000-0000-4000-8000-0000000000d1";
const B = "b0000000-0000-4000-8000-0000000000d2";

const product = (id: string, slug: string, name: string, description: string, locked: boolean) => ({
  id,
  summary: { id, slug, name, description, sort_order: locked ? 2 : 1, product_profile: "Test", locked },
  detail: {
    product: { id, slug, name, description, product_profile: "Test", working_directory: "Game", entry_point: "Game.exe" },
    modules: [],
    module_groups: [],
    config_defaults: [],
  },
  manifest_state: { product_id: id, modules: [] },
});
const catalogue = {
  products: [
    product(A, "orvalinde", "Orvalinde Live", "The realm awaits.", false),
    product(B, "orvalinde-ptr", "Orvalinde Test Realm", "Locked away.", true),
  ],
};

let agent: RealAgent;
let browser: Browser;
let server: AssetServer;
let webApi: WebApiDouble;
let context: BrowserContext;
let page: Page;

beforeAll(async () => {
  agent = await startRealAgent({ token: TOKEN, catalogue, prefix: "agent-dashboard-" });
  [server, webApi] = await Promise.all([startAssetServer(), startWebApiDouble()]);
  webApi.accept("access-dash-real");
  browser = await launchChromium();
}, 60_000);

afterAll(async () => {
  // The context closes before its browser: closed side by side, the browser
  // may go first and the context's close then fails.
  const closeBrowser = async () => {
    await context?.close();
    await browser?.close();
  };
  await Promise.all([closeBrowser(), server?.stop(), webApi?.stop()]);
  await agent?.stop();
});

const poll = <T>(read: () => T | Promise<T>) => expect.poll(read, { timeout: 15_000 });

interface Socket {
  url: string;
  offered?: string;
  accepted?: string;
  status?: number;
  frames: string[];
}

// The page's WebSockets as the browser's network layer saw them: the
// offered and the accepted subprotocol and the frames received.
async function watchSockets(cdp: CDPSession): Promise<Map<string, Socket>> {
  const sockets = new Map<string, Socket>();
  const header = (headers: Record<string, string>, name: string) =>
    Object.entries(headers).find(([key]) => key.toLowerCase() === name)?.[1];
  cdp.on("Network.webSocketCreated", ({ requestId, url }) => sockets.set(requestId, { url, frames: [] }));
  cdp.on("Network.webSocketWillSendHandshakeRequest", ({ requestId, request }) => {
    const socket = sockets.get(requestId);
    if (socket) socket.offered = header(request.headers, "sec-websocket-protocol");
  });
  cdp.on("Network.webSocketHandshakeResponseReceived", ({ requestId, response }) => {
    const socket = sockets.get(requestId);
    if (!socket) return;
    socket.status = response.status;
    socket.accepted = header(response.headers, "sec-websocket-protocol");
  });
  cdp.on("Network.webSocketFrameReceived", ({ requestId, response }) => {
    sockets.get(requestId)?.frames.push(response.payloadData);
  });
  await cdp.send("Network.enable");
  return sockets;
}

describe("the dashboard against the built agent", () => {
  it("hands the registry token over, lists the registry's products and follows the selected one's state socket", async () => {
    context = await browser.newContext({ viewport: { width: 1280, height: 720 }, locale: "en-US" });
    page = await context.newPage();
    const sockets = await watchSockets(await context.newCDPSession(page));
    const stand = await attachLauncher(page, {
      agentUrl: () => agent.url,
      agentToken: () => TOKEN,
      settings: { hasCompletedFirstLaunch: true, launcherLanguage: "en", selectedProductId: A, selectedProductSlug: "orvalinde" },
      hosts: { [webApi.host]: { port: webApi.port, ca: webApi.ca } },
    });
    await page.addInitScript(() => {
      if (sessionStorage.getItem("seeded")) return;
      sessionStorage.setItem("seeded", "1");
      localStorage.setItem("orvalinde.oauth.token", JSON.stringify({ access_token: "access-dash-real", refresh_token: "r" }));
      localStorage.setItem("orvalinde.oauth.migration-completed", "1");
      localStorage.setItem("orvalinde.oauth.migration-auth-state", "credentials_required");
    });
    await page.goto(`${server.origin}/`);

    // The agent's requests go through the launcher's HTTP bridge.
    const toAgent = (method: string, path: string) =>
      stand.fetches.filter((f) => f.method === method && f.url === new URL(path, agent.url).href);
    await poll(() => toAgent("POST", "/v1/auth").find((f) => f.status !== undefined)?.status).toBe(200);
    const auth = toAgent("POST", "/v1/auth")[0];
    expect(JSON.parse(auth.responseBody ?? "")).toEqual({ success: true });
    expect(JSON.parse(auth.requestBody ?? "")).toEqual({ registry_token: "registry-for-access-dash-real" });

    await poll(() => page.getByTestId("product-title").textContent()).toBe("Orvalinde Live");
    await page.getByText("The realm awaits.").waitFor({ timeout: 15_000 });
    // The agent asked the registry with the token the page handed over.
    const seen = await agent.registryRequests();
    expect(seen.some((r) => r.path === "/v1/products" && r.headers.authorization === "Bearer registry-for-access-dash-real")).toBe(true);

    const stateUrl = `${agent.url.replace(/^http/, "ws").replace(/\/+$/, "")}/v1/patch/${A}/state/ws`;
    await poll(() => [...sockets.values()].find((s) => s.url === stateUrl && s.frames.length > 0)?.status).toBe(101);
    const socket = [...sockets.values()].find((s) => s.url === stateUrl && s.frames.length > 0)!;
    expect(socket.offered).toBe(TOKEN);
    expect(socket.accepted).toBe(TOKEN);
    const first = JSON.parse(socket.frames[0]) as { state: string; game_running?: boolean };
    expect(first.state).toBe("not_installed");
    await poll(() => page.getByTestId("product-action-button").getAttribute("data-status")).toBe(first.state);
    await poll(() => page.getByTestId("button-title").textContent()).toBe("Install");
    await screenshot(page, "agent-dashboard");

    // The locked product from the registry is offered too; choosing it asks
    // for no detail and is kept in the launcher's settings.
    await page.getByRole("button", { name: "More actions" }).click();
    await page.getByRole("menuitem", { name: "Orvalinde Test Realm" }).click();
    await poll(() => page.getByTestId("button-title").textContent()).toBe("Locked");
    expect(await page.getByTestId("product-title").textContent()).toBe("Orvalinde Test Realm");
    expect(toAgent("GET", `/v1/products/${B}`)).toEqual([]);
    await poll(() => stand.callsOf("set_settings").map((c) => c.args?.partial)).toContainEqual({
      selectedProductId: B,
      selectedProductSlug: "orvalinde-ptr",
    });
  });
});
