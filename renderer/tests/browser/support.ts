// Shared set-up of the browser journeys: Debian's chromium driven through
// playwright-core (never a downloaded browser) against the launcher's own
// asset server, which answers with the real asset table.
import { spawn, type ChildProcess } from "node:child_process";
import { accessSync, constants, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { delimiter, join, resolve } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";

const here = new URL(".", import.meta.url).pathname;
export const repoRoot = resolve(here, "../../..");
export const buildDir = resolve(process.env.ORV_BUILD_DIR ?? join(repoRoot, "build"));
export const screenshotDir = join(buildDir, "web-screenshots");

function executable(path: string): boolean {
  try {
    accessSync(path, constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

// ORV_CHROMIUM names the browser; otherwise the first chromium on PATH.
export function findChromium(): string {
  const chosen = process.env.ORV_CHROMIUM;
  if (chosen) {
    if (!executable(chosen)) throw new Error(`ORV_CHROMIUM=${chosen} is not an executable`);
    return chosen;
  }
  for (const dir of (process.env.PATH ?? "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = join(dir, name);
      if (dir && executable(candidate)) return candidate;
    }
  }
  throw new Error("no chromium on PATH; install Debian's chromium (scripts/install-deps) or set ORV_CHROMIUM");
}

export async function launchChromium(extraArgs: string[] = []): Promise<Browser> {
  const asRoot = process.getuid?.() === 0;
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    // Chromium refuses to start as root with its sandbox; users are not root.
    chromiumSandbox: !asRoot,
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      ...extraArgs,
    ],
  });
}

export interface AssetServer {
  origin: string;
  stop(): Promise<void>;
}

export async function startAssetServer(): Promise<AssetServer> {
  const program = join(buildDir, "bin", "asset_serve");
  if (!executable(program)) throw new Error(`${program} is missing; build the C++ tree first`);
  const dir = mkdtempSync(join(tmpdir(), "asset-serve-"));
  const portFile = join(dir, "port");
  const child: ChildProcess = spawn(program, ["--port-file", portFile], { stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  child.stderr?.on("data", (chunk) => (stderr += chunk));
  const deadline = Date.now() + 10_000;
  let port = "";
  while (!port) {
    if (child.exitCode !== null) throw new Error(`asset_serve exited with ${child.exitCode}: ${stderr}`);
    if (Date.now() > deadline) throw new Error("asset_serve wrote no port file within 10 s");
    try {
      port = readFileSync(portFile, "utf8").trim();
    } catch {
      await new Promise((r) => setTimeout(r, 20));
    }
  }
  return {
    origin: `http://127.0.0.1:${port}`,
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        await exited;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export interface Violation {
  directive: string;
  blocked: string;
}

// Records the page's policy violations from its first script on.
export async function watchViolations(page: Page): Promise<() => Promise<Violation[]>> {
  await page.addInitScript(() => {
    const list: { directive: string; blocked: string }[] = [];
    (window as unknown as { __violations: typeof list }).__violations = list;
    document.addEventListener("securitypolicyviolation", (event) => {
      list.push({ directive: event.effectiveDirective, blocked: event.blockedURI });
    });
  });
  return () => page.evaluate(() => (window as unknown as { __violations: Violation[] }).__violations ?? []);
}

export async function screenshot(page: Page, name: string): Promise<void> {
  mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: join(screenshotDir, `${name}.png`) });
}
