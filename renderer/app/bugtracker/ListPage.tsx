import { useAtom } from "jotai";
import { ArrowDown, ArrowUp, CircleCheck, CircleDot } from "lucide-react";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Link, useNavigate, useParams, useSearchParams } from "react-router";
import useSWR from "swr";
import { SafeHtml } from "../html/SafeHtml";
import { formatDate } from "../i18n/dates";
import { useSearchValue, useWideWindow } from "../news/hooks";
import { PaginationBar } from "../news/PaginationBar";
import { pageFromQuery, type Paginated } from "../news/paginated";
import { SearchField } from "../news/SearchField";
import { pageServices } from "../page-services";
import { Badges, categoryText, optionalText, statusText } from "./labels";
import { listPath, showTypeOf, SHOW_SLUGS, SortDirection, SortType, statsPath, STATUS_CLOSED, toggleSort, type Report } from "./model";
import { refreshReportLists, scopeAtom, searchTextAtom, sortAtom } from "./state";
import { VoteControl } from "./VoteControl";

interface Stats {
  reported_7d?: number;
  resolved_7d?: number;
  reported?: number;
  resolved?: number;
}

export function voteReport(id: number, value: number) {
  return pageServices()
    .webApi.put("v3/bug-tracker/score", { json: { id, value } })
    .then(() => refreshReportLists());
}

function StatusCell({ report }: { report: Report }) {
  const closed = report.status === STATUS_CLOSED;
  return (
    <span className="flex items-center gap-1.5 text-sm">
      {closed ? <CircleCheck className="size-4 text-violet-400" /> : <CircleDot className="size-4 text-emerald-400" />}
      {statusText(report.status)}
      {report.status_optional !== -1 && <span className="text-xs text-neutral-400">({optionalText(report.status_optional)})</span>}
    </span>
  );
}

function Subject({ report, narrow }: { report: Report; narrow: boolean }) {
  return (
    <div className="flex flex-col gap-1">
      <Badges report={report} withCategory={narrow} />
      <span className="font-semibold">{report.title}</span>
      <SafeHtml html={report.description_markdown} className="line-clamp-2 text-xs text-neutral-400" />
    </div>
  );
}

const SORTABLE: [SortType, string][] = [
  [SortType.Id, "id"],
  [SortType.Score, "score"],
  [SortType.Priority, "priority"],
  [SortType.LastUpdate, "last_update"],
];

