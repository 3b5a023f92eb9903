import { useTranslation } from "react-i18next";

export function NewBadge() {
  const { t } = useTranslation();
  return (
    <span className="ml-1.5 rounded bg-red-600 px-1.5 py-0.5 text-[10px] font-bold uppercase text-white" data-testid="new-badge">
      {t("common.badges.new")}
    </span>
  );
}
