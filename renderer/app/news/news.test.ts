import { describe, expect, it } from "vitest";
import { articleIdFromParam } from "./ArticlePage";
import { pageEntries, pageFromQuery } from "./paginated";
import { articleListPath, articleShowPath, changelogPath, mergeChangelog, newestChangelogKey } from "./queries";

describe("page-range bar", () => {
  it.each<[number, number, number, (number | "...")[]]>([
    [10, 20, 2, [1, "...", 8, 9, 10, 11, 12, "...", 20]],
    [2, 20, 2, [1, 2, 3, 4, 5, 6, 7, "...", 20]],
    [19, 20, 2, [1, "...", 14, 15, 16, 17, 18, 19, 20]],
    [3, 5, 2, [1, 2, 3, 4, 5]],
    [10, 20, 0, [1, "...", 10, "...", 20]],
    [1, 1, 2, [1]],
  ])("page %i of %i with %i siblings", (current, last, siblings, entries) =>
    expect(pageEntries(current, last, siblings)).toEqual(entries),
  );

  it.each<[string | null, number]>([
    [null, 1],
    ["", 1],
    ["0", 1],
    ["abc", 1],
    ["3", 3],
  ])("page from the query %j is %i", (value, page) => expect(pageFromQuery(value)).toBe(page));
});

describe("changelog documents", () => {
  const a = { "2026-12-01": { 0: [] } };
  const b = { "2026-11-20": { 1: [] }, "2026-12-01": { 2: [{ id: 1, label: 1, description: "later" }] } };

  it("merges a list of objects in order, later keys winning, and keeps the first key newest", () => {
    const merged = mergeChangelog([a, b]);
    expect(Object.keys(merged)).toEqual(["2026-12-01", "2026-11-20"]);
    expect(merged["2026-12-01"]).toEqual(b["2026-12-01"]);
    expect(newestChangelogKey([a, b])).toBe("2026-12-01");
  });

  it.each<[unknown, string | null]>([
    [b, "2026-11-20"],
    [[], null],
    [{}, null],
    [null, null],
  ])("newest key of %j is %j", (data, key) => expect(newestChangelogKey(data)).toBe(key));
});

describe("news queries", () => {
  it.each<[string, number, string]>([
    ["", 1, "v3/article?page=1"],
    ["  ", 0, "v3/article"],
    [" dragon fire ", 2, "v3/article?search_text=dragon+fire&page=2"],
  ])("articles for %j on page %i", (search, page, path) => expect(articleListPath(search, page)).toBe(path));

  it.each<[string | undefined, string | null]>([
    ["12", "v3/article/show/12"],
    ["abc", null],
    ["0", null],
    ["-4", null],
    ["1.5", null],
    [undefined, null],
  ])("article id %j loads %j", (param, path) => expect(articleShowPath(articleIdFromParam(param))).toBe(path));

  it.each<[number | undefined, string | undefined, string]>([
    [1, undefined, "v3/article/changelog?page=1"],
    [2, "fix", "v3/article/changelog?page=2&query=fix"],
    [undefined, "", "v3/article/changelog"],
  ])("changelog page %j with %j", (page, query, path) => expect(changelogPath(page, query)).toBe(path));
});
