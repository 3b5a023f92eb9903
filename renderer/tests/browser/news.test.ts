// The news pages and the shell's changelog mark in chromium: the board and
// its search, an article whose content tries to run code, the outline, the
// changelog tracker with its badge and hint, and the Donate multiplier.
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { screenshot } from "./support";
import { asked, pathOf, poll, startWebsite, visit, type Visit, type Website } from "./website";

let site: Website;
let current: Visit | undefined;

const article = (id: number, title: string, extra: Record<string, unknown> = {}) => ({
  id,
  slug: title.toLowerCase().replace(/\s+/g, "-"),
  title,
  description: `About ${title}`,
  author: "Scribe",
  published_at: "2026-12-01T10:00:00Z",
  headings: [],
  content_processed: "<p>Plain.</p>",
  ...extra,
});

beforeAll(async () => {
  site = await startWebsite();
  site.webApi.state.articles = [
    article(1, "Dragon Season", {
      headings: [
        { title: "Arrival", level: 2 },
        { title: "Hoard", level: 3 },
      ],
      content_processed:
        '<h2>Arrival</h2><p>Fire.<img src="/missing.png" onerror="window.__ranContent = 1"></p>' +
        "<script>window.__ranContent = 2</script><h3>Hoard</h3><p>Gold.</p>",
    }),
    article(2, "Winter Patch", { headings: [{ title: "Only", level: 2 }], content_processed: "<h2>Only</h2>" }),
    article(3, "Market Day"),
  ];
  site.webApi.state.changelog = [
    { "2026-12-10": { 1: [{ id: 1, label: 1, description: "Talent trees reworked." }] } },
    { "2026-12-01": { 0: [{ id: 2, label: 0, description: "Old news." }] } },
  ];
  site.webApi.state.shopMetadata = { limited_event: 2 };
});

afterEach(async () => {
  await current?.context.close();
  current = undefined;
});

afterAll(async () => {
  await site?.stop();
});

describe("news pages", () => {
  it("opens the board, searches after a pause, and renders an article without running its code", async () => {
    current = await visit(site, "/news");
    const { page } = current;
    await poll(() => pathOf(page)).toBe("/news/board");
    await page.getByTestId("featured-article").first().waitFor();
    await page.getByPlaceholder("Search for characters, pages, and more...").pressSequentially("dra", { delay: 40 });
    await poll(() => asked(site.webApi, "v3/article")).toContain("v3/article?search_text=dra&page=1");
    expect(asked(site.webApi, "v3/article").filter((p) => p.includes("search_text=d&") || p.includes("search_text=dr&"))).toEqual([]);
    await poll(() => page.getByTestId("article-row").count()).toBe(1);

    await page.getByRole("link", { name: /Dragon Season/ }).click();
    await poll(() => pathOf(page)).toBe("/news/dragon-season/1");
    await page.locator("#content h3").waitFor();
    expect(await page.locator("#content h2, #content h3").evaluateAll((list) => list.map((h) => h.id))).toEqual([
      "heading-0",
      "heading-1",
    ]);
    expect(await page.getByTestId("article-outline").locator("li").allTextContents()).toEqual(["Arrival", "Hoard"]);
    expect(await page.locator("#content script, #content [onerror]").count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __ranContent?: number }).__ranContent)).toBeUndefined();
    await screenshot(page, "news-article");

    await page.evaluate(() => history.pushState(null, "", "/news/winter-patch/2"));
    await page.evaluate(() => dispatchEvent(new PopStateEvent("popstate")));
    await poll(() => page.locator("#content h2").textContent()).toBe("Only");
    expect(await page.getByTestId("article-outline").count()).toBe(0);
  });

  it("loads no article for an id that is not a number", async () => {
    const shown = () => site.webApi.requests.filter((r) => r.path.startsWith("/api/v3/article/show/")).length;
    const before = shown();
    const lists = asked(site.webApi, "v3/article").length;
    current = await visit(site, "/news/x/abc");
    await current.page.getByTestId("article-page").waitFor();
    // The latest articles load; the article itself is never asked for.
    await poll(() => asked(site.webApi, "v3/article").length).toBeGreaterThan(lists);
    expect(shown()).toBe(before);
  });
});

describe("changelog mark and Donate multiplier", () => {
  it("marks unread notes, hints once on Home, and clears both on the changelog", async () => {
    current = await visit(site, "/", { storage: { "orvalinde.launcher.changelog.last-seen": "2026-12-01" } });
    const { page } = current;
    const nav = page.getByTestId("navigation-bar");
    await poll(() => nav.getByTestId("donate-multiplier").textContent()).toBe("2x QP!");
    await poll(() => nav.getByRole("link", { name: /News/ }).getByTestId("new-badge").count()).toBe(1);
    await page.getByTestId("changelog-hint").waitFor();
    expect(await page.getByTestId("changelog-hint").textContent()).toContain("New patch notes");
    await screenshot(page, "news-changelog-hint");
    await page.getByRole("button", { name: "Dismiss changelog hint" }).click();
    await poll(() => page.getByTestId("changelog-hint").count()).toBe(0);

    await nav.getByRole("link", { name: /News/ }).click();
    await poll(() => pathOf(page)).toBe("/news/board");
    await nav.getByRole("link", { name: "Home" }).click();
    await poll(() => pathOf(page)).toBe("/");
    expect(await page.getByTestId("changelog-hint").count()).toBe(0);

    await page.goto(`${site.server.origin}/news/changelog/legacy`);
    await poll(() => pathOf(page)).toBe("/news/changelog");
    await poll(() => page.getByTestId("changelog-group").count()).toBe(2);
    expect(await page.getByTestId("changelog-group").first().textContent()).toContain("Talent trees reworked.");
    await poll(() => page.evaluate(() => localStorage.getItem("orvalinde.launcher.changelog.last-seen"))).toBe(
      "2026-12-10",
    );
    await poll(() => page.getByTestId("new-badge").count()).toBe(0);
    await screenshot(page, "news-changelog");
  });
});
