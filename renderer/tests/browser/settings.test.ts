// Configuring installed products: the settings dialog with its launcher tab
// and a tab per installed product, the components dialog, and the download
// button's maintenance entries, in chromium against the real asset table
// with the launcher stand-in and the agent and web API doubles.
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import {
  attachLauncher,
  folderCommands,
  startAgentDouble,
  startWebApiDouble,
  type AgentDouble,
  type StandIn,
  type WebApiDouble,
} from "../../../testing/web_doubles/index.js";
import { launchChromium, screenshot, startAssetServer, type AssetServer } from "./support";

const RUN_TOKEN = "run-token-settings";
const GiB = 1024 ** 3;
const WINDOWS_AGENT =
  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120 Safari/537.36";
const S = "/Script/Engine.GameUserSettings/";

let browser: Browser;
let server: AssetServer;
let webApi: WebApiDouble;
let context: BrowserContext;
let page: Page;
let stand: StandIn;
let agent: AgentDouble;

const live = { id: "a1", slug: "orvalinde", name: "Orvalinde Live", status: "up_to_date", product_profile: "Live" };
const test = { id: "t1", slug: "orvalinde-test", name: "Orvalinde Test Realm", status: "out_of_date", product_profile: "Test" };
const fresh = { id: "n1", slug: "orvalinde-new", name: "Orvalinde New", status: "not_installed", product_profile: "Live" };
const modules = () => [
  { module_id: "core", module_slug: "core", name: "Core Files", required: true, module_type: "Official", sort_order: 1, download_size_compressed: 4 * GiB },
  { module_id: "hd", module_slug: "orvalinde-hd-patch", name: "HD Textures", module_type: "Official", sort_order: 2, download_size_compressed: 2 * GiB },
  { module_id: "de", module_slug: "orvalinde-locale-dede", name: "Deutsch", module_type: "Official", sort_order: 3 },
  { module_id: "fr", module_slug: "orvalinde-locale-frfr", name: "Français", module_type: "Official", sort_order: 4 },
  { module_id: "dx", module_slug: "directx-helper", name: "DirectX Helper", module_type: "Official", platforms: [{ os: "windows" }], sort_order: 5 },
  { module_id: "tux", module_slug: "linux-helper", name: "Linux Helper", module_type: "Official", platforms: [{ os: "linux" }], sort_order: 6 },
  { module_id: "bg", module_slug: "prefetch", name: "Prefetch", module_type: "Official", background: true, sort_order: 7 },
];
const defaults = [
  { key: `${S}FullscreenMode`, value: "1" },
  { key: `${S}FrameRateLimit`, value: "60.000000" },
];
const detailOf = (summary: typeof live, root: string) => ({
  product: {
    id: summary.id,
    slug: summary.slug,
    name: summary.name,
    product_profile: summary.product_profile,
    working_directory: "Game",
    entry_point: "Game.exe",
  },
  status: summary.status,
  install_root: root,
  selected_module_ids: ["core", "hd", "de"],
  config_defaults: defaults,
  modules: modules(),
});

beforeAll(async () => {
  [server, webApi] = await Promise.all([startAssetServer(), startWebApiDouble()]);
  webApi.accept("access-settings");
  browser = await launchChromium();
});

afterAll(async () => {
  await Promise.all([browser?.close(), server?.stop(), webApi?.stop()]);
});

afterEach(async () => {
  await context?.close();
  await agent?.stop();
  webApi.state.user = { username: "player-one", email: "player@orvalinde.example", permissions: [], roles: [] };
  webApi.state.accountCacheFault = false;
});

