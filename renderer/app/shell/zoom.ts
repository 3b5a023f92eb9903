// Window zoom in fixed steps: the page's CSS zoom and the window's size
// follow the step; the chosen factor is kept in the launcher settings.
import { invoke } from "./commands";
import type { OrvalindeShell } from "./shell";

export const ZOOM_STEPS = [0.517, 0.668, 0.831, 1, 1.1, 1.258, 1.682, 2.45, 3.33] as const;
export const DEFAULT_STEP = 3;
export const BASE_WIDTH = 1280;
export const BASE_HEIGHT = 720;

export interface Area {
  width: number;
  height: number;
}

export function windowSize(factor: number): Area {
  return { width: Math.ceil(BASE_WIDTH * factor), height: Math.ceil(BASE_HEIGHT * factor) };
}

export function fits(step: number, area: Area | null): boolean {
  if (!area) return true;
  const size = windowSize(ZOOM_STEPS[step]);
  return size.width <= area.width && size.height <= area.height;
}

// The highest of the first four steps that fits, else the first step.
export function fittingFallback(area: Area | null): number {
  if (!area) return DEFAULT_STEP;
  for (let step = DEFAULT_STEP; step >= 0; step--) if (fits(step, area)) return step;
  return 0;
}

export function savedStep(zoomScale: unknown): number {
  if (typeof zoomScale !== "number" || !Number.isFinite(zoomScale)) return DEFAULT_STEP;
  const index = ZOOM_STEPS.indexOf(zoomScale as (typeof ZOOM_STEPS)[number]);
  return index >= 0 ? index : DEFAULT_STEP;
}

export class WindowZoom {
  private step = DEFAULT_STEP;

  constructor(
    private readonly shell: OrvalindeShell,
    private readonly root: () => { style: { setProperty(name: string, value: string): void } } | null = () =>
      typeof document === "undefined" ? null : document.documentElement,
  ) {}

  get factor(): number {
    return ZOOM_STEPS[this.step];
  }

  // Usable area in logical pixels, or null when unknown.
  async usableArea(): Promise<Area | null> {
    try {
      const monitor = await this.shell.window?.currentMonitor();
      if (!monitor?.workArea) return null;
      const scale = monitor.scaleFactor > 0 ? monitor.scaleFactor : 1;
      return { width: monitor.workArea.width / scale, height: monitor.workArea.height / scale };
    } catch {
      return null;
    }
  }

  async initialise(): Promise<void> {
    let step = DEFAULT_STEP;
    try {
      const settings = await invoke<Record<string, unknown>>(this.shell, "get_settings");
      step = savedStep(settings?.zoomScale);
    } catch {
      step = DEFAULT_STEP;
    }
    const area = await this.usableArea();
    if (!fits(step, area)) step = fittingFallback(area);
    this.step = step;
    await this.apply();
  }

  async zoomIn(): Promise<void> {
    const area = await this.usableArea();
    const next = this.step + 1;
    if (next >= ZOOM_STEPS.length || !fits(next, area)) return;
    await this.change(next);
  }

  async zoomOut(): Promise<void> {
    await this.usableArea();
    const next = this.step - 1;
    if (next < 0) return;
    await this.change(next);
  }

  async reset(): Promise<void> {
    await this.change(fittingFallback(await this.usableArea()));
  }

  private async change(step: number): Promise<void> {
    this.step = step;
    await this.apply();
    try {
      await invoke(this.shell, "set_settings", { partial: { zoomScale: this.factor } });
    } catch (error) {
      console.error("[zoom] failed to save the zoom step", error);
    }
  }

  private async apply(): Promise<void> {
    const factor = this.factor;
    this.root()?.style.setProperty("zoom", String(factor));
    const size = windowSize(factor);
    try {
      await this.shell.window?.setSize(size);
      await this.shell.window?.center();
    } catch (error) {
      console.error("[zoom] failed to resize the window", error);
    }
  }
}

// Control (Command on macOS) with "=" or "+", "-", "0", seen in the capture
// phase; only these keys lose their default action.
export function installZoomKeys(
  target: Window,
  api: { zoomIn(): unknown; zoomOut(): unknown; resetZoom(): unknown; platform: string },
) {
  const onKey = (event: KeyboardEvent) => {
    const held = api.platform === "darwin" ? event.metaKey : event.ctrlKey;
    if (!held) return;
    const action =
      event.key === "=" || event.key === "+"
        ? api.zoomIn
        : event.key === "-"
          ? api.zoomOut
          : event.key === "0"
            ? api.resetZoom
            : null;
    if (!action) return;
    event.preventDefault();
    void action.call(api);
  };
  target.addEventListener("keydown", onKey, { capture: true });
  return () => target.removeEventListener("keydown", onKey, { capture: true });
}
