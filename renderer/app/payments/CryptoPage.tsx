import { useAtomValue } from "jotai";
import { ArrowLeft, Bitcoin, Copy, Loader2 } from "lucide-react";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import useSWR from "swr";
import { pageServices } from "../page-services";
import { GatewayHeader } from "./GatewayHeader";
import {
  countdown,
  expiryDate,
  finalStatus,
  paidStatus,
  priceList,
  secondsUntil,
  selectedOption,
  statusStyle,
  type CryptoInvoice,
  type CryptoMethod,
} from "./gateways";
import { PriceSelector } from "./PriceSelector";
import { postJson, selectedTopUpPriceAtom, showFailure, usePaymentMetadata } from "./shared";

const INVOICES_KEY = "v3/billing/crypto";
const RELOAD_MS = 5_000;

function StatusBadge({ status }: { status: string }) {
  const { t } = useTranslation();
  return (
    <span className={`rounded px-2 py-0.5 text-xs font-semibold ${statusStyle(status)}`} data-testid="invoice-status">
      {t(`views.shop.payment.crypto.status.${status.toLowerCase()}`)}
    </span>
  );
}

function Countdown({ expiresAt, expired }: { expiresAt: string; expired: boolean }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  return (
    <span className={expired ? "text-red-400" : ""} data-testid="invoice-countdown">
      {countdown(secondsUntil(expiresAt, now))}
    </span>
  );
}

function CopyButton({ value }: { value: string }) {
  const { t } = useTranslation();
  return (
    <button
      type="button"
      title={t("views.shop.payment.crypto.copy")}
      aria-label={t("views.shop.payment.crypto.copy")}
      onClick={() =>
        void navigator.clipboard
          .writeText(value)
          .then(() => pageServices().toasts.show({ title: t("views.shop.payment.crypto.copied") }))
          .catch(() => undefined)
      }
    >
      <Copy className="size-4" />
    </button>
  );
}

function InvoiceView({ held, onBack }: { held: CryptoInvoice; onBack(): void }) {
  const { t } = useTranslation();
  const fresh = useSWR<CryptoInvoice>(`${INVOICES_KEY}/${held.id}`, {
    refreshInterval: (latest) => (finalStatus((latest ?? held).status) ? 0 : RELOAD_MS),
  });
  const invoice = fresh.data ?? held;
  const paid = paidStatus(invoice.status);
  const lists = useSWR<CryptoInvoice[]>(INVOICES_KEY);
  // Only the turn to paid reloads the list.
  useEffect(() => {
    if (paid) void lists.mutate();
  }, [paid]);
  const amount = invoice.crypto_amount === null || invoice.crypto_amount === undefined ? "" : String(invoice.crypto_amount);
  const address = invoice.payment_address ?? "";
  return (
    <div className="flex flex-col gap-4 rounded-lg bg-black/30 p-4" data-testid="crypto-invoice">
      <button type="button" onClick={onBack} className="flex items-center gap-2 self-start text-sm">
        <ArrowLeft className="size-4" />
        {t("views.shop.payment.crypto.back")}
      </button>
      <h2 className="flex items-center gap-3 text-xl font-bold">
        {t("views.shop.payment.crypto.invoice")} <StatusBadge status={invoice.status} />
      </h2>
      <dl className="grid grid-cols-[8rem_1fr] gap-2 text-sm">
        <dt>{t("views.shop.payment.crypto.amount")}</dt>
        <dd className="flex items-center gap-2">
          {amount || "-"} {invoice.crypto}
          {amount && <CopyButton value={amount} />}
        </dd>
        <dt>{t("views.shop.payment.crypto.address")}</dt>
        <dd className="flex items-center gap-2 break-all">
          {address || "-"}
          {address && <CopyButton value={address} />}
        </dd>
        {invoice.expires_at && (
          <>
            <dt>{t("views.shop.payment.crypto.expires")}</dt>
            <dd>
              <Countdown expiresAt={invoice.expires_at} expired={invoice.status === "EXPIRED"} />{" "}
              <span className="text-neutral-400">({expiryDate(invoice.expires_at).toLocaleString()})</span>
            </dd>
          </>
        )}
      </dl>
      {invoice.qr_code && <img src={invoice.qr_code} alt={t("views.shop.payment.crypto.qr")} className="size-40" />}
      <p className={paid ? "text-emerald-300" : ""} data-testid="invoice-message">
        {t(`views.shop.payment.crypto.status.${invoice.status.toLowerCase()}`)}
      </p>
    </div>
  );
}

