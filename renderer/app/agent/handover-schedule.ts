// When the registry-token hand-over runs: once per new agent address, again
// 24 hours after a success (1 hour after a failure that follows one), when
// the page wakes up and the last success is a day old, and when a user
// record appears that no successful run has served yet.
export const DAY_MS = 86_400_000;
export const HOUR_MS = 3_600_000;

export interface ScheduleDeps {
  handOver(): Promise<boolean>;
  reloadProducts(): Promise<unknown>;
  hasBaseUrl(): boolean;
  signedOutExplicitly(): boolean;
  confirmSignedOut(): Promise<unknown>;
  now?: () => number;
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (timer: unknown) => void;
}

export class HandoverSchedule {
  private lastSuccess: number | null = null;
  private lastRunFailed = false;
  private completedSuccess = false;
  private heldBack = false;
  private timer: unknown = null;
  private readonly now: () => number;
  private readonly setTimer: (run: () => void, ms: number) => unknown;
  private readonly clearTimer: (timer: unknown) => void;

  constructor(private readonly deps: ScheduleDeps) {
    this.now = deps.now ?? Date.now;
    this.setTimer = deps.setTimer ?? ((run, ms) => setTimeout(run, ms));
    this.clearTimer = deps.clearTimer ?? ((timer) => clearTimeout(timer as ReturnType<typeof setTimeout>));
  }

  async run(reload: boolean): Promise<boolean> {
    this.cancel();
    const ok = await this.deps.handOver();
    this.lastRunFailed = !ok;
    if (ok) {
      this.completedSuccess = true;
      this.lastSuccess = this.now();
      if (reload) {
        try {
          await this.deps.reloadProducts();
        } catch (error) {
          console.error("[duskline] Product cache refresh failed:", error);
        }
      }
      this.schedule(DAY_MS);
    } else if (this.lastSuccess !== null) {
      this.schedule(HOUR_MS);
    }
    return ok;
  }

  // Focus, online, visible.
  wake(): void {
    if (!this.deps.hasBaseUrl() || this.lastSuccess === null) return;
    if (this.now() - this.lastSuccess >= DAY_MS) void this.run(false);
  }

  servicesFailed(): void {
    this.reset();
  }

  userMissing(): void {
    this.reset();
    if (this.deps.signedOutExplicitly()) {
      this.deps.confirmSignedOut().catch((error: unknown) => {
        console.error("Failed to confirm signed-out migration state.", error);
      });
    }
  }

  // A record with a load error only marks the run as held back.
  userSeen(loadFailed: boolean): void {
    if (loadFailed) {
      this.heldBack = true;
      return;
    }
    if (!this.completedSuccess || this.lastRunFailed || this.heldBack) {
      this.heldBack = false;
      void this.run(true);
    }
  }

  dispose(): void {
    this.cancel();
  }

  private reset(): void {
    this.lastSuccess = null;
    this.completedSuccess = false;
    this.cancel();
  }

  private schedule(ms: number): void {
    this.cancel();
    this.timer = this.setTimer(() => {
      this.timer = null;
      void this.run(false);
    }, ms);
  }

  private cancel(): void {
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = null;
  }
}
