// The built interface's route table, read from the manifest the build wrote
// (npm run build comes first).
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

const assets = new URL("../../build/client/assets/", import.meta.url).pathname;

interface ManifestRoute {
  id: string;
  parentId?: string;
  path?: string;
  index?: boolean;
  hasErrorBoundary: boolean;
}

function builtRoutes(): Record<string, ManifestRoute> {
  const file = readdirSync(assets).find((name) => /^manifest-.*\.js$/.test(name));
  if (!file) throw new Error(`no route manifest in ${assets}; run npm run build first`);
  const text = readFileSync(join(assets, file), "utf8");
  const json = text.slice(text.indexOf("{"), text.lastIndexOf("}") + 1);
  return (JSON.parse(json) as { routes: Record<string, ManifestRoute> }).routes;
}

const shell = "routes/_app-shell";
const bugs = "routes/bugtracker/BugTrackerLayout";
const pay = "routes/shop/payment/(methods)/layout";
const news = "routes/news/page";
const table: [string, string | undefined, string][] = [
  ["routes/login/page", "login", "root"],
  ["routes/logout/page", "logout", "root"],
  [shell, undefined, "root"],
  ["routes/dashboard/page", undefined, shell],
  ["routes/bugtracker/BugTrackerWelcome", "bugtracker/welcome", shell],
  [bugs, undefined, shell],
  ["routes/bugtracker/Bugtracker", "bugtracker", bugs],
  ["bugtracker-by-slug", "bugtracker/:slug", bugs],
  ["routes/bugtracker/BugTrackerView", "bugtracker/view/:id", bugs],
  ["routes/bugtracker/BugTrackerCreate", "bugtracker/create", bugs],
  ["routes/bugtracker/BugTrackerEdit", "bugtracker/edit/:id", bugs],
  ["routes/support/page", "support", shell],
  ["routes/shop/ShopSelectionPage", "shop", shell],
  ["shop-cart", "shop/cart", shell],
  ["shop-realm-cart", "shop/:realm/cart", shell],
  ["routes/shop/[...item]/ShopItemPageRoute", "shop/:realm/:item/:name_slug", shell],
  ["routes/shop/ShopLayout", undefined, shell],
  ["routes/shop/ShopPage", "shop/:realm", "routes/shop/ShopLayout"],
  [pay, undefined, shell],
  ["routes/shop/payment/page", "shop/payment", pay],
  ["routes/shop/payment/(methods)/coinbase/page", "shop/payment/coinbase", pay],
  ["routes/shop/payment/(methods)/crypto/page", "shop/payment/crypto", pay],
  ["routes/shop/payment/(methods)/cryptomus/page", "shop/payment/cryptomus", pay],
  ["routes/shop/payment/(methods)/paypal/page", "shop/payment/paypal", pay],
  ["routes/shop/payment/(methods)/paymentwall/page", "shop/payment/paymentwall", pay],
  ["routes/shop/payment/(methods)/paymentwall_verify/page", "shop/payment/paymentwall_verify", pay],
  ["routes/shop/payment/(methods)/tbank/page", "shop/payment/tbank", pay],
  ["routes/shop/payment/complete/page", "shop/payment/complete", shell],
  ["routes/news/redirect", "news", shell],
  [news, undefined, shell],
  ["routes/news/board/page", "news/board", news],
  ["routes/news/changelog/page", "news/changelog", news],
  ["routes/news/changelog/redirect", "news/changelog/:legacyRealmType", news],
  ["routes/news/[...slug]/page", "news/:slug/:id", news],
];

describe("route table", () => {
  it("has the root and exactly these 34 routes under it, with no catch-all and no error boundary", () => {
    const routes = builtRoutes();
    expect(Object.keys(routes).sort()).toEqual(["root", ...table.map(([id]) => id)].sort());
    for (const [id, path, parent] of table) {
      expect({ id, path: routes[id].path, parent: routes[id].parentId }).toEqual({ id, path, parent });
    }
    expect(routes["routes/dashboard/page"].index).toBe(true);
    expect(Object.values(routes).some((r) => r.path?.includes("*"))).toBe(false);
    expect(Object.values(routes).filter((r) => r.hasErrorBoundary)).toEqual([]);
  });
});
