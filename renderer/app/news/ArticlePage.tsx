import { ArrowUp, ChevronDown } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Link, useParams, useSearchParams } from "react-router";
import useSWR from "swr";
import { ArticleHtml } from "../html/SafeHtml";
import { formatDate } from "../i18n/dates";
import { ArticleRow } from "./ArticleBoard";
import { useWideWindow } from "./hooks";
import { pageFromQuery, type Paginated } from "./paginated";
import { articleListPath, articleShowPath, type Article } from "./queries";

const OUTLINE_OFFSET = 84;

export function articleIdFromParam(value: string | undefined): number {
  const id = Number(value);
  return value !== undefined && value.trim() !== "" && Number.isFinite(id) && id !== 0 ? id : 0;
}

// Numbers the content's headings that have text, so the outline can reach them.
function numberHeadings(root: HTMLElement | null): void {
  if (!root) return;
  let index = 0;
  for (const heading of root.querySelectorAll<HTMLElement>("h1, h2, h3")) {
    if (heading.textContent?.trim()) heading.id = `heading-${index++}`;
  }
}

function scroller(from: HTMLElement | null): HTMLElement | null {
  return from?.closest<HTMLElement>('[data-testid="page-scroll"]') ?? null;
}

function scrollToHeading(index: number, area: HTMLElement | null): void {
  const target = document.getElementById(`heading-${index}`);
  if (!target || !area) return;
  const view = area.getBoundingClientRect();
  const box = target.getBoundingClientRect();
  const visible = box.top >= view.top + OUTLINE_OFFSET && box.bottom <= view.bottom;
  if (visible) return;
  area.scrollTo({ top: area.scrollTop + box.top - view.top - OUTLINE_OFFSET, behavior: "smooth" });
}

function Outline({ headings, onChoose }: { headings: NonNullable<Article["headings"]>; onChoose(index: number): void }) {
  return (
    <ol className="flex list-decimal flex-col gap-1 pl-5 text-sm" data-testid="article-outline">
      {headings.map((heading, index) => (
        <li key={index} className={heading.level === 3 ? "ml-4" : ""}>
          <button type="button" className="text-left text-neutral-300 hover:text-white" onClick={() => onChoose(index)}>
            {heading.title}
          </button>
        </li>
      ))}
    </ol>
  );
}

export function ArticlePage() {
  const { t } = useTranslation();
  const params = useParams();
  const [query] = useSearchParams();
  const id = articleIdFromParam(params.id);
  const article = useSWR<Article>(articleShowPath(id));
  const latest = useSWR<Paginated<Article[]>>(articleListPath("", pageFromQuery(query.get("page"))));
  const wide = useWideWindow(1024);
  const top = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const [outlineOpen, setOutlineOpen] = useState(false);
  const [farDown, setFarDown] = useState(false);
  const data = article.data;

  useEffect(() => numberHeadings(content.current), [data]);

  // The first wheel movement takes the reader past the opening section.
  useEffect(() => {
    const area = scroller(top.current);
    if (!area) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const onWheel = () => {
      area.removeEventListener("wheel", onWheel);
      timer = setTimeout(() => area.scrollBy({ top: window.innerHeight, behavior: "smooth" }), 300);
    };
    const onScroll = () => setFarDown(area.scrollTop > window.innerHeight);
    area.addEventListener("wheel", onWheel, { passive: true });
    area.addEventListener("scroll", onScroll, { passive: true });
    return () => {
      clearTimeout(timer);
      area.removeEventListener("wheel", onWheel);
      area.removeEventListener("scroll", onScroll);
    };
  }, [id]);

  const headings = data?.headings ?? [];
  const showOutline = headings.length >= 2;
  const choose = (index: number) => scrollToHeading(index, scroller(top.current));
  const latestArticles = Array.isArray(latest.data?.data) ? latest.data.data.slice(0, 5) : [];

  return (
    <div ref={top} data-testid="article-page">
      <section className="relative flex h-screen flex-col items-center justify-center gap-3 overflow-hidden text-center">
        {data?.background && <img src={data.background} alt="" className="absolute inset-0 size-full object-cover opacity-60" />}
        <div className="relative flex flex-col items-center gap-2">
          <h1 className="text-4xl font-bold">{data?.title}</h1>
          {data && (
            <p className="text-sm">
              {t("views.news.article.by")} <strong>{data.author}</strong>
            </p>
          )}
          <span className="mt-8 text-xs uppercase tracking-widest">{t("views.news.article.scroll_to_begin")}</span>
          <ChevronDown className="size-6 animate-bounce" />
        </div>
      </section>
      <div className="mx-auto flex max-w-6xl flex-col gap-4 px-6 py-8">
        <Link to="/news/board" className="text-sm text-red-400 hover:underline">
          {t("views.news.article.view_all")}
        </Link>
        {data && (
          <>
            <h2 className="text-3xl font-bold">{data.title}</h2>
            <p className="text-sm text-neutral-400">
              {t("views.news.article.by")} <strong>{data.author}</strong> · {formatDate(data.published_at, true, true)}
            </p>
            {showOutline && !wide && (
              <div className="rounded-lg bg-black/30 p-3">
                <button type="button" aria-expanded={outlineOpen} onClick={() => setOutlineOpen(!outlineOpen)} className="font-semibold">
                  {t("views.news.article.outline")}
                </button>
                {outlineOpen && <Outline headings={headings} onChoose={choose} />}
              </div>
            )}
            <div className="flex gap-8">
              <div ref={content} className="min-w-0 flex-1">
                <ArticleHtml html={data.content_processed} />
              </div>
              {showOutline && wide && (
                <aside className="sticky top-20 w-64 self-start">
                  <Outline headings={headings} onChoose={choose} />
                </aside>
              )}
            </div>
          </>
        )}
        <h2 className="mt-8 text-xl font-bold">{t("views.news.article.latest")}</h2>
        <div className="grid gap-3">
          {latestArticles.map((entry) => (
            <ArticleRow key={entry.id} article={entry} relative />
          ))}
        </div>
      </div>
      {farDown && (
        <button
          type="button"
          aria-label={t("views.news.article.back_to_top")}
          className="fixed bottom-6 right-6 rounded-full bg-red-600 p-3"
          onClick={() => scroller(top.current)?.scrollTo({ top: 0, behavior: "smooth" })}
        >
          <ArrowUp className="size-4" />
        </button>
      )}
    </div>
  );
}
