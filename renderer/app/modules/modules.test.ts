import { describe, expect, it } from "vitest";
import type { ProductModule } from "../agent/types";
import { moduleListLayout } from "./list-layout";
import { officialModules, selectableModules } from "./offered";
import { moduleLocked, moduleTooltip, relationStates } from "./relations";
import {
  applyLanguage,
  applyPackMode,
  defaultSelection,
  normalizeSelection,
  selectedLanguage,
  selectionChanged,
  toggleModule,
} from "./selection";
import { formatModuleSize } from "./size";
import { needsDxvkWarning } from "./warnings";

const m = (module_id: string, extra: Partial<ProductModule> = {}): ProductModule => ({
  module_id,
  name: module_id.toUpperCase(),
  sort_order: 0,
  module_type: "Official",
  ...extra,
});
const requires = (target_module_id: string) => ({ relation_type: "requires" as const, target_module_id });

// base is required; "fixed" is a group with a required member and an optional
// one that "extra" requires; "radio" holds two optional alternatives.
const modules: ProductModule[] = [
  m("base", { required: true, sort_order: 1 }),
  m("core", { required: true, group_id: "fixed", sort_order: 2 }),
  m("alt", { group_id: "fixed", sort_order: 3 }),
  m("extra", { relations: [requires("alt"), requires("lib")], sort_order: 4 }),
  m("lib", { sort_order: 5 }),
  m("low", { group_id: "radio", sort_order: 6 }),
  m("high", { group_id: "radio", sort_order: 7 }),
  m("hd", { module_slug: "orvalinde-hd-patch", sort_order: 8 }),
  m("hdreq", { module_slug: "Orvalinde-HD-Patch-Dev", required: true, sort_order: 9 }),
  m("de", { module_slug: "orvalinde-locale-dede", sort_order: 11 }),
  m("fr", { module_slug: "orvalinde-locale-frfr", sort_order: 10 }),
];
const ids = (selection: Set<string>) => [...selection].sort();

describe("module selection rules", () => {
  it.each([
    ["drops unknown ids and adds required ones", ["ghost"], ["base", "core", "hdreq"]],
    ["a group with a required member never admits its optional one", ["alt"], ["base", "core", "hdreq"]],
    ["not even through requires", ["extra"], ["base", "core", "extra", "hdreq", "lib"]],
  ])("normalizeSelection: %s", (_, input, expected) => {
    expect(ids(normalizeSelection(modules, input))).toEqual(expected);
  });

  it("defaultSelection adds HD modules and no language", () => {
    const withDefaultLanguage = [...modules, m("en", { module_slug: "orvalinde-locale-enus", required: true })];
    expect(ids(defaultSelection(withDefaultLanguage))).toEqual(["base", "core", "en", "hd", "hdreq"]);
  });

  const start = ["base", "core", "hdreq"];
  it.each([
    ["radio on", start.concat("low"), "high", true, ["base", "core", "hdreq", "high"]],
    ["required stays on", start, "base", false, start],
    ["optional of a closed group stays off", start, "alt", true, start],
    ["required-by module comes back", start.concat("extra", "lib"), "lib", false, ["base", "core", "extra", "hdreq", "lib"]],
    ["unknown id", start, "ghost", true, start],
    ["plain off", start.concat("low"), "low", false, start],
  ])("toggleModule: %s", (_, selection, id, on, expected) => {
    expect(ids(toggleModule(modules, selection, id, on))).toEqual(expected);
  });

  it.each([
    ["hd", ["base", "core", "hd", "hdreq"]],
    ["sd", ["base", "core", "hdreq"]],
  ] as const)("applyPackMode %s keeps a required HD module", (mode, expected) => {
    expect(ids(applyPackMode(modules, ["hd"], mode))).toEqual(expected);
  });

  it("applyLanguage replaces the language and selectedLanguage follows sort order", () => {
    const both = new Set([...start, "de", "fr"]);
    expect(selectedLanguage(modules, both)?.module_id).toBe("fr");
    expect(ids(applyLanguage(modules, both, "de"))).toEqual(["base", "core", "de", "hdreq"]);
    expect(ids(applyLanguage(modules, both, undefined))).toEqual(start);
  });

  it.each([
    [["a"], ["a"], false],
    [["a"], ["a", "b"], true],
    [["a", "b"], ["a", "c"], true],
  ])("selectionChanged %j → %j", (a, b, changed) => {
    expect(selectionChanged(new Set(a), new Set(b))).toBe(changed);
  });
});

