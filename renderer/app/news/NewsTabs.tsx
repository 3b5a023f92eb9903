import { useTranslation } from "react-i18next";
import { Link, useLocation } from "react-router";
import { useChangelogTracker } from "./changelog-tracker";
import { NewBadge } from "./NewBadge";

export function NewsTabs() {
  const { t } = useTranslation();
  const { pathname } = useLocation();
  const { hasUnread } = useChangelogTracker();
  const tab = (to: string, label: string, active: boolean, badge = false) => (
    <Link
      to={to}
      data-active={active || undefined}
      className={`rounded-md px-4 py-2 text-sm font-semibold ${active ? "bg-white/15 text-white" : "text-neutral-400 hover:text-white"}`}
    >
      {label}
      {badge && <NewBadge />}
    </Link>
  );
  return (
    <div className="mb-6 flex gap-2" role="tablist" data-testid="news-tabs">
      {tab("/news/board", t("views.news.tabs.articles"), pathname === "/news/board")}
      {tab("/news/changelog", t("views.news.tabs.changelog"), pathname.startsWith("/news/changelog"), hasUnread)}
    </div>
  );
}
