// The page's long-lived parts, one each: the session in local storage, the
// refresh gate, the web API client and the agent connection.
import type { KyInstance } from "ky";
import { AgentConnection } from "./agent/client";
import { WEB_API_BASE } from "./config";
import { pageRequestLanguage } from "./i18n/runtime";
import { desktopAPI } from "./shell/desktop";
import { createWebApiClient } from "./web-api/client";
import { RefreshGate } from "./web-api/refresh";
import { Session } from "./web-api/session";

export interface PageServices {
  session: Session;
  gate: RefreshGate;
  webApi: KyInstance;
  agent: AgentConnection;
  pageSession: Storage;
  readySignalled: boolean;
}

export function createPageServices(win: Window): PageServices {
  const session = new Session(win.localStorage);
  const gate = new RefreshGate(session, () => desktopAPI());
  const webApi = createWebApiClient({
    baseUrl: WEB_API_BASE,
    session,
    gate,
    language: () => pageRequestLanguage(),
    cookies: () => win.document.cookie,
  });
  return {
    session,
    gate,
    webApi,
    agent: new AgentConnection(),
    pageSession: win.sessionStorage,
    readySignalled: false,
  };
}

let services: PageServices | null = null;

export function pageServices(): PageServices {
  services ??= createPageServices(window);
  return services;
}

// The launcher hands the splash over to the main window on the first
// signal; later ones are not sent. Waits two frames so the screen is drawn.
export function signalReadyOnce(status: "ready" | "error"): void {
  const services = pageServices();
  if (services.readySignalled) return;
  services.readySignalled = true;
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      desktopAPI()
        ?.signalReady(status)
        .catch((failure: unknown) => console.error("[startup] signal_ready failed:", failure));
    }),
  );
}
