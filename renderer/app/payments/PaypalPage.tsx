import { useAtomValue } from "jotai";
import { CreditCard, ExternalLink } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { PAYPAL_PAGE_URL } from "../config";
import { pageServices } from "../page-services";
import { desktopAPI } from "../shell/desktop";
import { GatewayHeader, GatewayLogo } from "./GatewayHeader";
import { resolveGatewayKey } from "./gateways";
import { usePlaytimeGuard } from "./guards";
import { PaymentDialog } from "./PaymentDialog";
import { PaymentSummary } from "./PaymentSummary";
import { PriceSelector } from "./PriceSelector";
import { openProvider, postJson, selectedTopUpPriceAtom, showFailure, usePaymentMetadata } from "./shared";

interface PendingCheckout {
  mode: "desktop" | "web";
  attemptId?: string;
  orderId: string;
  price: number;
}

interface CheckoutPayload {
  kind?: string;
  attemptId?: string;
  orderId?: string;
}

const FINAL_CAPTURES = ["COMPLETED", "DECLINED", "PENDING"];

export function PaypalPage() {
  const { t } = useTranslation();
  usePlaytimeGuard();
  const { data } = usePaymentMetadata();
  const gatewayKey = resolveGatewayKey(data?.gateway, "paypal") ?? "paypal";
  const selected = useAtomValue(selectedTopUpPriceAtom);
  const [creating, setCreating] = useState(false);
  const [capturing, setCapturing] = useState(false);
  const [completed, setCompleted] = useState(false);
  const [captureFailed, setCaptureFailed] = useState(false);
  const [pending, setPending] = useState<PendingCheckout | null>(null);
  const busy = useRef(false);

  // A capture that fails, or answers a status we do not know, keeps the
  // order: the player may have paid, so the same order is offered again.
  const capture = useCallback(
    async (order: PendingCheckout) => {
      if (busy.current) return;
      busy.current = true;
      setCapturing(true);
      setCaptureFailed(false);
      const title = t("views.shop.payment.paypal.capture_failed_title", { orderId: order.orderId });
      try {
        const answer = await postJson<{ status?: string }>("v3/billing/paypal/capture", { order_id: order.orderId });
        const status = answer?.status ?? "";
        const toasts = pageServices().toasts;
        if (status === "COMPLETED") setCompleted(true);
        else if (status === "DECLINED")
          toasts.show({ title: t("views.shop.payment.paypal.donation"), description: t("views.shop.payment.paypal.declined"), variant: "error" });
        else if (status === "PENDING")
          toasts.show({ title: t("views.shop.payment.paypal.donation"), description: t("views.shop.payment.paypal.pending") });
        if (FINAL_CAPTURES.includes(status)) {
          setPending(null);
        } else {
          showFailure(t, t("common.something_went_wrong"), title);
          setCaptureFailed(true);
        }
      } catch (failure) {
        showFailure(t, failure, title);
        setCaptureFailed(true);
      } finally {
        busy.current = false;
        setCapturing(false);
      }
    },
    [t],
  );

  // A desktop checkout is given up with the launcher once it stops being
  // pending, is replaced, or the page goes away.
  useEffect(() => {
    if (pending?.mode !== "desktop" || !pending.attemptId) return;
    const attemptId = pending.attemptId;
    return () => {
      desktopAPI()
        ?.paypalAbortCheckout(attemptId)
        .catch((error: unknown) => console.error("[payment] paypal_abort_checkout failed:", error));
    };
  }, [pending]);

  useEffect(() => {
    const api = desktopAPI();
    if (pending?.mode !== "desktop" || !api?.onPaypalCheckout) return;
    return api.onPaypalCheckout((payload) => {
      const event = (payload ?? {}) as CheckoutPayload;
      if (event.attemptId !== pending.attemptId) return;
      if (event.kind === "approved" && event.orderId === pending.orderId) void capture(pending);
      else setPending(null);
    });
  }, [pending, capture]);

  const pay = async () => {
    if (creating || capturing || pending) return;
    const price = Number(selected);
    setCompleted(false);
    setCaptureFailed(false);
    setCreating(true);
    const api = desktopAPI();
    let attempt: { attemptId: string; returnUrl: string; cancelUrl: string } | null = null;
    try {
      if (api?.paypalPrepareCheckout) attempt = await api.paypalPrepareCheckout();
      const order = await postJson<{ id: string; link: string }>("v3/billing/paypal", {
        type: 1,
        price,
        return_url: attempt?.returnUrl ?? `${PAYPAL_PAGE_URL}?return=1`,
        cancel_url: attempt?.cancelUrl ?? `${PAYPAL_PAGE_URL}?cancel=1`,
      });
      const orderId = String(order.id);
      setPending(attempt ? { mode: "desktop", attemptId: attempt.attemptId, orderId, price } : { mode: "web", orderId, price });
      await openProvider(order.link);
    } catch (failure) {
      if (attempt) {
        await api
          ?.paypalAbortCheckout(attempt.attemptId)
          .catch((error: unknown) => console.error("[payment] paypal_abort_checkout failed:", error));
      }
      showFailure(t, failure);
      setPending(null);
    } finally {
      setCreating(false);
    }
  };

  const disabled = creating || capturing || pending !== null;
  return (
    <PaymentDialog
      flags={{
        loading: capturing,
        nextWindow: pending !== null && !capturing,
        completed,
        failed: pending && captureFailed && !capturing ? { orderId: pending.orderId, onRetry: () => void capture(pending) } : null,
        closeDisabled: pending?.mode === "desktop",
        onDismiss: () => {
          if (pending?.mode === "web" && !capturing) void capture(pending);
        },
        onCloseCompleted: () => setCompleted(false),
        onCloseFailed: () => {
          setCaptureFailed(false);
          setPending(null);
        },
      }}
    >
      <div className="flex flex-col gap-4" data-testid="paypal-page">
        <GatewayHeader logo={<GatewayLogo name="PayPal" />} />
        <p className="text-sm text-neutral-300">{t("views.shop.payment.paypal.guest_notice")}</p>
        <PriceSelector gatewayKey={gatewayKey} />
        <PaymentSummary gatewayKey={gatewayKey}>
          {(price, currency) => (
            <div className="flex flex-wrap gap-2">
              <button type="button" disabled={disabled} onClick={() => void pay()} className="rounded bg-amber-400 px-4 py-2 font-semibold text-black disabled:opacity-50">
                {t("views.shop.payment.pay_with", { price, currency, gateway: "PayPal" })}
              </button>
              <button
                type="button"
                disabled={disabled}
                onClick={() => void openProvider(PAYPAL_PAGE_URL)}
                className="flex items-center gap-2 rounded bg-white/10 px-4 py-2 disabled:opacity-50"
              >
                <CreditCard className="size-4" />
                {t("views.shop.payment.paypal.card")}
                <ExternalLink className="size-3" />
              </button>
            </div>
          )}
        </PaymentSummary>
      </div>
    </PaymentDialog>
  );
}
