import { ChevronDown } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { useSearchParams } from "react-router";
import useSWR from "swr";
import { useSearchValue } from "./hooks";
import { NewsTabs } from "./NewsTabs";
import { PaginationBar } from "./PaginationBar";
import { pageFromQuery, type Paginated } from "./paginated";
import { CATEGORY_KEYS, changelogPath, LABELS, mergeChangelog, type ChangelogEntry } from "./queries";
import { SearchField } from "./SearchField";

function Group({ groupKey, categories, open, onToggle }: {
  groupKey: string;
  categories: Record<string, ChangelogEntry[]>;
  open: boolean;
  onToggle(): void;
}) {
  const { t } = useTranslation();
  const numbers = Object.keys(categories).sort((a, b) => Number(a) - Number(b));
  return (
    <section className="rounded-lg bg-black/30" data-testid="changelog-group">
      <button type="button" onClick={onToggle} aria-expanded={open} className="flex w-full items-center justify-between p-4 text-left">
        <span>
          {t("views.news.changelog.changes_made_on")} <strong>{groupKey}</strong>
        </span>
        <ChevronDown className={`size-4 transition-transform ${open ? "rotate-180" : ""}`} />
      </button>
      {open && (
        <div className="flex flex-col gap-4 px-4 pb-4">
          {numbers.map((number) => {
            const category = CATEGORY_KEYS[Number(number)];
            return (
              <div key={number}>
                <h3 className="mb-2 font-semibold">{category ? t(`views.news.changelog.categories.${category}`) : number}</h3>
                <ul className="flex flex-col gap-1.5">
                  {(categories[number] ?? []).map((entry) => {
                    const label = LABELS[entry.label];
                    return (
                      <li key={entry.id} className="flex items-start gap-2 text-sm">
                        <span className={`rounded px-1.5 py-0.5 text-xs font-semibold ${label?.style ?? "bg-white/10"}`}>
                          {label ? t(`views.news.changelog.labels.${label.key}`) : entry.label}
                        </span>
                        <span>{entry.description}</span>
                      </li>
                    );
                  })}
                </ul>
              </div>
            );
          })}
        </div>
      )}
    </section>
  );
}

export function Changelog() {
  const { t } = useTranslation();
  const [params] = useSearchParams();
  const [field, setField] = useState("");
  const query = useSearchValue(field).trim();
  const page = pageFromQuery(params.get("page"));
  const { data } = useSWR<Paginated<unknown>>(changelogPath(page, query));
  const [closed, setClosed] = useState<Record<string, boolean>>({});
  const groups = data ? mergeChangelog(data.data) : undefined;
  const keys = groups ? Object.keys(groups) : [];
  return (
    <main className="mx-auto max-w-5xl px-6 py-6">
      <NewsTabs />
      <div className="mb-6 flex flex-wrap items-end justify-between gap-4">
        <div>
          <h1 className="text-2xl font-bold">{t("views.news.changelog.title")}</h1>
          <p className="text-sm text-neutral-400">{t("views.news.changelog.sorted")}</p>
        </div>
        <SearchField value={field} onChange={setField} placeholder={t("views.news.changelog.search_placeholder")} />
      </div>
      {!groups ? (
        <div className="flex flex-col gap-3" data-testid="changelog-placeholder">
          {Array.from({ length: 4 }, (_, i) => (
            <div key={i} className="h-20 animate-pulse rounded-lg bg-white/10" />
          ))}
        </div>
      ) : keys.length === 0 ? (
        <p className="text-neutral-400">{t("views.news.changelog.empty")}</p>
      ) : (
        <div className="flex flex-col gap-3">
          {keys.map((key) => (
            <Group
              key={key}
              groupKey={key}
              categories={groups[key] ?? {}}
              open={!closed[key]}
              onToggle={() => setClosed((current) => ({ ...current, [key]: !current[key] }))}
            />
          ))}
        </div>
      )}
      <PaginationBar document={data} href={(n) => `/news/changelog?page=${n}`} />
    </main>
  );
}
