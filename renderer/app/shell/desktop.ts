// How pages reach the launcher: window.desktopAPI when the page runs inside
// it, undefined in a plain browser.
import type { DesktopAPI } from "./desktop-api";
import { shellOf } from "./shell";

export function desktopAPI(): DesktopAPI | undefined {
  if (typeof window === "undefined") return undefined;
  return (window as Window & { desktopAPI?: DesktopAPI }).desktopAPI;
}

// The title bar's drag region moves the window through the shell.
export function startWindowDrag(): void {
  if (typeof window === "undefined") return;
  shellOf(window)
    ?.startDragging()
    .catch((error: unknown) => console.error("[desktop] window drag failed:", error));
}

// Outside pages: the launcher's shell when it can, else a new browser window.
export function openOutside(url: string): void {
  const api = desktopAPI();
  if (api?.openExternal) {
    api.openExternal(url).catch((error: unknown) => console.error("[desktop] failed to open", url, error));
    return;
  }
  window.open(url, "_blank", "noopener,noreferrer");
}
