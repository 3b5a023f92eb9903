// The desktop part of the start-up: inside the launcher, and only once per
// page load, route the page's own requests through the launcher, define
// window.desktopAPI and take over the previous launcher's sign-in.
import type { Session } from "../web-api/session";
import { createDesktopAPI, invoke, type DesktopAPI } from "./desktop-api";
import { importLegacySignIn } from "./legacy-import";
import { detectPlatform } from "./platform";
import { routedFetch, type RoutedHosts } from "./request-routing";
import { shellOf } from "./shell";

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
    Object.defineProperty(win, "desktopAPI", {
      value: createDesktopAPI(shell, detectPlatform(win.navigator.platform ?? "", win.navigator.userAgent ?? "")),
      writable: false,
      configurable: false,
    });
    try {
      await importLegacySignIn(shell, session);
    } catch (error) {
      await invoke(shell, "migration_failed");
      throw error;
    }
  };
  Object.defineProperty(page, "__orvalindeBootstrap", { value: run(), writable: false, configurable: false });
  return page.__orvalindeBootstrap!;
}
