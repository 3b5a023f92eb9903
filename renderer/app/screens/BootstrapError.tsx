import { useState } from "react";
import { useTranslation } from "react-i18next";

// Shown instead of the whole interface when the previous launcher's sign-in
// could not be taken over.
export function BootstrapError({
  onRetry,
  onSignInAgain,
}: {
  onRetry: () => void;
  onSignInAgain?: () => Promise<void>;
}) {
  const { t } = useTranslation();
  const [state, setState] = useState<"idle" | "resetting" | "failed">("idle");
  const signInAgain = async () => {
    if (!onSignInAgain || state === "resetting") return;
    setState("resetting");
    try {
      await onSignInAgain();
      setState("idle");
    } catch (error) {
      console.error("[startup] sign-in reset failed:", error);
      setState("failed");
    }
  };
  return (
    <div className="flex min-h-screen items-center justify-center bg-surface p-6 font-sans text-neutral-100">
      <div role="alert" className="w-full max-w-[32rem] rounded-xl border border-white/10 bg-white/5 p-6">
        <h1 className="text-xl font-semibold">{t("launcher_migration.failure.title")}</h1>
        <p className="mt-2 text-neutral-300">{t("launcher_migration.failure.description")}</p>
        {state === "failed" && <p className="mt-3 text-red-400">{t("launcher_migration.failure.sign_in_failed")}</p>}
        <div className="mt-6 flex justify-end gap-3">
          {onSignInAgain && (
            <button
              type="button"
              className="flex items-center gap-2 rounded bg-white/10 px-4 py-2 hover:bg-white/20"
              onClick={signInAgain}
            >
              {state === "resetting" && (
                <span className="h-3 w-3 animate-spin rounded-full border-2 border-white/20 border-t-white" />
              )}
              {t("launcher_migration.failure.sign_in_again")}
            </button>
          )}
          <button
            type="button"
            className="rounded bg-red-600 px-4 py-2 font-semibold hover:bg-red-500 disabled:opacity-60"
            onClick={onRetry}
            disabled={state === "resetting"}
          >
            {t("launcher_migration.failure.retry")}
          </button>
        </div>
      </div>
    </div>
  );
}
