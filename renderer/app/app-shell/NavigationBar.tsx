import { X } from "lucide-react";
import { NavLink, useLocation, useNavigate } from "react-router";
import { useTranslation } from "react-i18next";
import { useChangelogTracker } from "../news/changelog-tracker";
import { NewBadge } from "../news/NewBadge";
import { limitedEvent } from "../shop/realms";
import { useShopMetadata } from "../shop/RealmResourceProvider";
import { UserMenu } from "./UserMenu";

export type DesignProfile = "default" | "orvalinde";

const ITEMS = [
  { key: "home", to: "/" },
  { key: "news", to: "/news" },
  { key: "donate", to: "/shop/payment" },
  { key: "bugtracker", to: "/bugtracker" },
] as const;

const MULTIPLIER_STYLE: Record<number, string> = {
  3: "bg-gradient-to-r from-orange-500 to-amber-400",
  4: "bg-gradient-to-r from-orange-500 to-pink-500",
};

function DonateMultiplier() {
  const { t } = useTranslation();
  const multiplier = limitedEvent(useShopMetadata().data);
  if (multiplier < 2) return null;
  return (
    <NavLink
      to="/shop/payment"
      viewTransition
      className={`absolute left-1/2 top-full mt-0.5 -translate-x-1/2 whitespace-nowrap rounded px-1.5 text-[10px] font-bold text-white ${MULTIPLIER_STYLE[multiplier] ?? "bg-red-800"}`}
      data-testid="donate-multiplier"
    >
      {t("navbar.donate_multiplier", { multiplier })}
    </NavLink>
  );
}

function ChangelogHint() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const tracker = useChangelogTracker();
  if (!tracker.hintOpen) return null;
  return (
    <div
      role="dialog"
      aria-label={t("navbar.changelog_tooltip.title")}
      className="absolute left-0 top-full z-40 mt-3 w-64 rounded-md border border-white/10 bg-neutral-900 p-3 text-left text-sm font-normal shadow-lg"
      data-testid="changelog-hint"
    >
      <button
        type="button"
        aria-label={t("navbar.changelog_tooltip.dismiss")}
        className="absolute right-2 top-2 text-neutral-400 hover:text-white"
        onClick={tracker.closeHint}
      >
        <X className="size-4" />
      </button>
      <NewBadge />
      <p className="mt-2 font-semibold text-white">{t("navbar.changelog_tooltip.title")}</p>
      <p className="text-neutral-300">{t("navbar.changelog_tooltip.description")}</p>
      <button
        type="button"
        className="mt-2 rounded bg-red-600 px-2 py-1 text-xs font-semibold text-white"
        onClick={() => {
          tracker.closeHint();
          navigate(tracker.changelogAddress, { viewTransition: true });
        }}
      >
        {t("navbar.changelog_tooltip.cta")}
      </button>
    </div>
  );
}

export function itemActive(to: string, path: string): boolean {
  return to === "/" ? path === "/" : path.startsWith(to);
}

// The bar on top of every signed-in page: logo, the page items and the
// user menu. Both profiles show the same logo, so a profile change never
// fades it.
export function NavigationBar({
  profile,
  overlay = false,
  scrolled = false,
}: {
  profile: DesignProfile;
  overlay?: boolean;
  scrolled?: boolean;
}) {
  const { t } = useTranslation();
  const { pathname } = useLocation();
  const { hasUnread } = useChangelogTracker();
  const background = overlay
    ? scrolled
      ? "bg-[#131415]"
      : "bg-transparent"
    : profile === "orvalinde"
      ? "bg-black/20"
      : "bg-[#131415]";
  return (
    <nav
      className={`${overlay ? "sticky top-0 z-30 -mb-14" : "relative"} flex h-14 items-center gap-6 px-6 ${background}`}
      data-testid="navigation-bar"
      data-profile={profile}
    >
      <NavLink to="/" viewTransition className="flex items-center">
        <img src="/splash-logo.png" alt={t("navbar.logo_alt")} className="h-8" />
      </NavLink>
      <ul className="flex items-center gap-5 text-sm font-semibold">
        {ITEMS.map((item) => {
          const active = itemActive(item.to, pathname);
          return (
            <li key={item.key} className="relative">
              <NavLink
                to={item.to}
                viewTransition
                data-active={active || undefined}
                className={`${active ? "text-red-400" : "text-neutral-300 hover:text-white"} ${active && item.key !== "donate" ? "underline underline-offset-8" : ""}`}
              >
                {t(`navbar.${item.key}`)}
                {item.key === "news" && hasUnread && <NewBadge />}
              </NavLink>
              {item.key === "news" && <ChangelogHint />}
              {item.key === "donate" && <DonateMultiplier />}
            </li>
          );
        })}
      </ul>
      <div className="ml-auto">
        <UserMenu />
      </div>
    </nav>
  );
}
