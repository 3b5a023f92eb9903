import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router";
import { useAgentConnection } from "../../agent/AgentConnectionProvider";
import { PRIVACY_URL, TERMS_URL } from "../../config";
import { pageServices } from "../../page-services";
import { PageBackground, type BackgroundVisual } from "../../screens/PageBackground";
import { desktopAPI } from "../../shell/desktop";
import { isValidToken, takeBootstrapError } from "../../web-api/session";
import { useUser } from "../../web-api/use-user";
import { signInFailureKey } from "./sign-in";

type Mode = "login" | "register" | null;

const SIGN_IN_BACKGROUND: BackgroundVisual = { address: "/splash-bg.webp", position: "center center" };

export default function LoginPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const agent = useAgentConnection();
  const { mutate } = useUser();
  const api = desktopAPI();
  const [busy, setBusy] = useState(false);
  const [mode, setMode] = useState<Mode>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [isError, setIsError] = useState(false);
  const [version, setVersion] = useState<string | null>(null);
  // Read once when the page is created.
  const created = useRef<{ denied: string | null; tokenPresent: boolean } | null>(null);
  if (!created.current) {
    const { session, pageSession } = pageServices();
    created.current = { denied: takeBootstrapError(pageSession), tokenPresent: session.readToken() !== null };
  }
  const [denied, setDenied] = useState(created.current.denied);
  const canOpenInApp = api?.platform === "win32" && typeof api.authOpenInApp === "function";

  useEffect(() => {
    if (denied) {
      setMessage(t(`login.oauth.error_${denied}`));
      setIsError(true);
    }
    // Only at creation.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    api
      ?.getVersion()
      .then(setVersion)
      .catch(() => {});
    return api?.onAuthStatus((text) => setMessage(String(text)));
  }, [api]);

  const run = async (flow: "login" | "register") => {
    const command = flow === "login" ? api?.authLogin : api?.authRegister;
    if (!api || !command) {
      setMessage(t("login.oauth.error_bridge"));
      setIsError(true);
      return;
    }
    setBusy(true);
    setDenied(null);
    setMode(flow);
    setIsError(false);
    setMessage(t("login.oauth.status_opening"));
    try {
      const token = await command.call(api);
      if (!isValidToken(token)) throw new Error("error_invalid_token");
      pageServices().session.storeSession(token);
      await agent.handOver();
      await mutate();
      if (flow === "login") navigate("/");
    } catch (error) {
      setMessage(t(signInFailureKey(error)));
      setIsError(true);
    } finally {
      setBusy(false);
      setMode(null);
    }
  };

  const flowButton = (flow: "login" | "register", label: string, primary: boolean) => {
    if (busy && mode === flow && api?.authReopen) {
      return (
        <div className="flex flex-col gap-2" key={flow}>
          <button
            type="button"
            className="rounded bg-white/10 px-4 py-2 hover:bg-white/20"
            onClick={() => api.authReopen().catch(() => {})}
          >
            {t("login.oauth.reopen_button")}
          </button>
          {canOpenInApp && (
            <>
              <button
                type="button"
                className="rounded bg-white/10 px-4 py-2 hover:bg-white/20"
                onClick={() => api.authOpenInApp().catch(() => {})}
              >
                {t("login.oauth.open_in_launcher_button")}
              </button>
              <p className="text-xs text-neutral-400">{t("login.oauth.open_in_launcher_hint")}</p>
            </>
          )}
        </div>
      );
    }
    return (
      <button
        key={flow}
        type="button"
        disabled={busy}
        onClick={() => void run(flow)}
        className={`flex items-center justify-center gap-2 rounded px-4 py-2 font-semibold disabled:opacity-50 ${primary ? "bg-red-600 hover:bg-red-500" : "bg-white/10 hover:bg-white/20"}`}
      >
        {busy && mode === flow ? (
          <span
            className="h-4 w-4 animate-spin rounded-full border-2 border-white/20 border-t-white"
            aria-label={label}
          />
        ) : (
          <>
            {primary && <img src="/splash-logo.png" alt="" className="h-5 w-5" />}
            {label}
          </>
        )}
      </button>
    );
  };

  return (
    <PageBackground background={SIGN_IN_BACKGROUND}>
      <main className="flex min-h-screen flex-col items-center justify-center p-6 font-sans text-neutral-100">
        <div className="flex w-full max-w-[28rem] flex-col gap-4">
          <img src="/splash-logo.png" alt={t("navbar.logo_alt")} className="mx-auto h-24 w-24" />
          <h1 className="text-center text-3xl font-bold">
            {t("login.oauth.title_line1")}
            <br />
            {t("login.oauth.title_line2")}
          </h1>
          <p className="text-center text-neutral-300">{t("login.oauth.description")}</p>
          {flowButton("login", t("login.oauth.login_button"), true)}
          {flowButton("register", t("login.oauth.create_button"), false)}
          <p className="text-center text-xs text-neutral-400">{t("login.oauth.browser_hint")}</p>
          {created.current.tokenPresent && (
            <p className="text-center text-xs text-neutral-400">{t("login.oauth.token_exists")}</p>
          )}
          {message !== null && (
            <p
              role="status"
              data-testid="login-message"
              className={`text-center ${isError ? "font-bold text-red-400" : "text-neutral-200"}`}
            >
              {message}
            </p>
          )}
        </div>
        <footer className="fixed inset-x-0 bottom-0 flex justify-between p-4 text-xs text-neutral-400">
          <span>
            <a href={TERMS_URL} target="_blank" rel="noreferrer">
              {t("login.oauth.terms")}
            </a>
            {" · "}
            <a href={PRIVACY_URL} target="_blank" rel="noreferrer">
              {t("login.oauth.privacy")}
            </a>
          </span>
          {version && <span>v{version}</span>}
        </footer>
      </main>
    </PageBackground>
  );
}
