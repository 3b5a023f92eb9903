import * as Dialog from "@radix-ui/react-dialog";
import { useTranslation } from "react-i18next";
import { DeletionExceptionsEditor } from "../game-settings/DeletionExceptionsEditor";
import { useDeletionExceptions } from "../game-settings/use-deletion-exceptions";

const KEY = "dashboard.download_button.deletion_setup";

// Before an update of a development build: the paths that updates and
// repairs must never delete. Clicks outside do not close it.
export function DeletionExceptionSetup({
  open,
  productId,
  installRoot,
  onCancel,
  onContinue,
}: {
  open: boolean;
  productId: string;
  installRoot: string;
  onCancel(): void;
  onContinue(): void;
}) {
  const { t } = useTranslation();
  const exceptions = useDeletionExceptions(productId, installRoot, KEY, true);
  return (
    <Dialog.Root open={open} onOpenChange={(next) => (next || exceptions.saving ? undefined : onCancel())}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/60" />
        <Dialog.Content
          data-testid="deletion-setup"
          onInteractOutside={(event) => event.preventDefault()}
          className="fixed left-1/2 top-1/2 z-50 flex max-h-[calc(100vh-4rem)] w-[36rem] -translate-x-1/2 -translate-y-1/2 flex-col gap-3 overflow-y-auto rounded-lg border border-white/10 bg-neutral-900 p-6 text-neutral-100"
        >
          <Dialog.Title className="text-lg font-bold">{t(`${KEY}.title`)}</Dialog.Title>
          <Dialog.Description className="text-sm text-neutral-300">{t(`${KEY}.description`)}</Dialog.Description>
          <p className="text-sm text-neutral-300">{t(`${KEY}.description_secondary`)}</p>
          <DeletionExceptionsEditor exceptions={exceptions} installRoot={installRoot} texts={KEY} />
          <div className="flex justify-end gap-2">
            <button type="button" disabled={exceptions.saving} onClick={onCancel} className="rounded bg-white/10 px-3 py-1.5 text-sm disabled:opacity-50">
              {t(`${KEY}.cancel_button`)}
            </button>
            <button
              type="button"
              disabled={exceptions.saving}
              onClick={onContinue}
              className="rounded bg-amber-600 px-3 py-1.5 text-sm font-semibold disabled:opacity-50"
            >
              {t(`${KEY}.continue_button`)}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
