import { Lock } from "lucide-react";
import { useTranslation } from "react-i18next";
import { CATEGORIES, OPTIONAL_STATUSES, PRIORITIES, STATUS_CLOSED, type Report } from "./model";

export function PriorityBadge({ priority }: { priority: number }) {
  const { t } = useTranslation();
  const entry = PRIORITIES[priority];
  return (
    <span className={`rounded px-1.5 py-0.5 text-xs font-semibold ${entry?.style ?? "bg-white/10"}`}>
      {entry ? t(`views.bugtracker.priority.${entry.key}`) : priority}
    </span>
  );
}

export function categoryText(t: (key: string) => string, category: number): string {
  const key = CATEGORIES[category];
  return key ? t(`views.bugtracker.category.${key}`) : String(category);
}

export function statusText(status: number): string {
  return status === STATUS_CLOSED ? "Closed" : "Open";
}

export function optionalText(status: number): string {
  return OPTIONAL_STATUSES[status] ?? String(status);
}

export function Badges({
  report,
  withCategory = false,
  priorityLabel = false,
}: {
  report: Report;
  withCategory?: boolean;
  priorityLabel?: boolean;
}) {
  const { t } = useTranslation();
  return (
    <div className="flex flex-wrap items-center gap-1.5">
      {(report.staff_comments_count ?? 0) > 0 && (
        <span className="rounded bg-sky-500/20 px-1.5 py-0.5 text-xs font-semibold text-sky-300">{t("views.bugtracker.gm_response")}</span>
      )}
      {priorityLabel && <span className="text-xs text-neutral-400">{t("views.bugtracker.view.priority")}</span>}
      <PriorityBadge priority={report.priority} />
      {withCategory && <span className="rounded bg-white/10 px-1.5 py-0.5 text-xs">{categoryText(t, report.category)}</span>}
      {report.public === false && (
        <span className="flex items-center gap-1 rounded bg-white/10 px-1.5 py-0.5 text-xs">
          <Lock className="size-3" />
          {t("views.bugtracker.private")}
        </span>
      )}
    </div>
  );
}