export function ListPage() {
  const { t } = useTranslation();
  const { slug } = useParams();
  const [params] = useSearchParams();
  const navigate = useNavigate();
  const [scope, setScope] = useAtom(scopeAtom);
  const [searchText, setSearchText] = useAtom(searchTextAtom);
  const [sort, setSort] = useAtom(sortAtom);
  const [field, setField] = useState(searchText);
  const applied = useSearchValue(field);
  useEffect(() => setSearchText(applied), [applied, setSearchText]);
  const wide = useWideWindow(768);
  const page = pageFromQuery(params.get("page"));
  const path = listPath({ slug, page, scope, search: searchText, sort });
  const list = useSWR<Paginated<Report[]>>(path, { keepPreviousData: true });
  const stats = useSWR<Stats>(statsPath(scope));
  const reports = Array.isArray(list.data?.data) ? list.data.data : undefined;
  const current = SHOW_SLUGS[showTypeOf(slug)];
  const s = stats.data ?? {};
  const tiles: [string, string, number, string][] = [
    ["remaining", "days", (s.reported_7d ?? 0) - (s.resolved_7d ?? 0), "reported_7d"],
    ["resolved", "days", s.resolved_7d ?? 0, "resolved_7d"],
    ["remaining", "all_time", (s.reported ?? 0) - (s.resolved ?? 0), "reported"],
    ["resolved", "all_time", s.resolved ?? 0, "resolved"],
  ];
  const sortEntry = sort[0];
  const header = (type: SortType, key: string) => {
    const active = sortEntry?.type === type;
    return (
      <button
        type="button"
        title={`${t("views.bugtracker.list.sort_by")} ${t(`views.bugtracker.list.sort.${key}`)}`}
        onClick={() => setSort(toggleSort(sort, type))}
        className="flex items-center gap-1"
        data-sort={key}
      >
        {t(`views.bugtracker.list.columns.${key}`)}
        {active && (sortEntry.direction === SortDirection.Descending ? <ArrowDown className="size-3" /> : <ArrowUp className="size-3" />)}
      </button>
    );
  };
  const pageHref = (n: number) => `/bugtracker${slug ? `/${slug}` : ""}?page=${n}`;
  return (
    <main className="mx-auto flex max-w-6xl flex-col gap-4 px-6 py-6" data-testid="bugtracker-list">
      <div className="flex flex-wrap items-end justify-between gap-4">
        <div>
          <p className="text-sm text-neutral-400">{t("views.bugtracker.list.brand")}</p>
          <h1 className="text-2xl font-bold">{t(scope === 1 ? "views.bugtracker.list.mine" : "views.bugtracker.list.all")}</h1>
        </div>
        <label className="flex items-center gap-2 text-sm">
          <input type="checkbox" role="switch" checked={scope === 1} onChange={() => setScope(scope === 1 ? 0 : 1)} />
          {t("views.bugtracker.list.only_mine")}
        </label>
        <SearchField value={field} onChange={setField} placeholder={t("views.bugtracker.list.search")} />
        <div className="flex flex-col items-end">
          <Link to="/bugtracker/create" className="rounded bg-red-600 px-4 py-2 text-sm font-semibold">
            {t("views.bugtracker.list.new_report")}
          </Link>
          <span className="text-xs text-neutral-400">{t("views.bugtracker.list.search_first")}</span>
        </div>
      </div>
      <div className="grid grid-cols-2 gap-3 md:grid-cols-4">
        {tiles.map(([kind, span, value, tileSlug]) => (
          <Link
            key={tileSlug}
            to={current === tileSlug ? "/bugtracker" : `/bugtracker/${tileSlug}`}
            className={`rounded-lg bg-black/30 p-3 ${current === tileSlug ? "ring-2 ring-red-500" : ""}`}
            data-testid={`tile-${tileSlug}`}
          >
            <p className="text-xs text-neutral-400">
              {t(`views.bugtracker.stats.${kind}`)} / {t(`views.bugtracker.stats.${span}`)}
            </p>
            <p className="text-2xl font-bold">{value}</p>
          </Link>
        ))}
      </div>
      {!reports ? (
        <div className="flex flex-col gap-2">
          {Array.from({ length: 5 }, (_, i) => (
            <div key={i} className="h-14 animate-pulse rounded bg-white/10" />
          ))}
        </div>
      ) : reports.length === 0 ? (
        <p className="text-neutral-400">{t("views.bugtracker.list.empty")}</p>
      ) : wide ? (
        <table className="w-full text-left text-sm" data-testid="report-table">
          <thead className="text-xs text-neutral-400">
            <tr>
              <th className="p-2">{header(SortType.Id, "id")}</th>
              <th className="p-2">{header(SortType.Score, "score")}</th>
              <th className="p-2">{header(SortType.Priority, "priority")}</th>
              <th className="p-2">{t("views.bugtracker.list.columns.category")}</th>
              <th className="p-2">{t("views.bugtracker.list.columns.status")}</th>
              <th className="p-2">{header(SortType.LastUpdate, "last_update")}</th>
            </tr>
          </thead>
          <tbody>
            {reports.map((report) => (
              <tr
                key={report.id}
                onClick={() => navigate(`/bugtracker/view/${report.id}`)}
                className={`cursor-pointer border-t border-white/5 hover:bg-white/5 ${(report.staff_comments_count ?? 0) > 0 ? "bg-sky-500/5" : ""}`}
                data-testid="report-row"
              >
                <td className="p-2">
                  <Link to={`/bugtracker/view/${report.id}`}>{report.id}</Link>
                </td>
                <td className="p-2">
                  <VoteControl score={report.score} vote={report.vote_state} onVote={(value) => voteReport(report.id, value)} />
                </td>
                <td className="p-2">
                  <Subject report={report} narrow={false} />
                </td>
                <td className="p-2">{categoryText(t, report.category)}</td>
                <td className="p-2">
                  <StatusCell report={report} />
                </td>
                <td className="p-2">{formatDate(report.updated_at, false, false, "MMM D, YYYY h:mm A")}</td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : (
        <div className="flex flex-col gap-2">
          <div className="flex gap-2 text-sm">
            <label>
              {t("views.bugtracker.list.sort_by")}{" "}
              <select
                value={sortEntry?.type}
                onChange={(e) => setSort([{ type: Number(e.target.value), direction: sortEntry?.direction ?? SortDirection.Descending }])}
                className="bg-black/40"
              >
                {SORTABLE.map(([type, key]) => (
                  <option key={key} value={type}>
                    {t(`views.bugtracker.list.sort.${key}`)}
                  </option>
                ))}
              </select>
            </label>
            <label>
              {t("views.bugtracker.list.direction")}{" "}
              <select
                value={sortEntry?.direction}
                onChange={(e) => setSort([{ type: sortEntry?.type ?? SortType.Id, direction: Number(e.target.value) }])}
                className="bg-black/40"
              >
                <option value={SortDirection.Ascending}>{t("views.bugtracker.list.ascending")}</option>
                <option value={SortDirection.Descending}>{t("views.bugtracker.list.descending")}</option>
              </select>
            </label>
          </div>
          {reports.map((report) => (
            <Link key={report.id} to={`/bugtracker/view/${report.id}`} className="flex gap-3 rounded-lg bg-black/30 p-3" data-testid="report-card">
              <VoteControl score={report.score} vote={report.vote_state} onVote={(value) => voteReport(report.id, value)} />
              <div className="flex-1">
                <p className="text-xs text-neutral-400">
                  #{report.id} · {formatDate(report.updated_at)}
                </p>
                <Subject report={report} narrow />
              </div>
              <StatusCell report={report} />
            </Link>
          ))}
        </div>
      )}
      <PaginationBar document={list.data} href={pageHref} />
    </main>
  );
}
