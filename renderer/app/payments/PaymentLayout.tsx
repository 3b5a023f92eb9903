import * as Dialog from "@radix-ui/react-dialog";
import { Gem, Info } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { NavLink, Outlet } from "react-router";
import { WEBSITE_URL } from "../config";
import { RichText } from "../html/RichText";
import { openOutside } from "../shell/desktop";
import { availableGateways, bonusMinimum, type BonusItem, type Gateway } from "./gateways";
import { usePaymentMetadata } from "./shared";

function CurrencyInfo() {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  return (
    <Dialog.Root open={open} onOpenChange={setOpen}>
      <Dialog.Trigger asChild>
        <button type="button" className="flex items-center gap-2 rounded bg-white/10 px-3 py-1.5 text-sm">
          <Info className="size-4" />
          {t("views.shop.payment.currency_info.title")}
        </button>
      </Dialog.Trigger>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/60" />
        <Dialog.Content aria-describedby={undefined} className="fixed left-1/2 top-1/2 z-50 w-[28rem] -translate-x-1/2 -translate-y-1/2 rounded-lg bg-neutral-900 p-6">
          <Dialog.Title className="mb-4 text-lg font-bold">{t("views.shop.payment.currency_info.title")}</Dialog.Title>
          <ul className="flex flex-col gap-3 text-sm">
            {(
              [
                ["(QP)", "qp", "text-sky-300"],
                ["(KP)", "rp", "text-amber-300"],
                ["(BQP)", "bqp", "text-violet-300"],
              ] as const
            ).map(([name, key, colour]) => (
              <li key={key} className="flex items-start gap-3">
                <Gem className={`size-6 shrink-0 ${colour}`} />
                <span>
                  <strong>{name}</strong> {t(`views.ucp.account_overview.currency.${key}`)}
                </span>
              </li>
            ))}
          </ul>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

function BonusBox({ item }: { item: BonusItem }) {
  const { t } = useTranslation();
  return (
    <div className="group relative rounded-lg bg-black/40 p-3 text-sm" data-testid="bonus-item">
      <p>{t("views.shop.payment.bonus.minimum", { price: bonusMinimum(item) })}</p>
      <div className="mt-2 flex items-center gap-2">
        {item.icon && <img src={item.icon} alt="" className="size-8" />}
        <span className="font-semibold">{item.name}</span>
      </div>
      <p className="text-xs text-neutral-400">{t("views.shop.payment.bonus.vanity")}</p>
      {item.big_image && (
        <img src={item.big_image} alt="" className="absolute bottom-full left-0 hidden w-64 rounded-lg group-hover:block" />
      )}
    </div>
  );
}

function Announcement() {
  const { t } = useTranslation();
  const base = "views.shop.payment.announcement";
  const website = (text: string) => (
    <a
      href={WEBSITE_URL}
      className="underline"
      onClick={(event) => {
        event.preventDefault();
        openOutside(WEBSITE_URL);
      }}
    >
      {text}
    </a>
  );
  return (
    <section className="rounded-lg border border-amber-500/40 bg-amber-500/10 p-4 text-sm" data-testid="payment-announcement">
      <h2 className="mb-1 font-bold">{t(`${base}.title`)}</h2>
      <p className="font-semibold">{t(`${base}.description.original_mmo`)}</p>
      <ul className="my-2 list-disc pl-5">
        <li>{t(`${base}.details.account`)}</li>
        <li>
          <RichText text={t(`${base}.details.access`)} tags={{ website }} />
        </li>
        <li>{t(`${base}.details.launcher_update`)}</li>
        <li>{t(`${base}.details.currency`)}</li>
        <li>{t(`${base}.description.alpha`)}</li>
      </ul>
      <p>{t(`${base}.description.thanks`)}</p>
    </section>
  );
}

// The frame of every gateway page: the gateway list, currency help, the
// bonus item and the announcement; nothing until the metadata is loaded.
export function PaymentLayout() {
  const { t, i18n } = useTranslation();
  const { data } = usePaymentMetadata();
  if (!data) return null;
  const excluded: Gateway[] = i18n.language === "ru" ? [] : ["tbank"];
  return (
    <div className="mx-auto flex max-w-7xl gap-6 px-6 py-6" data-testid="payment-layout">
      <aside className="sticky top-0 flex h-[calc(100vh-8rem)] w-56 shrink-0 flex-col gap-2">
        <h2 className="mb-2 font-bold">{t("views.shop.payment.title")}</h2>
        <nav className="flex flex-col gap-1" data-testid="gateway-links">
          {availableGateways(data.gateway, excluded).map((id) => (
            <NavLink
              key={id}
              to={`/shop/payment/${id}`}
              className={({ isActive }) => `rounded px-3 py-2 text-sm ${isActive ? "bg-red-600 text-white" : "bg-black/30 hover:bg-black/50"}`}
            >
              {t(`views.payment.option.${id}`)}
            </NavLink>
          ))}
        </nav>
        <div className="mt-auto flex flex-col gap-2">
          <CurrencyInfo />
          {data.bonus_item && <BonusBox item={data.bonus_item} />}
        </div>
      </aside>
      <div className="flex min-w-0 flex-1 flex-col gap-4">
        <Announcement />
        <Outlet />
      </div>
    </div>
  );
}
