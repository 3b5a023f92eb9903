// The dashboard under a steady product-state stream: the agent double sends
// 10 whole state documents a second (WEB_STREAM_SECONDS, default 60) to the
// page in Debian's chromium; reported are the page's main-thread time per
// frame and its heap growth across the run (after a collection at each end).
import { afterAll, beforeAll, expect, it } from "vitest";
import {
  attachLauncher,
  startAgentDouble,
  startWebApiDouble,
  type AgentDouble,
  type WebApiDouble,
} from "../../testing/web_doubles/index.js";
import { launchChromium, startAssetServer, type AssetServer } from "../../renderer/tests/browser/support";
import type { Browser } from "playwright-core";

const TOKEN = "bench-run-token";
const SECONDS = Number(process.env.WEB_STREAM_SECONDS ?? 60);
const RATE = 10;
const GiB = 1024 ** 3;

let browser: Browser;
let server: AssetServer;
let webApi: WebApiDouble;
let agent: AgentDouble;

beforeAll(async () => {
  [server, webApi] = await Promise.all([startAssetServer(), startWebApiDouble()]);
  webApi.accept("bench-access");
  agent = await startAgentDouble({
    token: TOKEN,
    products: [{ id: "a1", slug: "orvalinde", name: "Orvalinde", status: "updating", product_profile: "Live" }],
    details: { a1: { product: { id: "a1", slug: "orvalinde", name: "Orvalinde" }, status: "updating" } },
    states: { a1: { state: "updating" } },
  });
  browser = await launchChromium();
});

afterAll(async () => {
  await Promise.all([browser?.close(), server?.stop(), webApi?.stop(), agent?.stop()]);
});

const frame = (i: number, frames: number) => ({
  state: "updating",
  download: {
    overall_progress: (100 * i) / frames,
    total_bytes_to_download: 5 * GiB,
    total_bytes_downloaded: Math.floor((5 * GiB * i) / frames),
    current_speed_mbps: 80 + (i % 7),
    total_time_remaining_ms: (frames - i) * 100,
  },
});

it(`renders ${RATE} frames a second for ${SECONDS} s`, async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  const page = await context.newPage();
  await attachLauncher(page, {
    agentUrl: () => agent.baseUrl,
    agentToken: () => TOKEN,
    settings: { hasCompletedFirstLaunch: true, launcherLanguage: "en", selectedProductId: "a1" },
    hosts: { [webApi.host]: { port: webApi.port, ca: webApi.ca } },
  });
  await page.addInitScript(() => {
    localStorage.setItem("orvalinde.oauth.token", JSON.stringify({ access_token: "bench-access", refresh_token: "r" }));
    localStorage.setItem("orvalinde.oauth.migration-completed", "1");
  });
  await page.goto(`${server.origin}/`);
  await page.getByTestId("button-percent").waitFor({ timeout: 15_000 });

  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  const metrics = async () => {
    await cdp.send("HeapProfiler.collectGarbage");
    const { metrics: list } = await cdp.send("Performance.getMetrics");
    return Object.fromEntries(list.map((m: { name: string; value: number }) => [m.name, m.value]));
  };
  const before = await metrics();
  const frames = SECONDS * RATE;
  const started = Date.now();
  for (let i = 1; i <= frames; i++) {
    agent.setState("a1", frame(i, frames));
    const due = started + (i * 1000) / RATE;
    await new Promise((resolve) => setTimeout(resolve, Math.max(0, due - Date.now())));
  }
  await expect.poll(() => page.getByTestId("button-percent").textContent(), { timeout: 10_000 }).toBe("100%");
  const after = await metrics();
  const taskMs = (after.TaskDuration - before.TaskDuration) * 1000;
  const scriptMs = (after.ScriptDuration - before.ScriptDuration) * 1000;
  const heapGrowth = after.JSHeapUsedSize - before.JSHeapUsedSize;
  console.log(`web_stream: ${frames} frames in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  console.log(`web_stream: main-thread task time per frame ${(taskMs / frames).toFixed(3)} ms (script ${(scriptMs / frames).toFixed(3)} ms)`);
  console.log(
    `web_stream: heap ${(before.JSHeapUsedSize / 1048576).toFixed(2)} MiB -> ${(after.JSHeapUsedSize / 1048576).toFixed(2)} MiB (growth ${(heapGrowth / 1024).toFixed(1)} KiB)`,
  );
  await context.close();
});
