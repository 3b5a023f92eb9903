import * as Tooltip from "@radix-ui/react-tooltip";
import { createStore, Provider as StoreProvider } from "jotai";
import { useEffect, useState, type ReactNode } from "react";
import { I18nextProvider } from "react-i18next";
import { Links, Meta, Outlet, Scripts, ScrollRestoration } from "react-router";
import { SWRConfig } from "swr";
import "@fontsource/inter/latin-400.css";
import "@fontsource/inter/latin-600.css";
import "./app.css";
import { AgentConnectionProvider } from "./agent/AgentConnectionProvider";
import { translator } from "./i18n/runtime";
import { pageServices } from "./page-services";
import { SessionGate } from "./routes/SessionGate";
import { RealmResourceProvider } from "./shop/RealmResourceProvider";
import { UpdatePrompt } from "./screens/UpdatePrompt";
import { Toaster } from "./toasts/Toaster";
import { desktopAPI } from "./shell/desktop";
import { installZoomKeys } from "./shell/zoom";
import { webApiSwrConfig } from "./web-api/swr-config";

export function Layout({ children }: { children: ReactNode }) {
  return (
    <html lang="en">
      <head>
        <meta charSet="UTF-8" />
        <meta name="viewport" content="width=device-width, initial-scale=1.0" />
        <link rel="icon" href="/favicon.ico" />
        <Meta />
        <Links />
      </head>
      <body className="dark">
        <div id="root">{children}</div>
        <ScrollRestoration />
        <Scripts />
      </body>
    </html>
  );
}

export default function Root() {
  const [store] = useState(() => createStore());
  const [swr] = useState(() => webApiSwrConfig(pageServices().webApi));
  useEffect(() => {
    const api = desktopAPI();
    return api ? installZoomKeys(window, api) : undefined;
  }, []);
  return (
    <I18nextProvider i18n={translator}>
      <StoreProvider store={store}>
        <SWRConfig value={swr}>
          <AgentConnectionProvider>
            <SessionGate>
              <RealmResourceProvider>
                <Tooltip.Provider>
                  <Outlet />
                  <UpdatePrompt />
                  <Toaster />
                </Tooltip.Provider>
              </RealmResourceProvider>
            </SessionGate>
          </AgentConnectionProvider>
        </SWRConfig>
      </StoreProvider>
    </I18nextProvider>
  );
}

export function HydrateFallback() {
  return null;
}
