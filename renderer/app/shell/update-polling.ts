// Watches for launcher updates every 30 minutes until one is found (or
// updates are disabled), so the update prompt can offer it.
import { invoke, type Unsubscribe } from "./commands";
import type { OrvalindeShell } from "./shell";

export const POLL_INTERVAL_MS = 1_800_000;

type CheckAnswer = { status?: string; version?: string };

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  return String(error);
}

export class UpdatePolling {
  private version: string | null = null;
  private readonly callbacks = new Set<(version: string) => void>();
  private timer: ReturnType<typeof setInterval> | null = null;
  private active = false;

  constructor(private readonly shell: OrvalindeShell) {}

  start(): void {
    if (this.active) return;
    this.active = true;
    void this.check();
    this.timer = setInterval(() => void this.check(), POLL_INTERVAL_MS);
  }

  stop(): void {
    this.active = false;
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  subscribe(callback: (version: string) => void): Unsubscribe {
    this.callbacks.add(callback);
    if (this.version !== null) callback(this.version);
    this.start();
    return () => {
      this.callbacks.delete(callback);
    };
  }

  accept(): void {
    void (async () => {
      await this.log("renderer requested update install");
      try {
        this.version = null;
        await invoke(this.shell, "install_update");
      } catch (error) {
        await this.log(`renderer update install failed: ${messageOf(error)}`);
      }
    })();
  }

  async check(): Promise<void> {
    let answer: CheckAnswer;
    try {
      answer = (await invoke<CheckAnswer>(this.shell, "check_update")) ?? {};
    } catch (error) {
      await this.log(`renderer update check failed: ${messageOf(error)}`);
      return;
    }
    if (answer.status === "disabled") {
      this.stop();
    } else if (answer.status === "not_available") {
      this.version = null;
    } else {
      this.version = String(answer.version ?? "");
      for (const callback of [...this.callbacks]) callback(this.version);
      this.stop();
    }
  }

  private async log(message: string): Promise<void> {
    try {
      await invoke(this.shell, "append_desktop_log", { scope: "updater", message });
    } catch {
      // A lost log line changes nothing.
    }
  }
}
