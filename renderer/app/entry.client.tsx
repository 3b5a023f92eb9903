// The interface's start-up: the desktop bootstrap first; when it fails, the
// start-up failure screen and nothing else; otherwise error reporting, the
// view-transition filter and the router.
import { StrictMode, startTransition } from "react";
import { createRoot, hydrateRoot } from "react-dom/client";
import { I18nextProvider } from "react-i18next";
import { HydratedRouter } from "react-router/dom";
import { ERROR_REPORTING_DSN, ROUTED_HOSTS } from "./config";
import { applyLauncherLanguage } from "./i18n/launcher-language";
import { translator } from "./i18n/runtime";
import { pageServices } from "./page-services";
import { initErrorReporting, reactErrorHandlers } from "./reporting/error-reporting";
import { installViewTransitionFilter } from "./reporting/view-transitions";
import { BootstrapError } from "./screens/BootstrapError";
import { completeLegacyMigration, runDesktopBootstrap } from "./shell/bootstrap";
import { desktopAPI } from "./shell/desktop";
import { routeEntryPath } from "./shell/entry-path";

function showBootstrapError() {
  const element = document.getElementById("root");
  if (!element) return;
  const signInAgain = async () => {
    pageServices().session.signOut();
    await completeLegacyMigration(window);
    window.location.reload();
  };
  createRoot(element).render(
    <I18nextProvider i18n={translator}>
      <BootstrapError onRetry={() => window.location.reload()} onSignInAgain={signInAgain} />
    </I18nextProvider>,
  );
}

async function start() {
  try {
    await runDesktopBootstrap(window, pageServices().session, ROUTED_HOSTS);
  } catch (error) {
    console.error("[startup] desktop bootstrap failed:", error instanceof Error ? error.message : String(error));
    await desktopAPI()
      ?.signalReady("error")
      .catch(() => {});
    showBootstrapError();
    return;
  }
  const api = desktopAPI();
  // The first screen comes up in the player's language, not in English first.
  if (api) await applyLauncherLanguage(translator, api, navigator.language);
  initErrorReporting(ERROR_REPORTING_DSN);
  installViewTransitionFilter(window);
  routeEntryPath(window);
  startTransition(() => {
    hydrateRoot(
      document,
      <StrictMode>
        <HydratedRouter />
      </StrictMode>,
      reactErrorHandlers,
    );
  });
}

void start();
