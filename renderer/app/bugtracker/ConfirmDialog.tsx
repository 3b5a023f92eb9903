import * as AlertDialog from "@radix-ui/react-alert-dialog";
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";

// A question before a change; the change runs on Confirm.
export function ConfirmDialog({
  question,
  onConfirm,
  onClose,
}: {
  question: ReactNode | null;
  onConfirm(): void;
  onClose(): void;
}) {
  const { t } = useTranslation();
  return (
    <AlertDialog.Root open={question !== null} onOpenChange={(open) => (open ? undefined : onClose())}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="fixed inset-0 z-50 bg-black/60" />
        <AlertDialog.Content className="fixed left-1/2 top-1/2 z-50 flex w-96 -translate-x-1/2 -translate-y-1/2 flex-col gap-4 rounded-lg bg-neutral-900 p-6" data-testid="confirm-dialog">
          <AlertDialog.Title className="font-semibold">{question}</AlertDialog.Title>
          <AlertDialog.Description className="sr-only">{question}</AlertDialog.Description>
          <div className="flex justify-end gap-2">
            <AlertDialog.Cancel className="rounded bg-white/10 px-3 py-1.5 text-sm">{t("common.cancel")}</AlertDialog.Cancel>
            <AlertDialog.Action className="rounded bg-red-600 px-3 py-1.5 text-sm font-semibold" onClick={onConfirm}>
              {t("common.confirm")}
            </AlertDialog.Action>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}
