// The signed-in shell and the road from an installed product to a running
// game, in chromium against the real asset table, with the launcher
// stand-in, the agent double (products, states, sockets) and the web API
// and community doubles.
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import {
  attachLauncher,
  startAgentDouble,
  startCommunityDouble,
  startWebApiDouble,
  type AgentDouble,
  type CommunityDouble,
  type StandIn,
  type WebApiDouble,
} from "../../../testing/web_doubles/index.js";
import { launchChromium, screenshot, startAssetServer, type AssetServer } from "./support";

const RUN_TOKEN = "run-token-dash-1";
const GiB = 1024 ** 3;
const WINDOWS_AGENT =
  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120 Safari/537.36";

let browser: Browser;
let server: AssetServer;
let webApi: WebApiDouble;
let community: CommunityDouble;
let context: BrowserContext;
let page: Page;
let stand: StandIn;
const agents: AgentDouble[] = [];

const productA = {
  id: "a1",
  slug: "orvalinde",
  name: "Orvalinde Live",
  description: "The realm awaits.",
  status: "out_of_date",
  locked: false,
  product_profile: "Live",
  install_complete: true,
};
const productB = {
  id: "b2",
  slug: "orvalinde-ptr",
  name: "Orvalinde Test Realm",
  description: "Locked away.",
  status: "not_installed",
  locked: true,
  product_profile: "Test",
};
const detailA = () => ({
  product: { id: "a1", slug: "orvalinde", name: "Orvalinde Live", description: "The realm awaits." },
  status: "out_of_date",
  install_root: "C:\\Games\\Orvalinde",
  selected_module_ids: ["core", "hd"],
  modules: [
    { module_id: "core", name: "Core Files", required: true },
    { module_id: "hd", name: "HD Textures" },
    { module_id: "old", name: "Classic Textures" },
  ],
});

beforeAll(async () => {
  [server, webApi, community] = await Promise.all([startAssetServer(), startWebApiDouble(), startCommunityDouble()]);
  webApi.accept("access-dash");
  browser = await launchChromium();
});

afterAll(async () => {
  await Promise.all([browser?.close(), server?.stop(), webApi?.stop(), community?.stop()]);
});

afterEach(async () => {
  await context?.close();
  await Promise.all(agents.splice(0).map((agent) => agent.stop()));
});

async function newAgent(token = RUN_TOKEN, states: Record<string, Record<string, unknown>> = {}) {
  const agent = await startAgentDouble({
    token,
    products: [productA, productB],
    details: { a1: detailA() },
    states: {
      a1: { state: "out_of_date", download_estimate: { compressed_bytes: 5 * GiB, uncompressed_bytes: 9 * GiB } },
      ...states,
    },
  });
  agents.push(agent);
  return agent;
}

async function openDashboard(
  agent: AgentDouble,
  options: {
    settings?: Record<string, unknown>;
    windows?: boolean;
    token?: () => string;
    url?: () => string;
    answers?: Record<string, unknown>;
  } = {},
) {
  context = await browser.newContext({
    viewport: { width: 1280, height: 720 },
    locale: "en-US",
    userAgent: options.windows ? WINDOWS_AGENT : undefined,
  });
  page = await context.newPage();
  if (options.windows)
    await page.addInitScript(() => Object.defineProperty(navigator, "platform", { get: () => "Win32" }));
  stand = await attachLauncher(page, {
    agentUrl: options.url ?? (() => agent.baseUrl),
    agentToken: options.token ?? (() => RUN_TOKEN),
    answers: options.answers,
    settings: {
      hasCompletedFirstLaunch: true,
      launcherLanguage: "en",
      selectedProductId: "a1",
      selectedProductSlug: "orvalinde",
      ...options.settings,
    },
    hosts: {
      [webApi.host]: { port: webApi.port, ca: webApi.ca },
      [community.host]: { port: community.port, ca: community.ca },
    },
  });
  await page.addInitScript(() => {
    if (sessionStorage.getItem("seeded")) return;
    sessionStorage.setItem("seeded", "1");
    localStorage.setItem(
      "orvalinde.oauth.token",
      JSON.stringify({ access_token: "access-dash", refresh_token: "refresh-dash" }),
    );
    localStorage.setItem("orvalinde.oauth.migration-completed", "1");
    localStorage.setItem("orvalinde.oauth.migration-auth-state", "credentials_required");
  });
  await page.goto(`${server.origin}/`);
  await page.getByTestId("product-title").waitFor({ timeout: 15_000 });
}

