import { useAtom } from "jotai";
import { useTranslation } from "react-i18next";
import { Link } from "react-router";
import useSWR from "swr";
import { DISCORD_INVITE_URL, DISCORD_WIDGET_URL } from "../../config";
import { ProductActionButton } from "../../download-button/ProductActionButton";
import { formatDate } from "../../i18n/dates";
import { installPromptTargetAtom } from "../../products/shared-state";
import { resolvedSlug, selectionLoading } from "../../products/selection";
import { useSelectedProduct } from "../../products/use-selected-product";
import { openOutside } from "../../shell/desktop";
import { AnnouncementChip } from "./AnnouncementChip";
import { mapAnnouncement } from "./announcement";
import { communityBox, fetchCommunityWidget, type CommunityMetadata } from "./community";

interface ArticleSummary {
  id: number | string;
  slug?: string;
  title?: string;
  description?: string;
  thumbnail?: string;
  published_at?: string;
}

function Placeholder({ className }: { className: string }) {
  return <div className={`animate-pulse rounded-lg bg-white/10 ${className}`} data-testid="dashboard-placeholder" />;
}

function CommunityBox() {
  const { t, i18n } = useTranslation();
  const metadata = useSWR<CommunityMetadata>("v3/discord/metadata");
  const widget = useSWR(DISCORD_WIDGET_URL, (url: string) => fetchCommunityWidget(url), {
    refreshInterval: 60_000,
    revalidateOnFocus: false,
  });
  const box = communityBox({
    metadata: metadata.data,
    metadataFailed: metadata.error !== undefined,
    widget: widget.data,
    widgetFailed: widget.error !== undefined,
  });
  if (!box.shown || (metadata.isLoading && !metadata.data)) return null;
  const invite = widget.data?.instant_invite || DISCORD_INVITE_URL;
  const online = new Intl.NumberFormat(i18n.language).format(widget.data?.presence_count ?? 0);
  return (
    <a
      href={invite}
      onClick={(event) => {
        event.preventDefault();
        openOutside(invite);
      }}
      className="flex flex-col gap-1 rounded-lg bg-black/40 p-4 hover:bg-black/50"
      data-testid="community-box"
    >
      <span className="text-xs font-semibold uppercase text-neutral-400">{t("dashboard.home.discord.heading")}</span>
      <span className="font-semibold">{t("dashboard.home.discord.server_name")}</span>
      {box.showOnline && (
        <span className="text-sm text-emerald-400" data-testid="community-online">
          {online} {t("dashboard.home.discord.online_label")}
        </span>
      )}
    </a>
  );
}

function LatestNews() {
  const { t } = useTranslation();
  const news = useSWR<{ data?: ArticleSummary[] }>("v3/article");
  if (news.error) return null;
  const articles = news.data?.data;
  if (articles && articles.length === 0) return null;
  return (
    <section className="flex flex-col gap-3" data-testid="latest-news">
      <h2 className="text-lg font-bold">{t("dashboard.latest_news.title")}</h2>
      {articles?.slice(0, 4).map((article) => {
        const date = formatDate(article.published_at, true, false, "MMMM D, YYYY");
        return (
          <Link
            key={article.id}
            to={`/news/${article.slug ?? "article"}/${article.id}`}
            className="flex gap-3 rounded-lg bg-black/40 p-2 hover:bg-black/50"
          >
            {article.thumbnail && <img src={article.thumbnail} alt="" className="h-16 w-28 rounded object-cover" />}
            <span className="flex flex-col">
              {date !== "INVALID DATE" && <span className="text-xs text-neutral-400">{date}</span>}
              <span className="font-semibold">{article.title}</span>
              <span className="line-clamp-2 text-sm text-neutral-300">{article.description}</span>
            </span>
          </Link>
        );
      })}
    </section>
  );
}

// The index page: the selected product with its download button, the
// newest announcement, and the community and news column.
export default function Dashboard() {
  const { t } = useTranslation();
  const { products, list, entry, detail, selectedId, selectedSlug, select } = useSelectedProduct();
  const [autoOpen, setAutoOpen] = useAtom(installPromptTargetAtom);
  const announcements = useSWR<{ data?: Record<string, unknown>[] }>("v3/content/launcher/announcements", {
    refreshInterval: 60_000,
  });
  const selection = { id: selectedId, slug: selectedSlug };
  const ownDetail = detail.data && detail.data.product?.id === selectedId ? detail.data : undefined;
  const loading = selectionLoading({
    selection,
    list,
    listLoading: products.isLoading,
    detail: detail.data,
    detailLoading: detail.isLoading,
  });
  const slug = resolvedSlug(selection, list, detail.data);
  const first = announcements.data?.data?.[0];
  return (
    <div className="flex min-h-full gap-10 px-12 pb-12 pt-16" data-route="routes/dashboard/page">
      <div className="flex max-w-[36rem] flex-1 flex-col gap-6">
        {loading ? (
          <>
            <Placeholder className="h-12 w-72" />
            <Placeholder className="h-16 w-96" />
            <Placeholder className="h-16 w-80" />
            <Placeholder className="h-8 w-64" />
          </>
        ) : (
          <>
            <div className="flex flex-col gap-2">
              <h1 className="text-5xl font-bold" data-testid="product-title">
                {ownDetail?.product.name || entry?.name || t("dashboard.home.hero.title")}
              </h1>
              <p className="text-neutral-300" data-testid="product-description">
                {ownDetail?.product.description || entry?.description || t("dashboard.home.hero.description")}
              </p>
            </div>
            <ProductActionButton
              detail={ownDetail}
              products={list}
              selectedId={selectedId}
              onSwitch={select}
              autoOpenProductId={autoOpen}
              onAutoOpenConsumed={() => setAutoOpen(null)}
              size="hero"
              profile="orvalinde"
            />
            {first && <AnnouncementChip announcement={mapAnnouncement(first)} />}
          </>
        )}
      </div>
      {slug && (
        <aside className="ml-auto flex w-80 flex-col gap-4" data-testid="dashboard-side">
          <fieldset disabled className="flex flex-col gap-2 rounded-lg bg-black/40 p-3">
            <legend className="px-1 text-xs font-semibold uppercase text-neutral-400">
              {t("dashboard.home.trailer.heading")}
            </legend>
            <img src="/backgrounds/dashboard-poster.webp" alt="" className="aspect-video w-full rounded object-cover" />
          </fieldset>
          <CommunityBox />
          <LatestNews />
        </aside>
      )}
    </div>
  );
}
