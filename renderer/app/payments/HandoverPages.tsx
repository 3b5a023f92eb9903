import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Navigate } from "react-router";
import useSWR from "swr";
import { pageServices } from "../page-services";
import { GatewayHeader, GatewayLogo } from "./GatewayHeader";
import { normalizeCryptomus, type CryptomusOffer } from "./gateways";
import { PaymentDialog } from "./PaymentDialog";
import { PaymentSummary } from "./PaymentSummary";
import { PriceSelector } from "./PriceSelector";
import { openProvider, postJson, showFailure, usePaymentMetadata } from "./shared";

// Create a payment, open the provider's page, then wait for the player there.
function useHandover() {
  const { t } = useTranslation();
  const [requesting, setRequesting] = useState(false);
  const [nextWindow, setNextWindow] = useState(false);
  const [handedOver, setHandedOver] = useState(false);
  const run = async (request: () => Promise<string>) => {
    setRequesting(true);
    try {
      await openProvider(await request());
      setNextWindow(true);
      setHandedOver(true);
    } catch (failure) {
      showFailure(t, failure);
    } finally {
      setRequesting(false);
    }
  };
  return { requesting, nextWindow, handedOver, dismiss: () => setNextWindow(false), run };
}

const payButton = "rounded bg-red-600 px-4 py-2 font-semibold disabled:opacity-50";

export function CoinbasePage() {
  const { t } = useTranslation();
  const handover = useHandover();
  return (
    <PaymentDialog flags={{ nextWindow: handover.nextWindow, onDismiss: handover.dismiss }}>
      <div className="flex flex-col gap-4" data-testid="coinbase-page">
        <GatewayHeader logo={<GatewayLogo name="Coinbase" />} />
        <PriceSelector gatewayKey="coinbase" notice={t("views.shop.payment.coinbase.no_bep20")} />
        <p className="font-semibold text-emerald-300">{t("views.shop.payment.coinbase.bonus")}</p>
        <PaymentSummary gatewayKey="coinbase">
          {(price) => (
            <button
              type="button"
              className={payButton}
              disabled={handover.requesting}
              onClick={() =>
                void handover.run(async () => (await postJson<{ hosted_url: string }>("v3/billing/coinbase", { price })).hosted_url)
              }
            >
              {t("views.shop.payment.pay_with", { price, gateway: "Coinbase" })}
            </button>
          )}
        </PaymentSummary>
      </div>
    </PaymentDialog>
  );
}

export function TbankPage() {
  const { t, i18n } = useTranslation();
  const handover = useHandover();
  if (i18n.language !== "ru") return <Navigate to="/shop/payment" replace />;
  return (
    <PaymentDialog flags={{ nextWindow: handover.nextWindow, onDismiss: handover.dismiss }}>
      <div className="flex flex-col gap-4" data-testid="tbank-page">
        <GatewayHeader logo={<GatewayLogo name="TBank" />} />
        <PriceSelector gatewayKey="tbank" />
        <PaymentSummary gatewayKey="tbank">
          {(price) => (
            <>
              <button
                type="button"
                className={payButton}
                disabled={handover.requesting}
                onClick={() =>
                  void handover.run(async () => (await postJson<{ redirect_to: string }>("v3/billing/tbank", { price })).redirect_to)
                }
              >
                {t("views.shop.payment.pay_with", { price, gateway: "TBank" })}
              </button>
              {handover.handedOver && <p className="text-sm">{t("views.shop.payment.tbank.continue")}</p>}
            </>
          )}
        </PaymentSummary>
      </div>
    </PaymentDialog>
  );
}

const CRYPTOMUS_KEY = "v3/billing/cryptomus";

export function CryptomusPage() {
  const { t } = useTranslation();
  const handover = useHandover();
  const offer = useSWR<CryptomusOffer>(CRYPTOMUS_KEY);
  const metadata = usePaymentMetadata();
  const [form, setForm] = useState({ currency: "", network: "" });
  const normal = normalizeCryptomus(offer.data, form);
  // The form always holds what would be sent.
  useEffect(() => {
    if (normal && (normal.currency !== form.currency || normal.network !== form.network)) setForm(normal);
  }, [normal?.currency, normal?.network]);
  if (!offer.data || Object.keys(offer.data).length === 0 || !metadata.data) return null;
  const networks = offer.data[form.currency] ?? [];
  const send = (price: number) => {
    const chosen = normalizeCryptomus(offer.data, form);
    if (!chosen) return;
    setForm(chosen);
    void handover.run(async () => {
      const text = await pageServices().webApi.post(CRYPTOMUS_KEY, { json: { ...chosen, price } }).text();
      return text.trim();
    });
  };
  const select = "rounded border border-white/10 bg-black/40 px-2 py-1.5";
  return (
    <PaymentDialog flags={{ nextWindow: handover.nextWindow, onDismiss: handover.dismiss }}>
      <div className="flex flex-col gap-4" data-testid="cryptomus-page">
        <GatewayHeader logo={<GatewayLogo name="Cryptomus" />} />
        <PriceSelector gatewayKey="cryptomus" />
        <div className="flex gap-4">
          <label className="flex flex-col gap-1 text-sm">
            {t("views.shop.payment.cryptomus.currency")}
            <select className={select} value={form.currency} onChange={(e) => setForm({ currency: e.target.value, network: "" })}>
              {Object.keys(offer.data).map((currency) => (
                <option key={currency} value={currency}>
                  {currency}
                </option>
              ))}
            </select>
          </label>
          <label className="flex flex-col gap-1 text-sm">
            {t("views.shop.payment.cryptomus.network")}
            <select className={select} value={form.network} onChange={(e) => setForm({ ...form, network: e.target.value })}>
              {networks.map((network) => (
                <option key={network} value={network}>
                  {network}
                </option>
              ))}
            </select>
          </label>
        </div>
        <PaymentSummary gatewayKey="cryptomus">
          {(price) => (
            <button type="button" className={payButton} onClick={() => send(price)}>
              {t("views.shop.payment.pay_with", { price, gateway: "Cryptomus" })}
            </button>
          )}
        </PaymentSummary>
      </div>
    </PaymentDialog>
  );
}
