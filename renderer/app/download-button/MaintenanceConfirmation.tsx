import * as AlertDialog from "@radix-ui/react-alert-dialog";
import { LoaderCircle } from "lucide-react";
import { useTranslation } from "react-i18next";
import type { MaintenanceKind } from "./quick-actions";

const KEY = "dashboard.download_button.quick_actions";

// Asks before a repair or a cache clean-up; stays open when the action fails.
export function MaintenanceConfirmation({
  kind,
  running,
  onConfirm,
  onClose,
}: {
  kind: MaintenanceKind | null;
  running: boolean;
  onConfirm(kind: MaintenanceKind): void;
  onClose(): void;
}) {
  const { t } = useTranslation();
  return (
    <AlertDialog.Root open={kind !== null} onOpenChange={(open) => (open ? undefined : onClose())}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="fixed inset-0 z-[60] bg-black/60" />
        <AlertDialog.Content
          data-testid="maintenance-confirmation"
          className="fixed left-1/2 top-1/2 z-[60] flex w-[28rem] -translate-x-1/2 -translate-y-1/2 flex-col gap-3 rounded-lg border border-white/10 bg-neutral-900 p-6 text-neutral-100"
        >
          {kind && (
            <>
              <AlertDialog.Title className="text-lg font-bold">{t(`${KEY}.confirmations.${kind}.title`)}</AlertDialog.Title>
              <AlertDialog.Description className="text-sm text-neutral-300">
                {t(`${KEY}.confirmations.${kind}.description`)}
              </AlertDialog.Description>
              <div className="flex justify-end gap-2">
                <AlertDialog.Cancel className="rounded bg-white/10 px-3 py-1.5 text-sm">{t("common.cancel")}</AlertDialog.Cancel>
                <button
                  type="button"
                  disabled={running}
                  onClick={() => onConfirm(kind)}
                  className="flex items-center gap-2 rounded bg-amber-600 px-3 py-1.5 text-sm font-semibold disabled:opacity-60"
                >
                  {running && <LoaderCircle className="animate-spin" size={14} aria-hidden="true" />}
                  {t(`${KEY}.maintenance.${kind}.button`)}
                </button>
              </div>
            </>
          )}
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}