async function open(options: { settings?: Record<string, unknown>; answers?: Record<string, unknown>; selected?: string } = {}) {
  agent = await startAgentDouble({
    token: RUN_TOKEN,
    products: [live, test, fresh],
    details: {
      a1: detailOf(live, "C:\\Games\\Orvalinde"),
      t1: detailOf(test, "D:\\Test Realm"),
      n1: { product: { id: "n1", slug: fresh.slug, name: fresh.name }, status: "not_installed", modules: modules() },
    },
    states: { a1: { state: "up_to_date", game_ready: true }, t1: { state: "out_of_date" } },
    displays: {
      gpu: "Stand-in GPU",
      monitor: "Stand-in Monitor",
      current: { width: 2560, height: 1440, refresh_rate: 144 },
      resolutions: [
        { width: 1920, height: 1080, refresh_rates: [60, 144] },
        { width: 2560, height: 1440, refresh_rates: [60, 144] },
      ],
    },
  });
  context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: "en-US", userAgent: WINDOWS_AGENT });
  page = await context.newPage();
  await page.addInitScript(() => Object.defineProperty(navigator, "platform", { get: () => "Win32" }));
  stand = await attachLauncher(page, {
    agentUrl: () => agent.baseUrl,
    agentToken: () => RUN_TOKEN,
    answers: options.answers,
    settings: {
      hasCompletedFirstLaunch: true,
      launcherLanguage: "en",
      selectedProductId: options.selected ?? "a1",
      selectedProductSlug: options.selected === "t1" ? test.slug : live.slug,
      ...options.settings,
    },
    hosts: { [webApi.host]: { port: webApi.port, ca: webApi.ca } },
  });
  await page.addInitScript(() => {
    if (sessionStorage.getItem("seeded")) return;
    sessionStorage.setItem("seeded", "1");
    localStorage.setItem("orvalinde.oauth.token", JSON.stringify({ access_token: "access-settings", refresh_token: "r" }));
    localStorage.setItem("orvalinde.oauth.migration-completed", "1");
    localStorage.setItem("orvalinde.oauth.migration-auth-state", "credentials_required");
  });
  await page.goto(`${server.origin}/`);
  await page.getByTestId("product-title").waitFor({ timeout: 15_000 });
}

const poll = <T>(read: () => T | Promise<T>) => expect.poll(read, { timeout: 10_000 });
const dialog = () => page.getByTestId("settings-dialog");
const toastText = () => page.getByTestId("toast").last().textContent();
const writes = (method: string, id = "a1") => agent.requestsTo(method, `/v1/products/${id}/settings`).map((r) => r.json);
const settled = () => new Promise((resolve) => setTimeout(resolve, 400));

async function choose(testId: string, option: string) {
  await dialog().getByTestId(testId).click();
  await page.getByRole("option", { name: option, exact: true }).click();
}

async function openProductSettings() {
  await page.getByRole("button", { name: "More actions" }).click();
  await page.getByRole("menuitem", { name: "Settings" }).click();
  await dialog().getByTestId("game-settings").waitFor({ timeout: 10_000 });
}

