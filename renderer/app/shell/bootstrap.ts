// The desktop part of the start-up: inside the launcher, and only once per
// page load, route the page's own requests through the launcher, define
// window.desktopAPI and take over the previous launcher's sign-in.
import type { Session } from "../web-api/session";
import { createDesktopAPI, invoke, type DesktopAPI } from "./desktop-api";
import { importLegacySignIn } from "./legacy-import";
import { detectPlatform } from "./platform";
import { routedFetch, type RoutedHosts } from "./request-routing";
import { shellOf } from "./shell";
import { UpdatePolling } from "./update-polling";
import { WindowZoom } from "./zoom";

type BootstrapWindow = Window & { desktopAPI?: DesktopAPI; __orvalindeBootstrap?: Promise<void> };

// Outside the launcher there is nothing to do, and that counts as success.
// A failing import first tells the launcher (a failure of that call takes
// the import's place) and then fails the bootstrap with its error.
export function runDesktopBootstrap(win: Window, session: Session, hosts: RoutedHosts): Promise<void> {
  const page = win as BootstrapWindow;
  const shell = shellOf(win);
  if (!shell) return Promise.resolve();
  if (page.__orvalindeBootstrap) return page.__orvalindeBootstrap;
  const run = async () => {
    const pageFetch = typeof win.fetch === "function" ? win.fetch.bind(win) : undefined;
    win.fetch = routedFetch(shell, pageFetch, hosts, win.location.href);
    const zoom = new WindowZoom(shell);
    const updates = new UpdatePolling(shell);
    const platform = detectPlatform(win.navigator.platform ?? "", win.navigator.userAgent ?? "");
    Object.defineProperty(win, "desktopAPI", {
      value: createDesktopAPI(shell, platform, zoom, updates),
      writable: false,
      configurable: false,
    });
    try {
      await importLegacySignIn(shell, session);
    } catch (error) {
      await invoke(shell, "migration_failed");
      throw error;
    }
    void zoom.initialise();
    updates.start();
  };
  Object.defineProperty(page, "__orvalindeBootstrap", { value: run(), writable: false, configurable: false });
  return page.__orvalindeBootstrap!;
}

// The start-up failure screen's "sign in again" marks the import complete.
export async function completeLegacyMigration(win: Window): Promise<void> {
  const shell = shellOf(win);
  if (shell) await invoke(shell, "complete_legacy_oauth_migration");
}
