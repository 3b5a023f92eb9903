import { useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useLocation, useNavigate } from "react-router";
import { signalReadyOnce } from "../page-services";
import { ErrorScreen } from "../screens/ErrorScreen";
import { LoadingScreen } from "../screens/LoadingScreen";
import { errorKind } from "../web-api/errors";
import { useUser } from "../web-api/use-user";

// Decides from the user record whether the player is signed in: without a
// user every page but /login leads to /login, with one /login leads to /.
// Tells the launcher once per page load that the interface stands.
export function SessionGate({ children }: { children: ReactNode }) {
  const { t } = useTranslation();
  const { data, error, isLoading, isValidating, mutate } = useUser();
  const navigate = useNavigate();
  const { pathname } = useLocation();
  const [decided, setDecided] = useState(false);
  const settled = data !== undefined || error !== undefined;

  useEffect(() => {
    if (settled && !decided) setDecided(true);
  }, [settled, decided]);

  useEffect(() => {
    if (!decided) return;
    if (!data && pathname !== "/login") navigate("/login", { replace: true });
    else if (data && pathname === "/login") navigate("/", { replace: true });
  }, [decided, data, pathname, navigate]);

  useEffect(() => {
    if (decided || error) signalReadyOnce(decided && !error ? "ready" : "error");
  }, [decided, error]);

  if (error && !data) {
    const offline = errorKind(error) === "offline";
    const texts = offline ? "loading.failed" : "loading.failed.unknown";
    return (
      <ErrorScreen
        title={t(`${texts}.title`)}
        description={t(`${texts}.description`)}
        onRetry={() => void mutate()}
        retrying={isValidating}
      />
    );
  }
  const redirecting = decided && (data ? pathname === "/login" : pathname !== "/login");
  if (!decided || (isLoading && !data) || redirecting) {
    return <LoadingScreen withBackground text={t("loading.title")} />;
  }
  return children;
}
