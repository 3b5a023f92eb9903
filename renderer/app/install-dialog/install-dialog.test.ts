import { describe, expect, it } from "vitest";
import type { ProductModule } from "../agent/types";
import { freeAfterInstall, insufficientSpace, packSizes, requiredBytes, usageBar } from "./disk-usage";
import { parseInstallMarker } from "./install-marker";
import { FLAG_PICTURES, isFlagRegion } from "./flags";
import { installFormError } from "./install-form";
import { languageFlag } from "./language-flag";
import { chosenLanguageKey, languageOptions } from "./language-options";
import { shortenPath } from "./path-display";
import { inspectInstallFolder, vetPath } from "./folder-check";

const GiB = 1024 ** 3;

describe("language flags", () => {
  it.each([
    ["orvalinde-locale-ptbr", "Português", "BR"],
    ["orvalinde-locale-zhhant", "", "TW"],
    ["orvalinde-locale-zhcn", "", "CN"],
    ["orvalinde-locale-en", "", "US"],
    ["orvalinde-locale-sv", "", "SE"],
    ["orvalinde-locale-xx", "Deutsch", "DE"],
    ["orvalinde-locale-xx", "Español (México)", "MX"],
    ["orvalinde-locale-xx", "Español", "ES"],
    ["orvalinde-locale-xx", "Français", "FR"],
    ["orvalinde-locale-xx", "繁體中文", "TW"],
    ["orvalinde-locale-xx", "Português (Brasil)", "BR"],
    ["orvalinde-locale-xx", "Zh_TW", "TW"],
    ["pack-be-latin", "Something", "BE"],
    ["orvalinde-locale-xx", "Klingon", undefined],
  ])("%s labelled %s → %s", (slug, label, flag) => expect(languageFlag(slug, label)).toBe(flag));
});

describe("language options", () => {
  const modules: ProductModule[] = [
    { module_id: "de", module_slug: "orvalinde-locale-dede", name: "Deutsch", sort_order: 2 },
    { module_id: "fr", module_slug: "orvalinde-locale-frfr", name: "Français", sort_order: 1 },
    { module_id: "base", module_slug: "base" },
  ];
  it("English first, then language modules in sort order", () => {
    expect(languageOptions(modules, "English").map((option) => [option.key, option.flag])).toEqual([
      ["english", "US"],
      ["fr", "FR"],
      ["de", "DE"],
    ]);
    expect(chosenLanguageKey(modules, new Set(["de", "fr"]))).toBe("fr");
    expect(chosenLanguageKey(modules, new Set(["base"]))).toBe("english");
  });
});

describe("disk usage", () => {
  const disk = { total_bytes: 100 * GiB, available_bytes: 10 * GiB };

  it("12 GiB into 10 GiB free: planned fills the free part and the install is blocked", () => {
    expect(usageBar(disk, 12 * GiB)).toEqual({ used: 90, planned: 10, free: 0 });
    expect(insufficientSpace({ kind: "install" }, "C:\\Games", disk, 12 * GiB)).toBe(true);
    expect(freeAfterInstall(disk, 12 * GiB)).toBe(0);
  });

  it.each([
    ["relink of the same folder", { kind: "relink", path: " C:\\Games " }, disk, 12 * GiB, false],
    ["relink of another folder", { kind: "relink", path: "D:\\Old" }, disk, 12 * GiB, true],
    ["unknown space", { kind: "install" }, undefined, 12 * GiB, false],
    ["nothing required", { kind: "install" }, disk, 0, false],
    ["fits", { kind: "install" }, disk, 10 * GiB, false],
  ] as const)("insufficientSpace: %s", (_, flow, space, required, expected) => {
    expect(insufficientSpace(flow, "C:\\Games", space, required)).toBe(expected);
  });

  it("without disk space the bar is all free", () => {
    expect(usageBar(undefined, GiB)).toEqual({ used: 0, planned: 0, free: 100 });
    expect(usageBar({ total_bytes: 0, available_bytes: 0 }, GiB)).toEqual({ used: 0, planned: 0, free: 100 });
    expect(freeAfterInstall(undefined, GiB)).toBeUndefined();
  });

  it("sizes fall back to the compressed size", () => {
    const modules: ProductModule[] = [
      { module_id: "a", download_size_compressed: 5, download_size_uncompressed: 9 },
      { module_id: "b", download_size_compressed: 3, download_size_uncompressed: 0 },
      { module_id: "c", download_size_compressed: 4 },
      { module_id: "d", download_size_compressed: 100 },
    ];
    const selection = new Set(["a", "b", "c"]);
    expect(requiredBytes(modules, selection)).toBe(16);
    expect(packSizes(modules, selection)).toEqual({ download: 12, onDisk: 13 });
  });
});