const poll = <T>(read: () => T | Promise<T>) => expect.poll(read, { timeout: 10_000 });
const button = () => page.getByTestId("action-button");
const title = () => page.getByTestId("button-title").textContent();
const line = () => page.getByTestId("button-line").textContent();
const launches = (agent: AgentDouble) => agent.requestsTo("POST", "/v1/launch/a1");
const patches = (agent: AgentDouble, id = "a1") => agent.requestsTo("PUT", `/v1/patch/${id}`);

describe("signed-in dashboard", () => {
  it("updates, pauses, resumes and plays the selected product; the progress follows to other pages", async () => {
    const agent = await newAgent();
    await openDashboard(agent);
    expect(await page.getByTestId("product-title").textContent()).toBe("Orvalinde Live");
    await poll(title).toBe("Update");
    expect(await page.getByTestId("button-subtitle").textContent()).toBe("Download size: 5.0 GB");
    await screenshot(page, "dashboard-update");

    await button().click();
    await poll(() => patches(agent).length).toBe(1);
    const updating = {
      state: "updating",
      download: {
        overall_progress: 42.7,
        total_bytes_to_download: 5 * GiB,
        total_bytes_downloaded: 2 * GiB,
        current_speed_mbps: 80,
        total_time_remaining_ms: 90 * 60_000,
      },
    };
    agent.setState("a1", updating);
    await poll(() => page.getByTestId("button-percent").textContent()).toBe("42%");
    await page.mouse.move(0, 700);
    await poll(line).toBe("2.0/5.0 GB @ 9.5 MB/s 1H30M");
    await button().hover();
    await poll(line).toBe("Pause");
    await button().click();
    await poll(() => agent.requestsTo("DELETE", "/v1/patch/a1").length).toBe(1);
    await poll(title).toBe("Pausing...");
    agent.setState("a1", {
      state: "paused",
      download: { overall_progress: 42.7, total_bytes_to_download: 5 * GiB, total_bytes_downloaded: 2 * GiB },
    });
    await poll(line).toBe("Resume | 5.0 GB");
    await button().click();
    await poll(() => patches(agent).length).toBe(2);

    agent.setState("a1", updating);
    await page.getByRole("link", { name: "News" }).click();
    await page.getByTestId("floating-progress").waitFor({ timeout: 10_000 });
    await screenshot(page, "dashboard-floating-progress");
    await page.getByRole("link", { name: "Home" }).click();
    await page.getByTestId("product-title").waitFor();

    agent.setState("a1", { state: "up_to_date", game_ready: true, game_running: false });
    await poll(() => launches(agent).length).toBe(1);
    const tokenRequests = webApi.requestsTo("/api/v3/auth/game/token");
    expect(tokenRequests.map((r) => r.method)).toEqual(["POST"]);
    expect(launches(agent)[0].json).toEqual({
      product_id: "a1",
      extra_args: ["-login", "player-one", "-password", "game-token-1"],
    });
    agent.setState("a1", { state: "up_to_date", game_ready: true, game_running: true });
    await poll(title).toBe("Playing");
    agent.setState("a1", { state: "up_to_date", game_ready: true, game_running: false });
    await poll(title).toBe("Play");
    expect(launches(agent)).toHaveLength(1);
    await button().click();
    await poll(() => launches(agent).length).toBe(2);

    await page.getByRole("button", { name: "More actions" }).click();
    await page.getByRole("menuitem", { name: "Orvalinde Test Realm" }).click();
    await poll(title).toBe("Locked");
    expect(await page.getByTestId("product-title").textContent()).toBe("Orvalinde Test Realm");
    expect(agent.requestsTo("GET", "/v1/products/b2")).toEqual([]);
    await poll(() => stand.callsOf("set_settings").map((c) => c.args?.partial)).toContainEqual({
      selectedProductId: "b2",
      selectedProductSlug: "orvalinde-ptr",
    });
  });

  it("explains a locked file, resolves a component conflict once, and explains a launch Windows blocked", async () => {
    const agent = await newAgent();
    await openDashboard(agent, { windows: true });
    await poll(title).toBe("Update");
    agent.setState("a1", {
      state: "out_of_date",
      error: {
        code: "file_locked",
        message: "sharing violation",
        context: {
          kind: "patch_target_file",
          path: "C:\\Games\\Orvalinde\\Game.exe",
          directory: "C:\\Games\\Orvalinde",
          locking_processes: [{ app_name: "Game.exe", pid: 4242 }],
        },
      },
    });
    const box = page.getByTestId("error-box");
    await poll(() => box.textContent()).toContain("File In Use");
    expect(await box.textContent()).toContain("Game.exe (PID 4242)");
    expect(await box.textContent()).not.toContain("sharing violation");
    await screenshot(page, "dashboard-file-locked");
    await box.getByRole("button", { name: "Open Containing Folder" }).click();
    await poll(() => stand.callsOf("open_path").map((c) => c.args)).toEqual([{ targetPath: "C:\\Games\\Orvalinde" }]);

    const conflict = {
      state: "out_of_date",
      error: {
        code: "path_conflict",
        message: "conflict",
        context: { kind: "path_conflict", conflicts: [{ path: "Content/Tex.pak", module_ids: ["old", "hd"] }] },
      },
    };
    agent.setState("a1", conflict);
    // The error's own popover is a dialog too: the conflict one goes by its name.
    const dialog = page.getByRole("dialog", { name: "Resolve Component Conflict" });
    await dialog.waitFor({ timeout: 10_000 });
    expect(await dialog.getByRole("button", { name: "Classic Textures is not currently selected" }).isDisabled()).toBe(
      true,
    );
    await dialog.getByRole("button", { name: "Remove HD Textures" }).click();
    await poll(() => agent.requestsTo("POST", "/v1/modules/remove").map((r) => r.json)).toEqual([
      { product_id: "a1", module_ids: ["hd"] },
    ]);
    await poll(() => page.getByTestId("toast").textContent()).toContain("Removed HD Textures. Retrying update...");
    await poll(() => patches(agent).length).toBe(1);
    expect(await dialog.count()).toBe(0);
    agent.setState("a1", { ...conflict, state: "up_to_date" });
    agent.setState("a1", conflict);
    await poll(() => page.getByTestId("error-box").textContent()).toContain("Conflicting Files");
    await page.waitForTimeout(300);
    expect(await dialog.count()).toBe(0);

    agent.setState("a1", { state: "up_to_date", game_ready: true });
    agent.script.set("POST /v1/launch/a1", () => ({
      status: 500,
      body: {
        code: "internal_error",
        detail: "failed to start game: An Application Control policy has blocked this file. (os error 4551)",
      },
    }));
    await poll(title).toBe("Play");
    await button().click();
    const blocked = page.getByRole("dialog", { name: "Windows Blocked the Game" });
    await blocked.waitFor({ timeout: 10_000 });
    expect(await blocked.textContent()).toContain("Windows error code: 4551");
    await screenshot(page, "dashboard-launch-blocked");
    await blocked.getByRole("button", { name: "Open Windows Security" }).click();
    await poll(() => stand.callsOf("open_external").map((c) => c.args)).toContainEqual({
      targetUrl: "windowsdefender:",
    });
    await blocked.getByRole("button", { name: "Close" }).click();

    agent.script.set("POST /v1/launch/a1", () => ({
      status: 500,
      body: { code: "internal_error", detail: "Access is denied. (os error 5)" },
    }));
    await button().click();
    await poll(() => page.getByTestId("toast").textContent()).toContain("An unexpected error occurred.");
    expect(await blocked.count()).toBe(0);
  });

  it("shows the stopped services, and comes back at the new address with the new token", async () => {
    const first = await newAgent();
    const second = await newAgent("run-token-dash-2", { a1: { state: "up_to_date", game_ready: true } });
    let token = RUN_TOKEN;
    let url = first.baseUrl;
    await openDashboard(first, { token: () => token, url: () => url });
    await poll(title).toBe("Update");
    await stand.emit("services:status", { status: "error", errorCode: "crashed" });
    await poll(() => page.getByRole("heading", { level: 1 }).textContent()).toBe("Services Stopped Unexpectedly");
    expect(await page.getByTestId("auto-reconnect").count()).toBe(1);

    token = "run-token-dash-2";
    url = second.baseUrl;
    await first.stop();
    await stand.emit("services:status", { status: "up", apiBaseUrl: second.baseUrl });
    await poll(title).toBe("Play");
    await poll(() => second.sockets.map((s) => [s.productId, s.protocol])).toContainEqual(["a1", "run-token-dash-2"]);
    expect(second.requestsTo("GET", "/v1/products").length).toBeGreaterThan(0);
    expect(second.requests.every((r) => r.headers.authorization === "Bearer run-token-dash-2")).toBe(true);
  });

  it("replaces a saved product the agent does not list with the first one and saves it", async () => {
    const agent = await newAgent();
    await openDashboard(agent, { settings: { selectedProductId: "gone", selectedProductSlug: "gone" } });
    await poll(() => page.getByTestId("product-title").textContent()).toBe("Orvalinde Live");
    await poll(() => stand.settings.selectedProductId).toBe("a1");
    expect(stand.settings.selectedProductSlug).toBe("orvalinde");
  });
});

