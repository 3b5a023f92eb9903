import { useAtom } from "jotai";
import { Gem } from "lucide-react";
import { useEffect } from "react";
import { useTranslation } from "react-i18next";
import { priceList } from "./gateways";
import { selectedTopUpPriceAtom, usePaymentMetadata } from "./shared";

// The gateway's price options; every arrival on a gateway page starts again
// from "15".
export function PriceSelector({ gatewayKey, notice }: { gatewayKey: string; notice?: string }) {
  const { t } = useTranslation();
  const [selected, setSelected] = useAtom(selectedTopUpPriceAtom);
  const { data } = usePaymentMetadata();
  useEffect(() => setSelected("15"), [setSelected]);
  const options = priceList(data, gatewayKey);
  const currency = data?.currency ?? "USD";
  return (
    <div className="flex flex-col gap-2">
      {notice && <p className="text-sm text-amber-300">{notice}</p>}
      <div className="grid grid-cols-5 gap-2" data-testid="price-options">
        {options.map((option) => {
          const id = String(option.original_price);
          const chosen = id === selected;
          return (
            <button
              type="button"
              key={id}
              aria-pressed={chosen}
              onClick={() => setSelected(id)}
              className={`flex flex-col items-center gap-1 rounded-lg border p-3 text-sm ${chosen ? "border-red-500 bg-red-500/10" : "border-white/10 bg-black/30"}`}
              data-testid="price-option"
            >
              <Gem className="size-5 text-sky-300" />
              <span className="font-semibold">{t("views.shop.payment.price.qp", { amount: option.mutated_price })}</span>
              {option.mutated_price_bonus !== 0 && (
                <span className="rounded bg-emerald-500/20 px-1 text-xs text-emerald-300">
                  {t("views.shop.payment.price.bonus", { amount: option.mutated_price_bonus })}
                </span>
              )}
              <span className="text-xs text-neutral-400">
                {option.original_price} {currency}
              </span>
            </button>
          );
        })}
      </div>
    </div>
  );
}
