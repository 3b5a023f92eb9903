import * as Dialog from "@radix-ui/react-dialog";
import { CheckCircle2, Loader2, X } from "lucide-react";
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";

export interface DialogFlags {
  loading?: boolean;
  nextWindow?: boolean;
  completed?: boolean;
  // A capture that did not go through, offered again for the same order.
  failed?: { orderId: string; onRetry(): void } | null;
  closeDisabled?: boolean;
  onDismiss?(): void;
  onCloseCompleted?(): void;
  onCloseFailed?(): void;
}

type State = "loading" | "failed" | "next-window" | "completed" | "default";

function stateOf(flags: DialogFlags): State {
  if (flags.loading) return "loading";
  if (flags.failed) return "failed";
  if (flags.nextWindow) return "next-window";
  if (flags.completed) return "completed";
  return "default";
}

// The gateway content with its modal: processing, "continue in the next
// window", the completed payment, and a capture to try again.
export function PaymentDialog({ flags, children }: { flags: DialogFlags; children: ReactNode }) {
  const { t } = useTranslation();
  const state = stateOf(flags);
  const closable = state !== "loading" && !(state === "next-window" && flags.closeDisabled);
  const close = () => {
    if (!closable) return;
    if (state === "next-window") flags.onDismiss?.();
    else if (state === "completed") flags.onCloseCompleted?.();
    else if (state === "failed") flags.onCloseFailed?.();
  };
  return (
    <div>
      {children}
      <Dialog.Root open={state !== "default"} onOpenChange={(open) => (open ? undefined : close())}>
        <Dialog.Portal>
          <Dialog.Overlay className="fixed inset-0 z-50 bg-black/60" />
          <Dialog.Content
            className="fixed left-1/2 top-1/2 z-50 flex w-96 -translate-x-1/2 -translate-y-1/2 flex-col items-center gap-4 rounded-lg bg-neutral-900 p-6 text-center"
            onPointerDownOutside={(event) => event.preventDefault()}
            onInteractOutside={(event) => event.preventDefault()}
            aria-describedby={undefined}
            data-testid="payment-dialog"
            data-state-name={state}
          >
            <Dialog.Title className="sr-only">{t("views.shop.payment.dialog.title")}</Dialog.Title>
            {state === "loading" && (
              <>
                <Loader2 className="size-8 animate-spin" />
                <p>{t("views.shop.payment.dialog.loading")}</p>
              </>
            )}
            {state === "next-window" && <p>{t("views.shop.payment.dialog.next_window")}</p>}
            {state === "completed" && (
              <>
                <CheckCircle2 className="size-8 text-emerald-400" />
                <p className="text-emerald-300">{t("views.shop.payment.dialog.completed")}</p>
                <button type="button" className="rounded bg-emerald-600 px-4 py-1.5" onClick={close}>
                  {t("views.shop.payment.dialog.continue")}
                </button>
              </>
            )}
            {state === "failed" && flags.failed && (
              <>
                <p>{t("views.shop.payment.dialog.capture_failed", { orderId: flags.failed.orderId })}</p>
                <button type="button" className="rounded bg-red-600 px-4 py-1.5" onClick={flags.failed.onRetry}>
                  {t("views.shop.payment.dialog.retry")}
                </button>
              </>
            )}
            {closable && (
              <button type="button" aria-label={t("common.close")} className="absolute right-3 top-3 text-neutral-400" onClick={close}>
                <X className="size-4" />
              </button>
            )}
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
    </div>
  );
}
