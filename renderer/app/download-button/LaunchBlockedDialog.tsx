import * as Dialog from "@radix-ui/react-dialog";
import { TriangleAlert } from "lucide-react";
import { useTranslation } from "react-i18next";
import type { WindowsPolicyBlock } from "../agent/errors/agent-errors";
import { pageServices } from "../page-services";
import { desktopAPI } from "../shell/desktop";

const KEY = "dashboard.download_button.launch_blocked_dialog";
const STEPS = [
  "step_open_windows_security",
  "step_open_app_browser_control",
  "step_disable_smart_app_control",
  "step_retry",
  "step_admin_policy",
] as const;

// Windows refused to start the game by policy: why, and how to fix it.
export function LaunchBlockedDialog({
  issue,
  installRoot,
  onClose,
}: {
  issue: WindowsPolicyBlock | null;
  installRoot?: string;
  onClose(): void;
}) {
  const { t } = useTranslation();
  const api = desktopAPI();
  const toasts = pageServices().toasts;
  const root = installRoot?.trim() ?? "";
  const open = async (run: () => Promise<boolean>, failed: string) => {
    let opened = false;
    try {
      opened = await run();
    } catch (error) {
      console.error("[launch]", failed, error);
    }
    if (!opened) toasts.show({ description: t(`${KEY}.${failed}`), variant: "error" });
  };
  return (
    <Dialog.Root open={issue !== null} onOpenChange={(next) => (next ? undefined : onClose())}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/60" />
        <Dialog.Content className="fixed left-1/2 top-1/2 z-50 flex w-[32rem] max-w-[calc(100vw-2rem)] -translate-x-1/2 -translate-y-1/2 flex-col gap-3 rounded-lg border border-white/10 bg-neutral-900 p-6 text-neutral-100">
          <Dialog.Title className="flex items-center gap-2 text-lg font-bold">
            <TriangleAlert className="text-amber-400" size={20} aria-hidden="true" />
            {t(`${KEY}.title`)}
          </Dialog.Title>
          <Dialog.Description className="text-sm text-neutral-300">{t(`${KEY}.description`)}</Dialog.Description>
          <div className="rounded bg-amber-950/40 p-3 text-sm">
            <p className="font-semibold">{t(`${KEY}.likely_cause_label`)}</p>
            <p>{t(`${KEY}.likely_cause_description`)}</p>
          </div>
          <p className="font-semibold">{t(`${KEY}.steps_title`)}</p>
          <ol className="list-decimal pl-6 text-sm">
            {STEPS.map((step) => (
              <li key={step}>{t(`${KEY}.${step}`)}</li>
            ))}
          </ol>
          {issue && <p className="text-xs text-neutral-400">{t(`${KEY}.error_code`, { code: issue.osErrorCode })}</p>}
          <div className="flex justify-end gap-2">
            {root && api?.openPath && (
              <button
                type="button"
                className="rounded bg-white/10 px-3 py-1.5 hover:bg-white/20"
                onClick={() => open(() => api.openPath(root), "open_game_folder_failed")}
              >
                {t(`${KEY}.open_game_folder_button`)}
              </button>
            )}
            {api?.platform === "win32" && api.openExternal && (
              <button
                type="button"
                className="rounded bg-white/10 px-3 py-1.5 hover:bg-white/20"
                onClick={() => open(() => api.openExternal("windowsdefender:"), "open_windows_security_failed")}
              >
                {t(`${KEY}.open_windows_security_button`)}
              </button>
            )}
            <Dialog.Close asChild>
              <button type="button" className="rounded bg-red-600 px-3 py-1.5 font-semibold hover:bg-red-500">
                {t(`${KEY}.close_button`)}
              </button>
            </Dialog.Close>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