describe("install dialog", () => {
  const fresh = { id: "n1", slug: "orvalinde", name: "Orvalinde Live", status: "not_installed", product_profile: "Live" };
  const freshDetail = () => ({
    product: { id: "n1", slug: "orvalinde", name: "Orvalinde Live", working_directory: "Game", entry_point: "Game.exe" },
    status: "not_installed",
    config_defaults: [{ key: "/Script/Engine.GameUserSettings/FullscreenMode", value: "1" }],
    modules: [
      { module_id: "core", name: "Core Files", required: true, module_type: "Official", sort_order: 1, download_size_compressed: 4 * GiB },
      { module_id: "hd", module_slug: "orvalinde-hd-patch", name: "HD Textures", module_type: "Official", sort_order: 2, download_size_compressed: 2 * GiB },
      { module_id: "fr", module_slug: "orvalinde-locale-frfr", name: "Français", module_type: "Official", sort_order: 3 },
      { module_id: "tux", name: "Linux Helper", module_type: "Official", platforms: [{ os: "linux" }], sort_order: 4 },
    ],
  });
  const settings = { selectedProductId: "n1", selectedProductSlug: "orvalinde" };
  const dialog = () => page.getByTestId("install-dialog");
  const forward = () => page.getByTestId("install-forward");
  const installs = (agent: AgentDouble) => agent.requestsTo("POST", "/v1/install");

  async function freshAgent() {
    const agent = await startAgentDouble({ token: RUN_TOKEN, products: [fresh], details: { n1: freshDetail() } });
    agents.push(agent);
    return agent;
  }

  it("installs a new product: default path, content, language with its flag, review", async () => {
    const agent = await freshAgent();
    await openDashboard(agent, { settings, windows: true });
    await dialog().waitFor({ timeout: 10_000 });
    const folder = "C:\\Program Files\\Orvalinde Launcher\\resources\\orvalinde";
    await poll(() => page.getByTestId("install-path").getAttribute("title")).toBe(folder);
    await poll(() => page.getByTestId("figure-available").textContent()).toBe("500.00 GB");
    // A product not installed has no download estimate: its size is the
    // dialog's, from the detail's module sizes of the default selection.
    expect(await title()).toBe("Install");
    expect(await page.getByTestId("figure-required").textContent()).toBe("6.00 GB");
    await screenshot(page, "install-path");
    await forward().click();
    await poll(() => page.locator("[data-step]").getAttribute("data-step")).toBe("content");
    expect(await dialog().getByRole("radio", { checked: true }).textContent()).toContain("Recommended");
    expect(await dialog().getByRole("radio", { checked: true }).textContent()).toContain("6.00 GB");
    expect(await dialog().getByRole("radio", { checked: false }).textContent()).toContain("4.00 GB");
    await forward().click();
    const french = dialog().getByRole("radio", { name: /Français/ });
    expect(await french.locator("[data-flag]").getAttribute("data-flag")).toBe("FR");
    await french.click();
    await forward().click();
    expect(await page.getByTestId("review-path").textContent()).toBe(folder);
    expect(await dialog().locator("[data-module-id=tux]").count()).toBe(0);
    await poll(() => forward().textContent()).toBe("Install");
    await forward().click();

    await poll(() => patches(agent, "n1").length).toBe(1);
    expect(installs(agent)[0].json).toEqual({ product_id: "n1", install_root: folder, module_ids: expect.any(Array) });
    expect([...(installs(agent)[0].json as { module_ids: string[] }).module_ids].sort()).toEqual(["core", "fr", "hd"]);
    // Sent without waiting: it may arrive after the patch started.
    await poll(() => agent.requestsTo("PATCH", "/v1/products/n1/settings").length).toBe(1);
    const written = agent.requestsTo("PATCH", "/v1/products/n1/settings");
    expect(written[0].json).toEqual({
      values: {
        "/Script/Engine.GameUserSettings/FullscreenMode": "1",
        "/Script/Engine.GameUserSettings/ResolutionSizeX": "2560",
        "/Script/Engine.GameUserSettings/ResolutionSizeY": "1440",
        "/Script/Engine.GameUserSettings/LastUserConfirmedResolutionSizeX": "2560",
        "/Script/Engine.GameUserSettings/LastUserConfirmedResolutionSizeY": "1440",
        "/Script/Engine.GameUserSettings/FrameRateLimit": "144.000000",
      },
    });
    await poll(() => dialog().count()).toBe(0);
  });

  it("relinks a found installation, refuses another product's folder, a protected one and a failed install", async () => {
    const agent = await freshAgent();
    agent.current.disk = { available_bytes: 1 * GiB, total_bytes: 100 * GiB };
    const folders: Record<string, { marker?: string; files?: boolean; code?: string }> = {
      "D:\\Other": { marker: JSON.stringify({ product_id: "someone-else" }) },
      "D:\\Windows\\System32": { code: "protected_directory_not_allowed" },
      "D:\\Found": { files: true },
    };
    const answers = {
      open_directory_dialog: () => pickNext.shift() ?? null,
      resolve_install_directory: ({ requestedPath }: { requestedPath: string }) =>
        folders[requestedPath]?.code
          ? { ok: false, errorCode: folders[requestedPath].code }
          : { ok: true, resolvedPath: requestedPath, adjustedToSlug: false },
      read_text_file: ({ segments }: { segments: string[] }) => folders[segments[0]]?.marker ?? null,
      check_file_exists: ({ segments }: { segments: string[] }) =>
        Boolean(folders[segments[0]]?.files) && segments.join("|") === `${segments[0]}|Game|Game.exe`,
    };
    const pickNext: string[] = [];
    await openDashboard(agent, { settings, windows: true, answers });
    await dialog().waitFor({ timeout: 10_000 });
    await poll(() => page.getByTestId("figure-available").textContent()).toBe("1.00 GB");
    expect(await forward().isDisabled()).toBe(true);

    pickNext.push("D:\\Other");
    await dialog().getByRole("button", { name: "Browse" }).click();
    await dialog().getByText("This folder contains a different product installation.").waitFor({ timeout: 10_000 });

    pickNext.push("D:\\Windows\\System32");
    await dialog().getByRole("button", { name: "Browse" }).click();
    await page.getByText("Unsupported Install Location").waitFor({ timeout: 10_000 });
    await page.getByRole("button", { name: "Okay" }).click();

    pickNext.push("D:\\Found");
    await dialog().getByRole("button", { name: "Locate" }).click();
    await poll(() => page.locator("[data-step]").getAttribute("data-step")).toBe("review");
    await poll(() => forward().textContent()).toBe("Relink");
    agent.script.set("POST /v1/install", () => ({
      status: 500,
      body: { code: "internal_error", detail: "boom", context: null },
    }));
    await forward().click();
    await page.getByText("Internal Error").waitFor({ timeout: 10_000 });
    expect(installs(agent)[0].json).toMatchObject({ install_root: "D:\\Found", allow_relink: true });
    await page.getByRole("button", { name: "Open Logs Folder" }).click();
    await poll(() => stand.callsOf("open_path").length).toBe(1);
    expect(stand.callsOf("get_agent_logs_path")).toHaveLength(1);
  });
});
