import { useAtomValue } from "jotai";
import { ArrowRight, Gem, Lock } from "lucide-react";
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useUser } from "../web-api/use-user";
import { priceList, selectedOption, summarize } from "./gateways";
import { selectedTopUpPriceAtom, usePaymentMetadata } from "./shared";

// The chosen option's totals and the gateway's pay control, which gets the
// price and the currency.
export function PaymentSummary({
  gatewayKey,
  children,
}: {
  gatewayKey: string;
  children(price: number, currency: string): ReactNode;
}) {
  const { t } = useTranslation();
  const selected = useAtomValue(selectedTopUpPriceAtom);
  const { data } = usePaymentMetadata();
  const user = useUser();
  const option = data ? selectedOption(priceList(data, gatewayKey), selected) : undefined;
  if (!data || !option) return null;
  const currency = data.currency ?? "USD";
  const summary = summarize(option, user.data?.qp);
  return (
    <section className="flex flex-col gap-4 rounded-lg bg-black/30 p-4" data-testid="payment-summary">
      <div className="flex items-start justify-between gap-4">
        <div>
          <p className="flex items-center gap-2 text-2xl font-bold">
            <Gem className="size-6 text-sky-300" />
            <span data-testid="summary-total">{t("views.shop.payment.summary.qp_amount", { amount: summary.total })}</span>
          </p>
          <p className="text-sm text-neutral-400">{t("views.shop.payment.summary.for_price", { price: summary.price, currency })}</p>
          {summary.bonus > 0 && (
            <p className="text-sm text-emerald-300">{t("views.shop.payment.summary.includes_bonus", { bonus: summary.bonus })}</p>
          )}
        </div>
        <div className="text-right">
          <p className="text-xs text-neutral-400">{t("views.shop.payment.summary.balance_after")}</p>
          <p className="flex items-center gap-2" data-testid="summary-balance">
            <span>{summary.balance}</span>
            <ArrowRight className="size-4" />
            <span className="font-semibold">{summary.after}</span>
          </p>
        </div>
      </div>
      {children(summary.price, currency)}
      <p className="flex items-center gap-2 text-xs text-neutral-400">
        <Lock className="size-3" />
        {t("views.shop.payment.summary.secure")}
      </p>
    </section>
  );
}
