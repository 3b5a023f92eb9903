// The page's long-lived parts, one each: the session in local storage, the
// refresh gate, the web API client and the agent connection.
import type { KyInstance } from "ky";
import { AgentConnection } from "./agent/client";
import { ProductStateStreams } from "./agent/product-state-stream";
import { ToastStore } from "./toasts/toast-store";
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
  streams: ProductStateStreams;
  toasts: ToastStore;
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
  const agent = new AgentConnection();
  const streams = new ProductStateStreams(() => ({
    baseUrl: () => agent.baseUrl,
    token: () => agent.socketProtocol,
    snapshot: (productId) => agent.getProductState(productId),
    createSocket: (url, protocols) => new WebSocket(url, protocols),
    window: win,
    document: win.document,
    now: () => Date.now(),
  }));
  return {
    session,
    gate,
    webApi,
    agent,
    streams,
    toasts: new ToastStore(),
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
// signal; later ones are not sent. A shown page waits two frames so the
// screen is drawn; a hidden one signals at once, as a hidden page gets no
// frames and the main window stays hidden until this very signal.
export function signalReadyOnce(status: "ready" | "error"): void {
  const services = pageServices();
  if (services.readySignalled) return;
  services.readySignalled = true;
  const send = () => {
    desktopAPI()
      ?.signalReady(status)
      .catch((failure: unknown) => console.error("[startup] signal_ready failed:", failure));
  };
  if (document.visibilityState === "hidden") {
    send();
    return;
  }
  requestAnimationFrame(() => requestAnimationFrame(send));
}