export function CryptoPage() {
  const { t } = useTranslation();
  const metadata = usePaymentMetadata();
  const selected = useAtomValue(selectedTopUpPriceAtom);
  const methods = useSWR<CryptoMethod[]>(`${INVOICES_KEY}/methods`, { revalidateOnFocus: false, revalidateIfStale: false });
  const invoices = useSWR<CryptoInvoice[]>(INVOICES_KEY, { refreshInterval: RELOAD_MS });
  const [methodId, setMethodId] = useState<string | null>(null);
  const [shown, setShown] = useState<CryptoInvoice | null>(null);
  const [creating, setCreating] = useState(false);
  const list = Array.isArray(methods.data) ? methods.data : [];
  const method = list.find((m) => String(m.id) === methodId) ?? list[0];
  const option = selectedOption(priceList(metadata.data, "crypto"), selected);

  if (shown)
    return (
      <div className="flex flex-col gap-4">
        <GatewayHeader logo={<CryptoLogo />} />
        <InvoiceView
          held={shown}
          onBack={() => {
            setShown(null);
            void invoices.mutate();
          }}
        />
      </div>
    );

  const create = async () => {
    if (!method || !option) return;
    setCreating(true);
    try {
      const invoice = await postJson<CryptoInvoice>(INVOICES_KEY, { crypto: method.id, price: option.original_price });
      setShown(invoice);
      void invoices.mutate();
    } catch (failure) {
      showFailure(t, failure);
    } finally {
      setCreating(false);
    }
  };
  const pendingInvoices = (Array.isArray(invoices.data) ? invoices.data : []).filter((i) => !finalStatus(i.status));
  return (
    <div className="flex flex-col gap-4" data-testid="crypto-page">
      <GatewayHeader logo={<CryptoLogo />} />
      <PriceSelector gatewayKey="crypto" />
      {list.length > 0 ? (
        <label className="flex flex-col gap-1 text-sm">
          {t("views.shop.payment.crypto.method")}
          <select
            className="w-64 rounded border border-white/10 bg-black/40 px-2 py-1.5"
            value={method ? String(method.id) : ""}
            onChange={(e) => setMethodId(e.target.value)}
          >
            {list.map((m) => (
              <option key={m.id} value={String(m.id)}>
                {m.label}
              </option>
            ))}
          </select>
        </label>
      ) : (
        <p className="text-sm text-neutral-400">{t("views.shop.payment.crypto.unavailable")}</p>
      )}
      {method?.network_warning && <p className="rounded border border-amber-500/40 bg-amber-500/10 p-2 text-sm">{method.network_warning}</p>}
      {pendingInvoices.length > 0 && (
        <section className="flex flex-col gap-2" data-testid="pending-invoices">
          <h3 className="font-semibold">{t("views.shop.payment.crypto.pending")}</h3>
          {pendingInvoices.map((invoice) => (
            <div key={invoice.id} className="flex items-center gap-3 rounded bg-black/30 p-2 text-sm">
              <span>{invoice.label}</span>
              <StatusBadge status={invoice.status} />
              <span>
                {invoice.crypto_amount ?? "-"} {invoice.crypto}
              </span>
              <span>
                {invoice.fiat_amount} {invoice.fiat_currency}
              </span>
              <button type="button" className="ml-auto rounded bg-white/10 px-2 py-1" onClick={() => setShown(invoice)}>
                {t("views.shop.payment.crypto.view")}
              </button>
            </div>
          ))}
        </section>
      )}
      <button
        type="button"
        disabled={!method || !option || creating}
        onClick={() => void create()}
        className="flex items-center gap-2 self-start rounded bg-red-600 px-4 py-2 font-semibold disabled:opacity-50"
      >
        {creating && <Loader2 className="size-4 animate-spin" />}
        {t("views.shop.payment.crypto.create")}
      </button>
    </div>
  );
}

function CryptoLogo() {
  const { t } = useTranslation();
  return (
    <>
      <Bitcoin className="size-8 text-amber-400" />
      <div>
        <h2 className="text-xl font-bold">{t("views.shop.payment.crypto.title")}</h2>
        <p className="text-sm text-neutral-400">{t("views.shop.payment.crypto.subtitle")}</p>
      </div>
    </>
  );
}