describe("settings dialog", () => {
  it("opens on the launcher tab from the user menu; the language switches at once and each switch writes its key", async () => {
    await open();
    await page.getByTestId("user-menu").click();
    await page.getByRole("menuitem", { name: "Settings" }).click();
    await dialog().waitFor({ timeout: 10_000 });
    expect(await dialog().getByTestId("settings-tab-launcher").getAttribute("aria-selected")).toBe("true");
    await poll(() => dialog().getByTestId("launcher-version").textContent()).toBe("V1.0.128");
    expect(await dialog().getByRole("tab").allTextContents()).toEqual(["Orvalinde Launcher", "OLOrvalinde Live", "OTOrvalinde Test Realm"]);
    await screenshot(page, "settings-launcher");

    let release = () => {};
    stand.settingsHold = new Promise<void>((resolve) => (release = resolve));
    await choose("launcher-language", "Português");
    await poll(() => dialog().getByRole("heading", { level: 2 }).textContent()).toBe("Configurações");
    expect(stand.settings.launcherLanguage).toBe("en");
    release();
    stand.settingsHold = null;
    await poll(() => stand.settings.launcherLanguage).toBe("pt");
    expect(stand.callsOf("set_settings").at(-1)?.args?.partial).toEqual({ launcherLanguage: "pt", hasCompletedFirstLaunch: true });

    // A missing autoLogin reads as on, as the game launch counts it.
    const [autoLogin, acceleration] = [dialog().getByRole("switch").nth(0), dialog().getByRole("switch").nth(1)];
    expect(await autoLogin.getAttribute("aria-checked")).toBe("true");
    await autoLogin.click();
    await acceleration.click();
    await poll(() => stand.callsOf("set_settings").slice(-2).map((c) => c.args?.partial)).toEqual([
      { autoLogin: false },
      { enableHardwareAcceleration: false },
    ]);
  });

  it("fills an empty settings file once, writes display choices, and repairs with the defaults", async () => {
    webApi.state.accountCacheFault = true;
    await open();
    await openProductSettings();
    expect(await dialog().getByTestId("settings-tab-a1").getAttribute("aria-selected")).toBe("true");
    await poll(() => writes("PATCH").length).toBe(1);
    expect(writes("PATCH")[0]).toEqual({
      values: {
        [`${S}ResolutionSizeX`]: "2560",
        [`${S}ResolutionSizeY`]: "1440",
        [`${S}LastUserConfirmedResolutionSizeX`]: "2560",
        [`${S}LastUserConfirmedResolutionSizeY`]: "1440",
        [`${S}FrameRateLimit`]: "144.000000",
      },
    });
    await poll(() => dialog().getByTestId("display-mode").textContent()).toBe("Borderless Windowed");
    await poll(() => dialog().getByTestId("resolution").textContent()).toBe("2560x1440");
    await poll(() => dialog().getByTestId("frame-rate-limit").textContent()).toBe("144 FPS");
    await settled();
    expect(writes("PATCH")).toHaveLength(1);
    expect(await dialog().getByTestId("developer-safeguards").count()).toBe(0);
    await screenshot(page, "settings-product");

    await choose("display-mode", "Windowed");
    await poll(() => writes("PATCH").length).toBe(2);
    expect(writes("PATCH")[1]).toEqual({ values: { [`${S}FullscreenMode`]: "2", [`${S}LastConfirmedFullscreenMode`]: "2", [`${S}PreferredFullscreenMode`]: "2" } });
    await choose("resolution", "1920x1080");
    await poll(() => writes("PATCH").length).toBe(3);
    expect(writes("PATCH")[2]).toEqual({
      values: {
        [`${S}ResolutionSizeX`]: "1920",
        [`${S}LastUserConfirmedResolutionSizeX`]: "1920",
        [`${S}ResolutionSizeY`]: "1080",
        [`${S}LastUserConfirmedResolutionSizeY`]: "1080",
      },
    });
    await choose("frame-rate-limit", "Unlimited");
    await poll(() => writes("PATCH").length).toBe(4);
    expect(writes("PATCH")[3]).toEqual({ values: { [`${S}FrameRateLimit`]: "0.000000" } });

    await dialog().getByRole("button", { name: "Open Config" }).click();
    await poll(() => stand.callsOf("open_client_new_config_path").map((c) => c.args)).toEqual([
      { installRoot: "C:\\Games\\Orvalinde", productProfile: "Live" },
    ]);

    await dialog().getByRole("button", { name: "Repair" }).click();
    await poll(() => agent.requestsTo("PUT", "/v1/patch/a1").length).toBe(1);
    expect(agent.requestsTo("PUT", "/v1/patch/a1")[0].json).toEqual({ repair: true });
    expect(writes("PUT")).toEqual([
      {
        values: {
          [`${S}FullscreenMode`]: "1",
          [`${S}FrameRateLimit`]: "60.000000",
          [`${S}ResolutionSizeX`]: "2560",
          [`${S}ResolutionSizeY`]: "1440",
          [`${S}LastUserConfirmedResolutionSizeX`]: "2560",
          [`${S}LastUserConfirmedResolutionSizeY`]: "1440",
        },
      },
    ]);
    expect(agent.cacheClears).toEqual(["a1"]);
    expect(webApi.requestsTo("/api/v3/user/clear-account-data-cache").map((r) => r.method)).toEqual(["POST"]);
    await poll(toastText).toContain("Repair started");
    await poll(() => dialog().count()).toBe(0);
  });

  it("moves the install path, relinking or installing, and refuses another product's folder", async () => {
    const picks: string[] = [];
    await open({
      answers: {
        pick_path: () => picks.shift() ?? null,
        ...folderCommands({
          "D:\\Elsewhere": { marker: JSON.stringify({ product_id: "someone-else" }) },
          "D:\\Found": { files: ["Game/Game.exe"] },
          "D:\\Marked": {
            marker: JSON.stringify({ product_id: "a1", modules: [{ module_id: "core" }, { module_id: "fr" }, { module_id: "tux" }] }),
          },
          "D:\\Full": { code: "fallback_non_empty_without_markers" },
          "D:\\Windows": { code: "protected_directory_not_allowed" },
        }),
      },
    });
    await openProductSettings();
    const change = async (folder: string) => {
      picks.push(folder);
      await dialog().getByRole("button", { name: "Change Install Path" }).click();
      await page.getByRole("alertdialog").getByRole("button", { name: "Continue" }).click();
    };
    const confirmation = () => page.getByTestId("install-path-confirmation");
    const installs = () => agent.requestsTo("POST", "/v1/install").map((r) => r.json);

    await change("D:\\Elsewhere");
    await poll(toastText).toContain("This folder contains a different product installation.");
    await change("D:\\Full");
    await poll(toastText).toContain("Selected folder and fallback folder are both non-empty.");
    await change("D:\\Windows");
    await poll(toastText).toContain("Move it to a dedicated games folder");
    expect(await confirmation().count()).toBe(0);

    await change("D:\\Empty");
    await confirmation().getByText("Install Folder Not Recognized").waitFor({ timeout: 10_000 });
    expect(await confirmation().locator("[data-module-id=tux]").count()).toBe(0);
    await confirmation().getByRole("button", { name: "Install Here" }).click();
    await poll(installs).toEqual([
      { product_id: "a1", install_root: "D:\\Empty", module_ids: ["core", "hd", "de"], allow_relink: true },
    ]);
    await poll(toastText).toContain("Install path updated to D:\\Empty.");

    await change("D:\\Marked");
    await confirmation().getByText("Confirm Install Path Change").waitFor({ timeout: 10_000 });
    await confirmation().getByRole("button", { name: "Apply Path" }).click();
    await poll(() => installs().length).toBe(2);
    expect(installs()[1]).toMatchObject({ install_root: "D:\\Marked", module_ids: ["core", "fr"], allow_relink: true });

    await change("D:\\Found");
    await confirmation().getByText("Confirm Install Path Change").waitFor({ timeout: 10_000 });
    await confirmation().getByRole("button", { name: "Cancel" }).click();
    await settled();
    expect(installs()).toHaveLength(2);
  });

  it("edits a test product's deletion exceptions for a super user", async () => {
    webApi.state.user = { username: "dev", email: "dev@orvalinde.example", permissions: [], roles: [{ name: "super" }] };
    const picks: string[] = [];
    await open({ selected: "t1", answers: { pick_path: () => picks.shift() ?? null } });
    await openProductSettings();
    const group = dialog().getByTestId("developer-safeguards");
    await group.waitFor({ timeout: 10_000 });
    const field = group.getByPlaceholder("ProjectBundle/Content/Custom/**");
    const exceptions = () => writes("PATCH", "t1").filter((body) => (body as { deletion_exceptions?: unknown }).deletion_exceptions);

    await field.fill("  Saved\\Mods//Custom\\ ");
    await group.getByRole("button", { name: "Add" }).click();
    await poll(exceptions).toEqual([{ values: {}, deletion_exceptions: ["Saved/Mods/Custom"] }]);
    await poll(toastText).toContain("Delete exceptions updated");
    await group.getByText("Saved/Mods/Custom").waitFor();
    await field.fill("saved/mods/CUSTOM");
    await group.getByRole("button", { name: "Add" }).click();
    await settled();
    expect(exceptions()).toHaveLength(1);
    expect(await field.inputValue()).toBe("");

    picks.push("D:\\Test Realm");
    await group.getByRole("button", { name: "Pick Folder" }).click();
    await poll(toastText).toContain("Selected path must be inside the game installation directory.");
    picks.push("D:\\Test Realm\\Config\\local.ini");
    await group.getByRole("button", { name: "Pick File" }).click();
    await poll(() => exceptions().length).toBe(2);
    expect(exceptions()[1]).toEqual({ values: {}, deletion_exceptions: ["Saved/Mods/Custom", "Config/local.ini"] });

    await field.fill("../x");
    await group.getByRole("button", { name: "Add" }).click();
    await poll(toastText).toContain("deletion exception pattern contains traversal segment: ../x");
    expect(await page.getByTestId("toast").last().textContent()).toContain("Failed to update delete exceptions");

    await group.getByTestId("exception-row").filter({ hasText: "Saved/Mods/Custom" }).getByRole("button", { name: "Remove" }).click();
    await poll(() => exceptions().at(-1)).toEqual({ values: {}, deletion_exceptions: ["Config/local.ini"] });
  });
});

