import { useAtom } from "jotai";
import { useEffect, useRef, useState } from "react";
import { Navigate, Outlet, useLocation } from "react-router";
import { ConnectionStatusToast } from "../app-shell/ConnectionStatusToast";
import { ComponentsDialog } from "../components-dialog/ComponentsDialog";
import { FloatingDownloadProgress } from "../app-shell/FloatingDownloadProgress";
import { NavigationBar, type DesignProfile } from "../app-shell/NavigationBar";
import { ChangelogTrackerProvider } from "../news/changelog-tracker";
import { componentsDialogOpenAtom, settingsDialogOpenAtom, settingsDialogTabAtom } from "../products/shared-state";
import { useProductSelectionKeeper, useSelectedProduct } from "../products/use-selected-product";
import { PageBackground, type BackgroundVisual } from "../screens/PageBackground";
import { SettingsDialog } from "../settings-dialog/SettingsDialog";

export const ORVALINDE_BACKGROUND: BackgroundVisual = {
  address: "/backgrounds/dashboard.webm",
  poster: "/backgrounds/dashboard-poster.webp",
  position: "center center",
  overlay:
    "radial-gradient(ellipse 55% 50% at 0% 18%, rgba(7, 9, 13, 0.72) 0%, rgba(7, 9, 13, 0.4) 45%, rgba(7, 9, 13, 0) 100%)",
};

const ARTICLE_PATH = /^\/news\/.+\/\d+/;

// The shop is switched off: only its payment pages stay.
export function shopRedirects(path: string): boolean {
  const shop = path === "/shop" || path.startsWith("/shop/");
  const payment = path === "/shop/payment" || path.startsWith("/shop/payment/");
  return shop && !payment;
}

// The frame of every signed-in page: navigation, the page in its scroll
// area, the offline notice, the floating progress and the dialog hosts.
export default function AppShell() {
  const { pathname, search } = useLocation();
  useProductSelectionKeeper();
  const { detail, list, selectedId } = useSelectedProduct();
  const selectedDetail = detail.data?.product?.id === selectedId ? detail.data : undefined;
  const [settingsOpen, setSettingsOpen] = useAtom(settingsDialogOpenAtom);
  const [settingsTab] = useAtom(settingsDialogTabAtom);
  const [componentsOpen, setComponentsOpen] = useAtom(componentsDialogOpenAtom);
  const scroller = useRef<HTMLDivElement>(null);
  const [scrolled, setScrolled] = useState(false);
  useEffect(() => {
    scroller.current?.scrollTo({ top: 0 });
    setScrolled(false);
  }, [pathname, search]);

  if (shopRedirects(pathname)) return <Navigate to="/" replace />;

  const home = pathname === "/";
  const profile: DesignProfile = home ? "orvalinde" : "default";
  const article = ARTICLE_PATH.test(pathname);
  return (
    <ChangelogTrackerProvider>
    <PageBackground hasBackground={home} background={ORVALINDE_BACKGROUND}>
      <div className="flex h-full flex-col pt-6" data-profile={profile}>
        {!article && <NavigationBar profile={profile} />}
        <div
          ref={scroller}
          className="relative flex-1 overflow-y-auto"
          onScroll={(event) => setScrolled(event.currentTarget.scrollTop > 0)}
          data-testid="page-scroll"
        >
          {article && <NavigationBar profile={profile} overlay scrolled={scrolled} />}
          <div className={home ? "" : "pb-6"}>
            <Outlet />
          </div>
        </div>
      </div>
      <ConnectionStatusToast />
      {!home && <FloatingDownloadProgress detail={selectedDetail} products={list} />}
      <SettingsDialog
        open={settingsOpen}
        onClose={() => setSettingsOpen(false)}
        firstProductId={settingsTab === "launcher" ? null : selectedId}
      />
      {selectedDetail && (
        <ComponentsDialog
          key={selectedDetail.product.id}
          detail={selectedDetail}
          open={componentsOpen}
          onClose={() => setComponentsOpen(false)}
        />
      )}
    </PageBackground>
    </ChangelogTrackerProvider>
  );
}
