import { afterEach, describe, expect, it, vi } from "vitest";
import type { ProductDetail, ProductSummary } from "../agent/types";
import { autoLoginEnabled, launchArguments } from "./launch-arguments";
import {
  autoOpenProduct,
  correctedSelection,
  installComplete,
  resolvedSlug,
  selectionLoading,
  selectionText,
  selectProduct,
} from "./selection";

const list: ProductSummary[] = [
  { id: "a", slug: "alpha", status: "out_of_date", product_profile: "Live" },
  { id: "b", slug: "beta", status: "not_installed", product_profile: "Live", locked: true },
  { id: "c", slug: "gamma", status: "not_installed", product_profile: "Live" },
  { id: "d", slug: "delta", status: "not_installed", product_profile: "Test" },
  { id: "e", slug: "eps", status: "up_to_date", product_profile: "Live", install_complete: false },
];
const detailOf = (id: string, slug?: string): ProductDetail => ({ product: { id, slug } });

describe("product selection", () => {
  it.each<[unknown, string | null]>([
    ["  a ", "a"],
    ["", null],
    ["   ", null],
    [5, null],
    [null, null],
  ])("selection text %j: %j", (value, text) => expect(selectionText(value)).toBe(text));

  it("selects an id with its list slug", () => {
    expect(selectProduct(list, "c")).toEqual({ id: "c", slug: "gamma" });
    expect(selectProduct(list, "zz")).toEqual({ id: "zz", slug: null });
  });

  it.each<[string, { id: string | null; slug: string | null }, ProductDetail | undefined, string | null]>([
    ["the selected detail's slug", { id: "a", slug: "old" }, detailOf("a", "alpha-2"), "alpha-2"],
    ["no id", { id: null, slug: "old" }, detailOf("a", "alpha"), null],
    ["the list's slug", { id: "a", slug: "old" }, detailOf("c", "gamma"), "alpha"],
    ["the stored slug", { id: "zz", slug: "stored" }, undefined, "stored"],
  ])("resolved slug: %s", (_name, selection, detail, slug) => {
    expect(resolvedSlug(selection, list, detail)).toBe(slug);
  });

  it.each<[string, ProductSummary | undefined, boolean]>([
    ["install_complete true", { id: "x", install_complete: true, status: "not_installed" }, true],
    ["install_complete false wins over the status", list[4], false],
    ["out_of_date without the field", list[0], true],
    ["not_installed without the field", list[2], false],
    ["no entry", undefined, false],
  ])("install-complete: %s", (_name, entry, complete) => expect(installComplete(entry)).toBe(complete));

  it.each<[string, string | null]>([
    ["a", null],
    ["b", null],
    ["c", "c"],
    ["d", null],
    ["e", "e"],
    ["zz", null],
  ])("auto-open for %s: %j", (id, product) => expect(autoOpenProduct(list, id)).toBe(product));

  it.each<[string, Parameters<typeof selectionLoading>[0], boolean]>([
    [
      "list loading, other detail",
      {
        selection: { id: "a", slug: null },
        list: undefined,
        listLoading: true,
        detail: undefined,
        detailLoading: false,
      },
      true,
    ],
    [
      "list loading, the selected detail",
      {
        selection: { id: "a", slug: null },
        list: undefined,
        listLoading: true,
        detail: detailOf("a"),
        detailLoading: false,
      },
      false,
    ],
    [
      "locked product",
      { selection: { id: "b", slug: null }, list, listLoading: false, detail: undefined, detailLoading: false },
      false,
    ],
    [
      "no detail yet",
      { selection: { id: "a", slug: null }, list, listLoading: false, detail: undefined, detailLoading: true },
      true,
    ],
    [
      "another product's detail, loading",
      { selection: { id: "a", slug: null }, list, listLoading: false, detail: detailOf("c"), detailLoading: true },
      false,
    ],
    [
      "another product's detail, failed",
      { selection: { id: "a", slug: null }, list, listLoading: false, detail: detailOf("c"), detailLoading: false },
      true,
    ],
    [
      "no id, products listed",
      { selection: { id: null, slug: null }, list, listLoading: false, detail: undefined, detailLoading: false },
      true,
    ],
    [
      "no id, no products",
      { selection: { id: null, slug: null }, list: [], listLoading: false, detail: undefined, detailLoading: false },
      false,
    ],
  ])("loading: %s", (_name, input, loading) => expect(selectionLoading(input)).toBe(loading));

  it.each<[string, { id: string | null; slug: string | null }, { id: string | null; slug: string | null } | null]>([
    ["an unlisted id: the first product", { id: "zz", slug: null }, { id: "a", slug: "alpha" }],
    ["an unlisted id with a slug", { id: "zz", slug: "zed" }, { id: "a", slug: "alpha" }],
    ["nothing selected", { id: null, slug: null }, { id: "a", slug: "alpha" }],
    ["a stale slug", { id: "c", slug: "old" }, { id: "c", slug: "gamma" }],
    ["in order", { id: "c", slug: "gamma" }, null],
  ])("shell correction: %s", (_name, selection, corrected) => {
    expect(correctedSelection(selection, list)).toEqual(corrected);
  });
});

describe("launch arguments", () => {
  afterEach(() => vi.restoreAllMocks());
  const token = (value: string | Error) => () =>
    value instanceof Error ? Promise.reject(value) : Promise.resolve(value);

  it.each<[string, Parameters<typeof launchArguments>[0], string[]]>([
    [
      "name and token",
      { autoLogin: true, user: { username: " ann ", email: "a@x" }, requestGameToken: token(" tok ") },
      ["-login", "ann", "-password", "tok"],
    ],
    [
      "blank name: the e-mail",
      { autoLogin: true, user: { username: "  ", email: " a@x " }, requestGameToken: token("tok") },
      ["-login", "a@x", "-password", "tok"],
    ],
    ["blank token", { autoLogin: true, user: { username: "ann" }, requestGameToken: token("   ") }, []],
    ["failed token", { autoLogin: true, user: { username: "ann" }, requestGameToken: token(new Error("503")) }, []],
    ["no user", { autoLogin: true, user: null, requestGameToken: token("tok") }, []],
    ["automatic sign-in off", { autoLogin: false, user: { username: "ann" }, requestGameToken: token("tok") }, []],
  ])("%s", async (_name, input, args) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(await launchArguments(input)).toEqual(args);
  });

  it.each<[Record<string, unknown> | null, boolean]>([
    [{ autoLogin: false }, false],
    [{ autoLogin: true }, true],
    [{ autoLogin: "false" }, true],
    [{}, true],
    [null, true],
  ])("autoLogin in %j: %s", (settings, on) => expect(autoLoginEnabled(settings)).toBe(on));
});
