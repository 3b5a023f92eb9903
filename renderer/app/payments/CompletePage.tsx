import { useTranslation } from "react-i18next";
import { Link, useSearchParams } from "react-router";

export function CompletePage() {
  const { t } = useTranslation();
  const [params] = useSearchParams();
  const characterName = params.get("character_name");
  const realmName = params.get("realm_name");
  return (
    <main className="flex min-h-[60vh] items-center justify-center px-6">
      <section className="flex max-w-md flex-col items-center gap-4 rounded-lg bg-black/40 p-8 text-center" data-testid="order-complete">
        <h1 className="text-2xl font-bold">{t("views.shop.payment.complete.title")}</h1>
        {characterName !== null && realmName !== null && (
          <p>{t("views.shop.payment.complete.delivery", { characterName, realmName })}</p>
        )}
        <Link to="/" className="rounded bg-red-600 px-4 py-2 font-semibold">
          {t("views.shop.payment.complete.home")}
        </Link>
        <p className="text-sm text-neutral-400">
          {t("views.shop.payment.complete.need_help")}{" "}
          <Link to="/support" className="underline">
            {t("views.shop.payment.complete.contact")}
          </Link>
        </p>
      </section>
    </main>
  );
}
