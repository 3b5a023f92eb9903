import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useSWRConfig } from "swr";
import { pageServices, signalReadyOnce } from "../page-services";
import { ErrorScreen } from "../screens/ErrorScreen";
import { PageBackground } from "../screens/PageBackground";
import { desktopAPI } from "../shell/desktop";
import type { DesktopAPI } from "../shell/desktop-api";
import { handOverRegistryToken } from "../web-api/handover";
import { useUser } from "../web-api/use-user";
import { failureCode, type FailureCode } from "./failure-code";
import { HandoverSchedule } from "./handover-schedule";
import { revalidateAllProducts } from "./queries";

type ConnectionState = { status: "loading" } | { status: "ready" } | { status: "error"; code: FailureCode };

export interface AgentConnectionValue {
  state: ConnectionState;
  retrying: boolean;
  retry(): void;
  // The hand-over after a sign-in; runs only once the agent's address is known.
  handOver(): Promise<boolean>;
}

const Context = createContext<AgentConnectionValue | null>(null);

export function useAgentConnection(): AgentConnectionValue {
  const value = useContext(Context);
  if (!value) throw new Error("useAgentConnection outside AgentConnectionProvider");
  return value;
}

type StatusEvent = { status?: string; apiBaseUrl?: string; errorCode?: string };

// Finds the agent (asking the launcher, which starts it), keeps its address
// and run token current, runs the registry-token hand-over, and shows the
// loading frame or the failure screen until the agent is reachable.
export function AgentConnectionProvider({ children }: { children: ReactNode }) {
  const { t } = useTranslation();
  const { mutate } = useSWRConfig();
  const [state, setState] = useState<ConnectionState>({ status: "loading" });
  const [retrying, setRetrying] = useState(false);
  const services = pageServices();

  const reloadProducts = useCallback(() => revalidateAllProducts(mutate), [mutate]);

  const schedule = useMemo(
    () =>
      new HandoverSchedule({
        handOver: () =>
          handOverRegistryToken({
            session: services.session,
            webApi: services.webApi,
            authenticateAgent: (token) => services.agent.authenticateAgent(token),
            confirmMigrationAuthentication: (status) =>
              desktopAPI()?.confirmMigrationAuthentication(status) ?? Promise.resolve(null),
          }),
        reloadProducts,
        hasBaseUrl: () => services.agent.baseUrl !== "",
        signedOutExplicitly: () => services.session.signedOutExplicitly(),
        confirmSignedOut: () => desktopAPI()?.confirmMigrationAuthentication("signed_out") ?? Promise.resolve(null),
      }),
    [services, reloadProducts],
  );
  useEffect(() => () => schedule.dispose(), [schedule]);

  // A new address: fetch the run token for it, rebuild the client, hand over.
  const adopt = useCallback(
    async (api: DesktopAPI, baseUrl: string, reload: boolean) => {
      const token = await api.getServicesApiToken();
      services.agent.set({ baseUrl, token });
      await schedule.run(reload);
      setState({ status: "ready" });
    },
    [services, schedule],
  );

  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    const api = desktopAPI();
    if (!api) {
      setState({ status: "error", code: "unknown" });
      return;
    }
    (async () => {
      try {
        await adopt(api, await api.getServicesApiUrl(), false);
      } catch (error) {
        console.error("[duskline] agent unavailable:", error instanceof Error ? error.message : String(error));
        setState({ status: "error", code: failureCode(error) });
        // The failure screen must not wait behind the splash.
        signalReadyOnce("error");
      }
    })();
  }, [adopt]);

  useEffect(() => {
    const api = desktopAPI();
    if (!api) return;
    return api.onServicesStatus((payload) => {
      const event = (payload ?? {}) as StatusEvent;
      if (event.status === "up" && event.apiBaseUrl) {
        adopt(api, event.apiBaseUrl, true).catch((error: unknown) => {
          setState({ status: "error", code: failureCode(error) });
        });
      } else if (event.status === "error") {
        schedule.servicesFailed();
        setState({ status: "error", code: failureCode(event.errorCode ?? "") });
      }
    });
  }, [adopt, schedule]);

  useEffect(() => {
    const wake = () => schedule.wake();
    const visible = () => document.visibilityState === "visible" && schedule.wake();
    window.addEventListener("focus", wake);
    window.addEventListener("online", wake);
    document.addEventListener("visibilitychange", visible);
    return () => {
      window.removeEventListener("focus", wake);
      window.removeEventListener("online", wake);
      document.removeEventListener("visibilitychange", visible);
    };
  }, [schedule]);

  const ready = state.status === "ready";
  const user = useUser(ready);
  useEffect(() => {
    if (!ready || user.isLoading) return;
    if (user.data === null) schedule.userMissing();
    else if (user.data !== undefined) schedule.userSeen(user.error !== undefined);
  }, [ready, user.data, user.error, user.isLoading, schedule]);

  const retry = useCallback(() => {
    const api = desktopAPI();
    if (!api || retrying) return;
    setRetrying(true);
    (async () => {
      try {
        await adopt(api, await api.restartServices(), true);
      } catch (error) {
        setState({ status: "error", code: failureCode(error) });
      } finally {
        setRetrying(false);
      }
    })();
  }, [adopt, retrying]);

  const handOver = useCallback(
    () => (services.agent.baseUrl ? schedule.run(false) : Promise.resolve(false)),
    [services, schedule],
  );

  const value = useMemo(() => ({ state, retrying, retry, handOver }), [state, retrying, retry, handOver]);

  let content: ReactNode;
  if (state.status === "ready") {
    content = children;
  } else if (state.status === "error") {
    const code = state.code;
    content = (
      <ErrorScreen
        title={t(`loading.failed.${code}.title`)}
        description={t(`loading.failed.${code}.description`)}
        onRetry={retry}
        retrying={retrying}
        showAutoReconnect={code !== "elevation_declined" && code !== "elevation_failed"}
      />
    );
  } else {
    content = (
      <PageBackground hasBackground={false}>
        <div data-testid="agent-loading" />
      </PageBackground>
    );
  }
  return <Context.Provider value={value}>{content}</Context.Provider>;
}
