import { NavLink, useLocation } from "react-router";
import { useTranslation } from "react-i18next";
import { UserMenu } from "./UserMenu";

export type DesignProfile = "default" | "orvalinde";

const ITEMS = [
  { key: "home", to: "/" },
  { key: "news", to: "/news" },
  { key: "donate", to: "/shop/payment" },
  { key: "bugtracker", to: "/bugtracker" },
] as const;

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
            <li key={item.key}>
              <NavLink
                to={item.to}
                viewTransition
                data-active={active || undefined}
                className={`${active ? "text-red-400" : "text-neutral-300 hover:text-white"} ${active && item.key !== "donate" ? "underline underline-offset-8" : ""}`}
              >
                {t(`navbar.${item.key}`)}
              </NavLink>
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