describe("components dialog", () => {
  it("saves a changed selection, then starts the update; a search without match shows nothing", async () => {
    await open();
    await openProductSettings();
    await poll(() => dialog().getByTestId("game-text-language").textContent()).toBe("Deutsch");
    await dialog().getByRole("button", { name: "Change", exact: true }).click();
    const components = page.getByTestId("components-dialog");
    await components.waitFor({ timeout: 10_000 });
    expect(await dialog().count()).toBe(0);
    expect(await components.getByRole("heading").first().textContent()).toBe("Components - Orvalinde Live");
    const save = components.getByRole("button", { name: "Save Changes" });
    expect(await save.isDisabled()).toBe(true);
    expect(await components.locator("[data-module-id=tux]").count()).toBe(0);
    expect(await components.locator("[data-module-id=bg]").count()).toBe(0);

    const directx = components.locator("[data-module-id=dx]").getByRole("checkbox");
    await directx.check();
    expect(await save.isDisabled()).toBe(false);
    await directx.uncheck();
    expect(await save.isDisabled()).toBe(true);

    await components.getByPlaceholder("Search components...").fill("zzz");
    await components.getByText("No components available").waitFor();
    await components.getByPlaceholder("Search components...").fill("direct");
    await components.locator("[data-module-id=dx]").getByRole("checkbox").check();
    await save.click();
    await poll(() => agent.requestsTo("PUT", "/v1/patch/a1").length).toBe(1);
    const replaced = agent.requestsTo("POST", "/v1/modules/replace");
    expect(replaced.map((r) => r.json)).toEqual([{ product_id: "a1", module_ids: expect.any(Array) }]);
    expect([...(replaced[0].json as { module_ids: string[] }).module_ids].sort()).toEqual(["core", "de", "dx", "hd"]);
    expect(agent.requests.indexOf(replaced[0])).toBeLessThan(agent.requests.indexOf(agent.requestsTo("PUT", "/v1/patch/a1")[0]));
    await poll(() => components.count()).toBe(0);
  });
});