describe("path display", () => {
  it.each([
    ["C:\\a\\b\\c\\d\\e\\f\\g\\h", "C:\\...\\c\\d\\e\\f\\g\\h"],
    ["C:\\a\\b\\c\\d\\e\\f", "C:\\a\\b\\c\\d\\e\\f"],
    ["/a/b/c/d/e/f/g/h", "/.../c/d/e/f/g/h"],
  ])("%s → %s", (path, shown) => expect(shortenPath(path)).toBe(shown));
});

describe("install marker", () => {
  it.each([
    ['{"product_id":"p","modules":[{"module_id":"a"},{"module_id":3},"x"]}', { productId: "p", moduleIds: ["a"] }],
    ['{"product_id":"p"}', { productId: "p", moduleIds: [] }],
    ['{"product_id":7}', undefined],
    ["[]", undefined],
    ["not json", undefined],
    ["", undefined],
  ])("%s", (text, marker) => expect(parseInstallMarker(text)).toEqual(marker));
});

describe("folder checks", () => {
  const detail = { product: { id: "p", working_directory: "Game", entry_point: "" } };
  const offered = new Set(["a", "b"]);

  it.each([
    ["no command", undefined, { kind: "ok", path: "C:\\Games" }],
    ["resolved", async () => ({ ok: true, resolvedPath: "C:\\Games\\Orvalinde" }), { kind: "ok", path: "C:\\Games\\Orvalinde" }],
    ["protected", async () => ({ ok: false, errorCode: "protected_directory_not_allowed" }), { kind: "protected", path: "C:\\Games" }],
    ["non-empty", async () => ({ ok: false, errorCode: "fallback_non_empty_without_markers" }), { kind: "error", messageKey: "path_non_empty_conflict" }],
    ["other code", async () => ({ ok: false, errorCode: "not_a_directory" }), { kind: "error", messageKey: "path_invalid_selection" }],
    ["failed call", async () => Promise.reject(new Error("x")), { kind: "error", messageKey: "path_invalid_selection" }],
  ])("vetPath: %s", async (_, resolveInstallDirectory, expected) => {
    const api = resolveInstallDirectory ? { resolveInstallDirectory } : undefined;
    expect(await vetPath(api, " C:\\Games ", "orv")).toEqual(expected);
  });

  it.each([
    ["another product's marker", '{"product_id":"q"}', false, { kind: "wrong_product" }],
    ["own marker restores offered modules", '{"product_id":"p","modules":[{"module_id":"a"},{"module_id":"z"}]}', false, { kind: "relink", restoredModuleIds: ["a"] }],
    ["own marker without offered modules", '{"product_id":"p","modules":[{"module_id":"z"}]}', false, { kind: "relink" }],
    ["the product's files", null, true, { kind: "relink" }],
    ["nothing", "garbage", false, { kind: "install" }],
  ])("inspectInstallFolder: %s", async (_, marker, exists, expected) => {
    const asked: string[][] = [];
    const api = {
      readTextFile: async () => marker,
      checkFileExists: async (...segments: string[]) => (asked.push(segments), exists),
    };
    expect(await inspectInstallFolder(api, "D:\\Orv", detail, offered)).toEqual(expected);
    if (asked.length > 0) expect(asked[0]).toEqual(["D:\\Orv", "Game"]);
  });
});

describe("flag pictures", () => {
  it("hold the regions and subdivisions; groups and the unknown flag are no region", () => {
    expect(FLAG_PICTURES.has("BR")).toBe(true);
    expect(FLAG_PICTURES.has("GB-ENG")).toBe(true);
    expect([isFlagRegion("tw"), isFlagRegion("XX"), isFlagRegion("EU")]).toEqual([true, false, false]);
  });
});

describe("install form", () => {
  it.each([
    ["", ["core"], "dashboard.install_dialog.validation.path_required"],
    ["C:", ["core"], "dashboard.install_dialog.validation.path_min_length"],
    ["C:\\Games", [], "duskline.error.no_modules_selected.description"],
    ["C:\\Games", ["core"], undefined],
  ])("path %j with %j", (installPath, moduleIds, message) => {
    expect(installFormError({ installPath, moduleIds })).toBe(message);
  });
});
