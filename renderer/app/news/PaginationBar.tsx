import { ChevronLeft, ChevronRight } from "lucide-react";
import { useTranslation } from "react-i18next";
import { Link } from "react-router";
import { useWideWindow } from "./hooks";
import { pageEntries, type Paginated } from "./paginated";

const cell = "flex h-9 min-w-9 items-center justify-center rounded px-2 text-sm";

// The page-range bar under a paged list: links built by `href`, or, without
// it, buttons that call `onSelect`.
export function PaginationBar({
  document,
  href,
  onSelect,
}: {
  document: Paginated<unknown> | undefined;
  href?: (page: number) => string;
  onSelect?: (page: number) => void;
}) {
  const { t } = useTranslation();
  const wide = useWideWindow(768);
  const entries = document?.data;
  const hasEntries = Array.isArray(entries) ? entries.length > 0 : !!entries && Object.keys(entries).length > 0;
  if (!document || !hasEntries) return null;
  const current = document.current_page;
  const last = document.last_page;
  const target = (page: number, label: string, content: React.ReactNode, disabled = false) => {
    if (disabled) return <span className={`${cell} opacity-40`} aria-label={label} aria-disabled="true">{content}</span>;
    if (href) return <Link to={href(page)} aria-label={label} className={`${cell} hover:bg-white/10`}>{content}</Link>;
    return (
      <button type="button" aria-label={label} className={`${cell} hover:bg-white/10`} onClick={() => onSelect?.(page)}>
        {content}
      </button>
    );
  };
  return (
    <nav aria-label={t("common.pagination.label")} className="mt-6 flex justify-center" data-testid="pagination">
      <ul className="flex items-center gap-1">
        <li>{target(current - 1, t("common.pagination.previous"), <ChevronLeft className="size-4" />, current <= 1)}</li>
        {pageEntries(current, last, wide ? 2 : 0).map((entry, index) => (
          <li key={`${entry}-${index}`}>
            {entry === "..." ? (
              <span className={cell} aria-label={`${t("common.pagination.page")}${entry}`}>...</span>
            ) : entry === current ? (
              <span className={`${cell} bg-white/15 font-semibold`} aria-current="page" aria-label={`${t("common.pagination.page")}${entry}`}>
                {entry}
              </span>
            ) : (
              target(entry, `${t("common.pagination.page")}${entry}`, entry)
            )}
          </li>
        ))}
        <li>{target(current + 1, t("common.pagination.next"), <ChevronRight className="size-4" />, current >= last)}</li>
      </ul>
    </nav>
  );
}
