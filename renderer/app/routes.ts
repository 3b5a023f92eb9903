import { type RouteConfig, index, layout, route } from "@react-router/dev/routes";

// Route ids are fixed: other parts of the launcher and saved navigation state
// name them. No catch-all and no route-level error boundaries.
const r = (path: string, file: string, id = file.replace(/\.tsx$/, "")) => route(path, file, { id });
const l = (file: string, children: RouteConfig) => layout(file, { id: file.replace(/\.tsx$/, "") }, children as never);

export default [
  r("login", "routes/login/page.tsx"),
  r("logout", "routes/logout/page.tsx"),
  l("routes/_app-shell.tsx", [
    index("routes/dashboard/page.tsx", { id: "routes/dashboard/page" }),
    r("bugtracker/welcome", "routes/bugtracker/BugTrackerWelcome.tsx"),
    l("routes/bugtracker/BugTrackerLayout.tsx", [
      r("bugtracker", "routes/bugtracker/Bugtracker.tsx"),
      r("bugtracker/:slug", "routes/bugtracker/Bugtracker.tsx", "bugtracker-by-slug"),
      r("bugtracker/view/:id", "routes/bugtracker/BugTrackerView.tsx"),
      r("bugtracker/create", "routes/bugtracker/BugTrackerCreate.tsx"),
      r("bugtracker/edit/:id", "routes/bugtracker/BugTrackerEdit.tsx"),
    ]),
    r("support", "routes/support/page.tsx"),
    r("shop", "routes/shop/ShopSelectionPage.tsx"),
    r("shop/cart", "routes/shop/ShopSelectionPage.tsx", "shop-cart"),
    r("shop/:realm/cart", "routes/shop/ShopSelectionPage.tsx", "shop-realm-cart"),
    r("shop/:realm/:item/:name_slug", "routes/shop/[...item]/ShopItemPageRoute.tsx"),
    l("routes/shop/ShopLayout.tsx", [r("shop/:realm", "routes/shop/ShopPage.tsx")]),
    l("routes/shop/payment/(methods)/layout.tsx", [
      r("shop/payment", "routes/shop/payment/page.tsx"),
      r("shop/payment/coinbase", "routes/shop/payment/(methods)/coinbase/page.tsx"),
      r("shop/payment/crypto", "routes/shop/payment/(methods)/crypto/page.tsx"),
      r("shop/payment/cryptomus", "routes/shop/payment/(methods)/cryptomus/page.tsx"),
      r("shop/payment/paypal", "routes/shop/payment/(methods)/paypal/page.tsx"),
      r("shop/payment/paymentwall", "routes/shop/payment/(methods)/paymentwall/page.tsx"),
      r("shop/payment/paymentwall_verify", "routes/shop/payment/(methods)/paymentwall_verify/page.tsx"),
      r("shop/payment/tbank", "routes/shop/payment/(methods)/tbank/page.tsx"),
    ]),
    r("shop/payment/complete", "routes/shop/payment/complete/page.tsx"),
    r("news", "routes/news/redirect.tsx"),
    l("routes/news/page.tsx", [
      r("news/board", "routes/news/board/page.tsx"),
      r("news/changelog", "routes/news/changelog/page.tsx"),
      r("news/changelog/:legacyRealmType", "routes/news/changelog/redirect.tsx"),
      r("news/:slug/:id", "routes/news/[...slug]/page.tsx"),
    ]),
  ]),
] satisfies RouteConfig;