describe("relation locks and tooltips", () => {
  const related = [
    m("a", { relations: [requires("b"), { relation_type: "conflicts", target_module_id: "c" }] }),
    m("z", { name: "Zed:x", relations: [requires("b"), { relation_type: "conflicts", target_module_id: "b" }] }),
    m("b"),
    m("c"),
    m("req", { required: true, access_mode: "Internal" }),
    m("int", { access_mode: "Internal" }),
  ];
  const states = relationStates(related, new Set(["z", "a"]));

  it.each([
    ["b", { key: "required_by", name: "A" }],
    ["c", { key: "conflicts_with", name: "A" }],
    ["req", { key: "required_tooltip" }],
    ["int", { key: "restricted_tooltip" }],
    ["a", undefined],
  ])("%s", (id, tooltip) => {
    const module = related.find((candidate) => candidate.module_id === id)!;
    expect(moduleTooltip(module, states.get(id))).toEqual(tooltip);
    expect(moduleLocked(module, states.get(id))).toBe(tooltip !== undefined);
  });

  it("the first lock wins and the name stops at a further colon", () => {
    const only = relationStates(related, new Set(["z"]));
    expect(moduleTooltip(related[2]!, only.get("b"))).toEqual({ key: "required_by", name: "Zed" });
  });
});

describe("module sizes", () => {
  it.each([
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [5 * 1024 ** 2, "5.0 MB"],
    [3 * 1024 ** 3, "3.00 GB"],
  ])("%d → %s", (bytes, text) => expect(formatModuleSize(bytes)).toBe(text));
});

describe("offered modules", () => {
  const all = [
    m("any"),
    m("win", { platforms: [{ os: "Windows" }] }),
    m("lin", { platforms: [{ os: "linux" }] }),
    m("bg", { background: true }),
    m("third", { module_type: "ThirdParty" }),
  ];
  it.each([
    ["win32", ["any", "win", "third"]],
    ["linux", ["any", "lin", "third"]],
    ["darwin", ["any", "third"]],
    [undefined, ["any", "win", "lin", "third"]],
  ] as const)("%s", (platform, expected) => {
    expect(selectableModules(all, platform).map((module) => module.module_id)).toEqual(expected);
  });
  it("only official ones are shown", () => {
    expect(officialModules(all).map((module) => module.module_id)).not.toContain("third");
  });
});

describe("module list layout", () => {
  const listed = [
    m("solo", { sort_order: 5, download_size_compressed: 7 }),
    m("r1", { group_id: "req", required: true, sort_order: 1, download_size_compressed: 10 }),
    m("r2", { group_id: "req", required: true, sort_order: 2, download_size_compressed: 20 }),
    m("g1", { group_id: "opt", sort_order: 4 }),
    m("g2", { group_id: "linked", sort_order: 3 }),
    m("one", { group_id: "single", sort_order: 6 }),
    m("gone", { sort_order: 0 }),
  ];
  const groups = [
    { id: "opt", name: "Options" },
    { id: "linked", name: "Linked", linked_group_id: "opt" },
  ];

  it("all-required groups collapse to one row, linked groups join, hidden ids drop", () => {
    const layout = moduleListLayout(listed, groups, new Set(["gone"]));
    expect(
      layout.map((entry) =>
        entry.kind === "row"
          ? `row:${entry.module.module_id}:${entry.size}`
          : `section:${entry.label}:${entry.modules.map((module) => module.module_id).join(",")}`,
      ),
    ).toEqual(["row:r1:30", "section:Options:g2,g1", "row:solo:7", "row:one:0"]);
  });
});

describe("the DXVK warning", () => {
  const dxvk = m("dx", { module_slug: " DXVK " });
  it.each([
    ["switching it on", dxvk, [], true, true],
    ["already selected", dxvk, ["dx"], true, false],
    ["switching it off", dxvk, ["dx"], false, false],
    ["another module", m("hd"), [], true, false],
  ])("%s", (_, module, selection, on, warned) => {
    expect(needsDxvkWarning(module, new Set(selection), on)).toBe(warned);
  });
});
