// Shared set-up of the website pages' journeys: the signed-in interface in
// chromium with the launcher stand-in, an agent double with one product and
// the web API double, each page opened on its own address.
import type { Browser, BrowserContext, Page } from "playwright-core";
import { expect } from "vitest";
import {
  attachLauncher,
  startAgentDouble,
  startWebApiDouble,
  type AgentDouble,
  type StandIn,
  type WebApiDouble,
} from "../../../testing/web_doubles/index.js";
import { launchChromium, startAssetServer, type AssetServer } from "./support";

const RUN_TOKEN = "run-token-web-1";
export const ACCESS_TOKEN = "access-web";

const product = {
  id: "a1",
  slug: "orvalinde",
  name: "Orvalinde Live",
  description: "The realm awaits.",
  status: "up_to_date",
  locked: false,
  product_profile: "Live",
  install_complete: true,
};

export interface Website {
  browser: Browser;
  server: AssetServer;
  webApi: WebApiDouble;
  agent: AgentDouble;
  stop(): Promise<void>;
}

export async function startWebsite(browserArgs: string[] = []): Promise<Website> {
  const [server, webApi, agent, browser] = await Promise.all([
    startAssetServer(),
    startWebApiDouble(),
    startAgentDouble({
      token: RUN_TOKEN,
      products: [product],
      details: { a1: { product, status: "up_to_date", install_root: "C:\\Games\\Orvalinde", modules: [] } },
      states: { a1: { state: "up_to_date", game_ready: true } },
    }),
    launchChromium(browserArgs),
  ]);
  webApi.accept(ACCESS_TOKEN);
  return {
    browser,
    server,
    webApi,
    agent,
    async stop() {
      await Promise.all([browser.close(), server.stop(), webApi.stop(), agent.stop()]);
    },
  };
}

export interface Visit {
  context: BrowserContext;
  page: Page;
  stand: StandIn;
}

// A fresh window, signed in, on `path`.
export async function visit(
  site: Website,
  path: string,
  options: {
    answers?: Record<string, unknown>;
    settings?: Record<string, unknown>;
    storage?: Record<string, string>;
    width?: number;
    ignoreHTTPSErrors?: boolean;
    // Fake timers that the journey moves on with page.clock.
    clock?: boolean;
  } = {},
): Promise<Visit> {
  const context = await site.browser.newContext({
    viewport: { width: options.width ?? 1280, height: 720 },
    locale: "en-US",
    ignoreHTTPSErrors: options.ignoreHTTPSErrors,
  });
  const page = await context.newPage();
  const stand = await attachLauncher(page, {
    agentUrl: () => site.agent.baseUrl,
    agentToken: () => RUN_TOKEN,
    answers: options.answers,
    settings: {
      hasCompletedFirstLaunch: true,
      launcherLanguage: "en",
      selectedProductId: "a1",
      selectedProductSlug: "orvalinde",
      ...options.settings,
    },
    hosts: { [site.webApi.host]: { port: site.webApi.port, ca: site.webApi.ca } },
  });
  await page.addInitScript(
    ([token, storage]) => {
      if (sessionStorage.getItem("seeded")) return;
      sessionStorage.setItem("seeded", "1");
      localStorage.setItem("orvalinde.oauth.token", JSON.stringify({ access_token: token, refresh_token: "refresh-web" }));
      localStorage.setItem("orvalinde.oauth.migration-completed", "1");
      localStorage.setItem("orvalinde.oauth.migration-auth-state", "credentials_required");
      for (const [key, value] of Object.entries(storage)) localStorage.setItem(key, value);
    },
    [ACCESS_TOKEN, options.storage ?? {}] as const,
  );
  if (options.clock) await page.clock.install();
  await page.goto(`${site.server.origin}${path}`);
  await page.getByTestId("navigation-bar").waitFor({ timeout: 15_000 });
  return { context, page, stand };
}

export const poll = <T>(read: () => T | Promise<T>) => expect.poll(read, { timeout: 10_000 });

export const pathOf = (page: Page) => page.evaluate(() => location.pathname + location.search);

// The recorded requests to a web API path as "path?query".
export const asked = (webApi: WebApiDouble, path: string, method = "GET") =>
  webApi.requestsTo(`/api/${path}`, method).map((r) => (r.query ? `${path}?${r.query}` : path));
