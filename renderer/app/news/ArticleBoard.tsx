import { useState } from "react";
import { useTranslation } from "react-i18next";
import { Link, useSearchParams } from "react-router";
import useSWR from "swr";
import { formatDate } from "../i18n/dates";
import { useSearchValue, useWideWindow } from "./hooks";
import { NewsTabs } from "./NewsTabs";
import { PaginationBar } from "./PaginationBar";
import { SearchField } from "./SearchField";
import { pageFromQuery, type Paginated } from "./paginated";
import { articleListPath, type Article } from "./queries";

export const articleHref = (article: Article) => `/news/${article.slug}/${article.id}`;

function FeaturedCard({ article, large }: { article: Article; large: boolean }) {
  const { t } = useTranslation();
  return (
    <Link
      to={articleHref(article)}
      className={`group relative block overflow-hidden rounded-lg bg-black/40 ${large ? "col-span-2 row-span-2 min-h-80" : "min-h-40"}`}
      data-testid="featured-article"
    >
      {article.thumbnail && <img src={article.thumbnail} alt="" className="absolute inset-0 size-full object-cover opacity-70" />}
      <div className="absolute inset-x-0 bottom-0 bg-gradient-to-t from-black/90 p-4">
        <span className="text-xs font-semibold text-red-400">{t("views.news.board.news_article")}</span>
        <h3 className="font-semibold">{article.title}</h3>
        <span className="text-xs text-neutral-400">{formatDate(article.published_at, true)}</span>
        <span className="hidden text-xs font-bold group-hover:block">{t("views.news.board.read_now")}</span>
      </div>
    </Link>
  );
}

export function ArticleRow({ article, relative = false }: { article: Article; relative?: boolean }) {
  return (
    <Link to={articleHref(article)} className="flex gap-4 rounded-lg bg-black/30 p-3 hover:bg-black/50" data-testid="article-row">
      {article.thumbnail && <img src={article.thumbnail} alt="" className="h-20 w-32 rounded object-cover" />}
      <div className="flex flex-col gap-1">
        <h3 className="font-semibold">{article.title}</h3>
        {article.description && <p className="text-sm text-neutral-300">{article.description}</p>}
        <span className="text-xs text-neutral-400">{formatDate(article.published_at, true, relative)}</span>
      </div>
    </Link>
  );
}

export function ArticleBoard() {
  const { t } = useTranslation();
  const [params] = useSearchParams();
  const [field, setField] = useState("");
  const search = useSearchValue(field);
  const page = pageFromQuery(params.get("page"));
  const wide = useWideWindow(1024);
  const { data } = useSWR<Paginated<Article[]>>(articleListPath(search, page));
  const articles = Array.isArray(data?.data) ? data.data : undefined;
  const featured = wide && page === 1 && search.trim() === "" && articles ? articles.slice(0, 5) : [];
  const rows = articles ? articles.slice(featured.length) : [];
  return (
    <main className="mx-auto max-w-6xl px-6 py-6">
      <NewsTabs />
      <div className="mb-6 flex flex-wrap items-center justify-between gap-4">
        <h1 className="text-2xl font-bold">{t("views.news.board.title")}</h1>
        <SearchField value={field} onChange={setField} placeholder={t("views.news.board.search_placeholder")} />
      </div>
      {!articles ? (
        <div className="grid gap-3" data-testid="news-placeholder">
          {Array.from({ length: 4 }, (_, i) => (
            <div key={i} className="h-24 animate-pulse rounded-lg bg-white/10" />
          ))}
        </div>
      ) : articles.length === 0 ? (
        <p className="text-neutral-400">{t("views.news.board.empty")}</p>
      ) : (
        <>
          {featured.length > 0 && (
            <div className="mb-4 grid grid-cols-4 gap-3">
              {featured.map((article, index) => (
                <FeaturedCard key={article.id} article={article} large={index === 0} />
              ))}
            </div>
          )}
          <div className="grid gap-3">
            {rows.map((article) => (
              <ArticleRow key={article.id} article={article} />
            ))}
          </div>
        </>
      )}
      <PaginationBar document={data} href={(n) => `/news/board?page=${n}`} />
    </main>
  );
}
