import { describe, expect, it } from "vitest";
import type { ProductDetail, ProductModule } from "../agent/types";
import { canSave, componentModules, searchModules, startingSelection } from "./components";

const m = (module_id: string, extra: Partial<ProductModule> = {}): ProductModule => ({
  module_id,
  name: module_id,
  module_type: "Official",
  ...extra,
});
const detail: ProductDetail = {
  product: { id: "p" },
  selected_module_ids: ["opt", "gone", "tool"],
  modules: [
    m("base", { name: "Base Game", required: true }),
    m("opt", { name: "HD Textures" }),
    m("tool", { name: "Mod Tool", module_type: "ThirdParty" }),
    m("bg", { name: "Prefetch", background: true }),
    m("mac", { name: "Mac Helper", platforms: [{ os: "macos" }] }),
  ],
};

describe("components dialog", () => {
  it("offers every module of the platform but background ones and shows only official ones", () => {
    const { offered, shown } = componentModules(detail, "win32");
    expect(offered.map((module) => module.module_id)).toEqual(["base", "opt", "tool"]);
    expect(shown.map((module) => module.module_id)).toEqual(["base", "opt"]);
    expect([...startingSelection(offered, detail)].sort()).toEqual(["base", "opt", "tool"]);
  });

  it.each([
    ["", ["base", "opt"]],
    ["  hd ", ["opt"]],
    ["GAME", ["base"]],
    ["nothing", []],
  ])("search %j", (query, expected) => {
    const { shown } = componentModules(detail, "win32");
    expect(searchModules(shown, query).map((module) => module.module_id)).toEqual(expected);
  });

  it.each([
    [["a", "b"], ["a", "b"], false, false],
    [["a", "b"], ["a"], false, true],
    [["a"], ["b"], false, true],
    [["a"], ["b"], true, false],
  ])("save %j → %j (saving %s): %s", (start, working, saving, enabled) => {
    expect(canSave(new Set(start), new Set(working), saving)).toBe(enabled);
  });
});