describe("quick actions", () => {
  const menu = async () => {
    await page.getByRole("button", { name: "More actions" }).click();
    await page.getByRole("menu").waitFor();
  };

  it("repairs and clears the cache after asking; the auto-login item keeps the menu open", async () => {
    const accountClears = () => webApi.requestsTo("/api/v3/user/clear-account-data-cache").length;
    const before = accountClears();
    await open();
    await menu();
    await page.getByRole("menuitem", { name: "Repair" }).click();
    const confirmation = page.getByTestId("maintenance-confirmation");
    await confirmation.getByText("Repair this product?").waitFor({ timeout: 10_000 });
    await confirmation.getByRole("button", { name: "Repair" }).click();
    await poll(() => agent.requestsTo("PUT", "/v1/patch/a1").map((r) => r.json)).toEqual([{ repair: true }]);
    expect(writes("PUT")).toHaveLength(1);
    expect(agent.cacheClears).toEqual(["a1"]);
    await poll(toastText).toContain("Repair started");
    await poll(() => confirmation.count()).toBe(0);

    agent.setState("a1", { state: "up_to_date", game_ready: true });
    await menu();
    await page.getByRole("menuitem", { name: "Clear Cache" }).click();
    await confirmation.getByText("Clear cache?").waitFor({ timeout: 10_000 });
    await confirmation.getByRole("button", { name: "Clear Cache" }).click();
    await poll(toastText).toContain("Cache has been cleared");
    expect(agent.cacheClears).toEqual(["a1", "a1"]);
    await poll(() => accountClears() - before).toBe(2);

    await menu();
    await page.getByRole("menuitem", { name: "Disable Auto-Login" }).click();
    await page.getByRole("menuitem", { name: "Enable Auto-Login" }).waitFor({ timeout: 10_000 });
    expect(stand.callsOf("set_settings").map((c) => c.args?.partial)).toContainEqual({ autoLogin: false });
    expect(await page.getByRole("menu").count()).toBe(1);
  });

  it("asks a super user for deletion exceptions before updating a test product, then launches when ready", async () => {
    webApi.state.user = { username: "dev", email: "dev@orvalinde.example", permissions: [], roles: [{ name: "super" }] };
    await open({ selected: "t1" });
    const button = page.getByTestId("action-button");
    await poll(() => page.getByTestId("button-title").textContent()).toBe("Update");
    await button.click();
    const setup = page.getByTestId("deletion-setup");
    await setup.getByText("Configure Delete Exceptions").waitFor({ timeout: 10_000 });
    expect(agent.requestsTo("PUT", "/v1/patch/t1")).toHaveLength(0);
    await setup.getByPlaceholder("ProjectBundle/Content/Custom/**").fill("Saved\\Keep\\");
    await setup.getByRole("button", { name: "Add" }).click();
    await setup.getByText("Saved/Keep").waitFor({ timeout: 10_000 });
    await setup.getByRole("button", { name: "Continue Update" }).click();
    await poll(() => agent.requestsTo("PUT", "/v1/patch/t1").length).toBe(1);
    await poll(() => setup.count()).toBe(0);

    agent.setState("t1", { state: "up_to_date", game_ready: true, game_running: false });
    await poll(() => agent.requestsTo("POST", "/v1/launch/t1").length).toBe(1);

    agent.setState("t1", { state: "out_of_date" });
    await poll(() => page.getByTestId("button-title").textContent()).toBe("Update");
    await button.click();
    await poll(() => agent.requestsTo("PUT", "/v1/patch/t1").length).toBe(2);
    expect(await setup.count()).toBe(0);
  });
});
