import { LoaderCircle } from "lucide-react";
import { useTranslation } from "react-i18next";
import { errorKind } from "../web-api/errors";
import { useUser } from "../web-api/use-user";

// Live services unreachable while the page still has the user's record.
export function ConnectionStatusToast() {
  const { t } = useTranslation();
  const user = useUser();
  if (user.isLoading || !user.data || user.error === undefined || errorKind(user.error) !== "offline") return null;
  return (
    <div
      role="status"
      aria-live="polite"
      className="pointer-events-none fixed inset-x-6 bottom-6 z-40 rounded-lg border border-white/10 bg-neutral-900/95 p-4 text-neutral-100 shadow-xl sm:left-auto sm:w-[21rem]"
      data-testid="connection-status"
    >
      <div className="mb-1 flex items-center gap-2 text-xs">
        <span className="rounded bg-red-600 px-1.5 py-0.5 font-semibold">{t("app.connection_status.badge")}</span>
        <LoaderCircle className="animate-spin" size={12} aria-hidden="true" />
        <span>{t("app.connection_status.state")}</span>
      </div>
      <p className="font-semibold">{t("app.connection_status.title")}</p>
      <p className="text-sm text-neutral-300">{t("app.connection_status.description")}</p>
    </div>
  );
}
