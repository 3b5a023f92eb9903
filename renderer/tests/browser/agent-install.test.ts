// Journeys against the built agent (build/bin/duskline) with the product
// registry double (set up by ./agent): the install dialog lands the
// product's marker in the chosen folder, and the product's settings tab
// writes the game's real settings file.
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { attachLauncher, startWebApiDouble, type WebApiDouble } from "../../../testing/web_doubles/index.js";
import { startRealAgent, type RealAgent } from "./agent";
import { launchChromium, startAssetServer, type AssetServer } from "./support";

const TOKEN = "e2e-run-token-4c1d";
const PRODUCT = "a0000000-0000-4000-8000-0000000000e2";
const BASE = "a1000000-0000-4000-8000-0000000000e2";
const HD = "a2000000-0000-4000-8000-0000000000e2";

const product = (id: string, name: string, slug: string) => ({
  summary: { id, slug, name, description: "D", sort_order: 0, product_profile: "Test" },
  info: { id, slug, name, description: "D", product_profile: "Test", working_directory: "Game", entry_point: "Game.exe" },
});
const { summary, info } = product(PRODUCT, "Orvalinde Live", "orvalinde");
const modules = [
  { module_id: BASE, module_slug: "base", name: "Base Game", description: "d", required: true, module_type: "Official", sort_order: 1, download_size_compressed: 1024 },
  { module_id: HD, module_slug: "orvalinde-hd-patch", name: "HD Textures", description: "d", required: false, module_type: "Official", sort_order: 2, download_size_compressed: 2048 },
];
const catalogue = {
  products: [
    {
      id: PRODUCT,
      summary,
      detail: { product: info, modules, module_groups: [], config_defaults: [{ key: "/Script/Engine.GameUserSettings/FullscreenMode", value: "1" }] },
      manifest_state: { product_id: PRODUCT, modules: modules.map(({ module_id, module_slug }) => ({ module_id, module_slug })) },
    },
  ],
};

let agent: RealAgent;
let dir: string;
let browser: Browser;
let server: AssetServer;
let webApi: WebApiDouble;
let context: BrowserContext;
let page: Page;
let agentUrl = "";

beforeAll(async () => {
  agent = await startRealAgent({ token: TOKEN, catalogue, prefix: "agent-install-" });
  dir = agent.dir;
  agentUrl = agent.url;
  [server, webApi] = await Promise.all([startAssetServer(), startWebApiDouble()]);
  webApi.accept("access-e2e");
  webApi.state.user = { username: "dev", email: "dev@orvalinde.example", permissions: [], roles: [{ name: "super" }] };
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

describe("against the built agent", () => {
  it("installs a new product into the chosen folder: the agent writes its marker there", async () => {
    const root = join(dir, "games", "orvalinde");
    mkdirSync(root, { recursive: true });
    context = await browser.newContext({ viewport: { width: 1280, height: 720 }, locale: "en-US" });
    page = await context.newPage();
    const stand = await attachLauncher(page, {
      agentUrl: () => agentUrl,
      agentToken: () => TOKEN,
      answers: { get_default_install_directory: () => root },
      settings: { hasCompletedFirstLaunch: true, launcherLanguage: "en", selectedProductId: PRODUCT, selectedProductSlug: "orvalinde" },
      hosts: { [webApi.host]: { port: webApi.port, ca: webApi.ca } },
    });
    await page.addInitScript(() => {
      if (sessionStorage.getItem("seeded")) return;
      sessionStorage.setItem("seeded", "1");
      localStorage.setItem("orvalinde.oauth.token", JSON.stringify({ access_token: "access-e2e", refresh_token: "r" }));
      localStorage.setItem("orvalinde.oauth.migration-completed", "1");
      localStorage.setItem("orvalinde.oauth.migration-auth-state", "credentials_required");
    });
    await page.goto(`${server.origin}/`);
    // A test product's dialog does not open by itself: the Install button opens it.
    await poll(() => page.getByTestId("button-title").textContent()).toBe("Install");
    await page.getByTestId("action-button").click();
    const dialog = page.getByTestId("install-dialog");
    await dialog.waitFor({ timeout: 15_000 });
    const forward = page.getByTestId("install-forward");
    await poll(() => page.getByTestId("install-path").getAttribute("title")).toBe(root);
    // The registry's module sizes reach the dialog through the agent's detail.
    expect(await page.getByTestId("figure-required").textContent()).toBe("3.0 KB");
    await poll(() => forward.isEnabled()).toBe(true);
    await forward.click();
    await poll(() => page.locator("[data-step]").getAttribute("data-step")).toBe("content");
    await forward.click();
    await forward.click();
    await poll(() => forward.textContent()).toBe("Install");
    await forward.click();

    const marker = join(root, "Orvalinde.ok");
    await poll(() => existsSync(marker)).toBe(true);
    const written = JSON.parse(readFileSync(marker, "utf8")) as { product_id: string; modules: { module_id: string }[] };
    expect(written.product_id).toBe(PRODUCT);
    expect(written.modules.map((module) => module.module_id).sort()).toEqual([BASE, HD].sort());
    await poll(() => dialog.count()).toBe(0);
    expect(stand.callsOf("get_default_install_directory")).toHaveLength(1);
  });

  // Xvfb offers its one mode without a refresh rate and no mode list, so the
  // display mode is the choice written here; the sizes come from the display.
  it("writes the display settings into the game's settings file; the agent's refusal of a pattern reaches the toast", async () => {
    const ini = join(dir, "local", "Orvalinde", "Saved", "Config", "Windows", "GameUserSettings.ini");
    await page.getByTestId("user-menu").click();
    await page.getByRole("menuitem", { name: "Settings" }).click();
    const settings = page.getByTestId("settings-dialog");
    await settings.getByTestId(`settings-tab-${PRODUCT}`).click();
    await settings.getByTestId("game-settings").waitFor({ timeout: 15_000 });
    await settings.getByTestId("display-mode").click();
    await page.getByRole("option", { name: "Windowed", exact: true }).click();
    await poll(() => (existsSync(ini) ? readFileSync(ini, "utf8") : "")).toContain("FullscreenMode=2");
    const text = readFileSync(ini, "utf8");
    expect(text).toContain("[/Script/Engine.GameUserSettings]");
    expect(text).toContain("ResolutionSizeX=1920");
    expect(text).toContain("LastUserConfirmedResolutionSizeY=1080");
    expect(text).toContain("PreferredFullscreenMode=2");

    const group = settings.getByTestId("developer-safeguards");
    await group.getByPlaceholder("ProjectBundle/Content/Custom/**").fill("../x");
    await group.getByRole("button", { name: "Add" }).click();
    await poll(() => page.getByTestId("toast").last().textContent()).toContain(
      "deletion exception pattern contains traversal segment: ../x",
    );
    await group.getByPlaceholder("ProjectBundle/Content/Custom/**").fill("Saved\\Keep");
    await group.getByRole("button", { name: "Add" }).click();
    await group.getByText("Saved/Keep").waitFor({ timeout: 15_000 });
    const marker = JSON.parse(readFileSync(join(dir, "games", "orvalinde", "Orvalinde.ok"), "utf8")) as {
      deletion_exceptions?: string[];
    };
    expect(marker.deletion_exceptions).toEqual(["Saved/Keep"]);
  });
});
