import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { RichText } from "../html/RichText";
import { limitedEvent } from "../shop/realms";
import { useShopMetadata } from "../shop/RealmResourceProvider";
import { limitedEventKey } from "./gateways";

export function GatewayHeader({ logo }: { logo: ReactNode }) {
  const { t } = useTranslation();
  const event = limitedEvent(useShopMetadata().data);
  const key = limitedEventKey(event);
  return (
    <div className="flex flex-wrap items-center justify-between gap-4">
      <div className="flex items-center gap-3">{logo}</div>
      {key && (
        <div className="rounded-lg border border-amber-500/40 bg-amber-500/10 px-4 py-2 text-sm" data-testid="limited-event">
          <p className="font-semibold">
            {t("views.shop.payment.limited_event.label")} {t(key)}
          </p>
          <p>
            <RichText text={t("views.shop.payment.limited_event.values", { bonus: event })} tags={{ b: (text) => <b>{text}</b> }} />
          </p>
        </div>
      )}
    </div>
  );
}

export function GatewayLogo({ name }: { name: string }) {
  return <span className="text-2xl font-bold tracking-tight">{name}</span>;
}
