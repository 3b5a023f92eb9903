// The built agent (build/bin/duskline) for journeys: its folders in a test
// folder, the product registry double serving a catalogue, an Xvfb display,
// and a stand-in process under the launcher's image name that the agent's
// launcher guard accepts. Everything started here is stopped by `stop`.
import { spawn, type ChildProcess } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { buildDir, repoRoot } from "./support";

export interface RealAgent {
  // The test folder: the agent's ProgramData, LOCALAPPDATA and HOME live in it.
  dir: string;
  url: string;
  registryUrl: string;
  // What the registry double saw since the catalogue was loaded.
  registryRequests(): Promise<{ method: string; path: string; headers: Record<string, string> }[]>;
  stop(): Promise<void>;
}

class Processes {
  children: ChildProcess[] = [];
  output = new Map<ChildProcess, string>();

  // Started with exactly `env`; its standard error is kept for failures.
  start(program: string, args: string[], env: NodeJS.ProcessEnv): ChildProcess {
    const child = spawn(program, args, { env, stdio: ["ignore", "ignore", "pipe"] });
    this.output.set(child, "");
    child.stderr?.on("data", (chunk) => this.output.set(child, (this.output.get(child) ?? "") + chunk));
    this.children.push(child);
    return child;
  }

  async waitForFile(path: string, what: string, child: ChildProcess): Promise<string> {
    const deadline = Date.now() + 15_000;
    for (;;) {
      if (existsSync(path)) {
        const text = readFileSync(path, "utf8").trim();
        if (text) return text;
      }
      if (child.exitCode !== null) throw new Error(`${what} exited with ${child.exitCode}: ${this.output.get(child) ?? ""}`);
      if (Date.now() > deadline) throw new Error(`${what} wrote no ${path} within 15 s`);
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
  }

  // Xvfb on a display number it picks itself.
  async display(): Promise<string> {
    const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"], {
      stdio: ["ignore", "ignore", "pipe", "pipe"],
    });
    this.children.push(child);
    const number = await new Promise<string>((resolve, reject) => {
      let text = "";
      const timer = setTimeout(() => reject(new Error("Xvfb named no display within 15 s")), 15_000);
      child.stdio[3]?.on("data", (chunk) => {
        text += chunk;
        if (text.includes("\n")) {
          clearTimeout(timer);
          resolve(text.trim());
        }
      });
      child.once("exit", (code) => reject(new Error(`Xvfb exited with ${code}`)));
    });
    return `:${number}`;
  }

  // Asked to end first (Xvfb then removes its lock and socket), killed when
  // a process does not within 3 s; the last started ends first.
  async stopAll(): Promise<void> {
    for (const child of this.children.reverse()) {
      if (child.exitCode !== null || child.signalCode !== null) continue;
      const exited = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 3_000);
      await exited;
      clearTimeout(timer);
    }
    this.children = [];
  }
}

export async function startRealAgent(options: { token: string; catalogue: unknown; prefix: string }): Promise<RealAgent> {
  const agentProgram = join(buildDir, "bin", "duskline");
  if (!existsSync(agentProgram)) throw new Error(`${agentProgram} is missing; build the C++ tree first`);
  const dir = mkdtempSync(join(tmpdir(), options.prefix));
  const processes = new Processes();
  const stop = async () => {
    await processes.stopAll();
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    const registry = processes.start(
      "python3",
      [join(repoRoot, "testing/registry_double/registry_double.py"), join(dir, "registry.port")],
      { PATH: "/usr/bin:/bin" },
    );
    const registryUrl = `http://127.0.0.1:${await processes.waitForFile(join(dir, "registry.port"), "the registry double", registry)}`;
    const loaded = await fetch(`${registryUrl}/_catalogue`, { method: "POST", body: JSON.stringify(options.catalogue) });
    if (!loaded.ok) throw new Error(`the registry double refused the catalogue: ${loaded.status}`);

    // The agent ends when its launcher is gone; a copy of sleep under the
    // launcher's image name stands for it.
    mkdirSync(join(dir, "launcher"));
    const launcherImage = join(dir, "launcher", "orvalinde launcher");
    copyFileSync("/bin/sleep", launcherImage);
    const launcher = processes.start(launcherImage, ["300"], {});

    const display = await processes.display();
    const agent = processes.start(
      agentProgram,
      ["--launcher-pid", String(launcher.pid), "--url-file", join(dir, "url.json")],
      {
        ProgramData: join(dir, "pd"),
        LOCALAPPDATA: join(dir, "local"),
        HOME: join(dir, "home"),
        PATH: "/usr/bin:/bin",
        DUSKLINE_WORKER_THREADS: "2",
        DUSKLINE_TOKEN: options.token,
        DUSKLINE_REGISTRY_URL: registryUrl,
        DISPLAY: display,
      },
    );
    const url = (JSON.parse(await processes.waitForFile(join(dir, "url.json"), "duskline", agent)) as { api_base_url: string })
      .api_base_url;
    return {
      dir,
      url,
      registryUrl,
      async registryRequests() {
        const answer = await fetch(`${registryUrl}/_requests`);
        if (!answer.ok) throw new Error(`the registry double's request list: ${answer.status}`);
        return (await answer.json()) as { method: string; path: string; headers: Record<string, string> }[];
      },
      stop,
    };
  } catch (error) {
    await stop();
    throw error;
  }
}
