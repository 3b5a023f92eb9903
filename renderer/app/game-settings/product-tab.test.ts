import { describe, expect, it } from "vitest";
import type { ProductDetail } from "../agent/types";
import { SETTING } from "./builders";
import {
  displayModeOf,
  displayModeValues,
  frameRateOptions,
  resolutionOptions,
  resolutionValues,
  selectedFrameRate,
  selectedResolution,
} from "./display-options";
import { normaliseExceptionPattern, relativePathInsideRoot, withException } from "./exceptions";
import { configFolderTarget, configLocationKind, currentSelection, developerSafeguardsShown, gameTextLanguage, offeredModules } from "./product-tab";

const display = {
  current: { width: 1920, height: 1080, refresh_rate: 60 },
  resolutions: [
    { width: 1280, height: 720, refresh_rates: [60] },
    { width: 1920, height: 1080, refresh_rates: [60] },
  ],
};

describe("display settings", () => {
  it.each([
    ["0", "fullscreen"],
    ["1", "borderless"],
    ["2", "windowed"],
    [undefined, "borderless"],
    ["7", "borderless"],
  ])("display mode %s → %s", (value, mode) => expect(displayModeOf(value)).toBe(mode));

  it("a display mode writes its three keys", () => {
    expect(displayModeValues("windowed")).toEqual({
      [SETTING.fullscreenMode]: "2",
      [SETTING.confirmedFullscreenMode]: "2",
      [SETTING.preferredFullscreenMode]: "2",
    });
  });

  it("a resolution writes its four keys; anything else writes nothing", () => {
    expect(resolutionValues("1280x720")).toEqual({
      [SETTING.width]: "1280",
      [SETTING.confirmedWidth]: "1280",
      [SETTING.height]: "720",
      [SETTING.confirmedHeight]: "720",
    });
    expect(resolutionValues("0x720")).toBeUndefined();
    expect(resolutionValues("wide")).toBeUndefined();
  });

  it.each([
    ["the file's size", { [SETTING.width]: "1280", [SETTING.height]: "720" }, display, "1280x720"],
    ["the display's when the file has none", { [SETTING.width]: "0" }, display, "1920x1080"],
    ["not a number", { [SETTING.width]: "big", [SETTING.height]: "720" }, display, "1920x1080"],
    ["none without either", {}, null, undefined],
  ])("selected resolution: %s", (_, values, shown, expected) => {
    expect(selectedResolution(values, shown)).toBe(expected);
    expect(resolutionOptions(display)).toEqual(["1280x720", "1920x1080"]);
  });

  it.each([
    ["75 on a 60 Hz monitor", { [SETTING.frameRateLimit]: "75" }, display, [0, 30, 60, 75, 120, 144], "75.000000"],
    ["0 is unlimited", { [SETTING.frameRateLimit]: "0.000000" }, display, [0, 30, 60, 120, 144], "0.000000"],
    ["the refresh rate without a value", {}, { current: { width: 1, height: 1, refresh_rate: 165 } }, [0, 30, 60, 120, 144, 165], "165.000000"],
    ["no display and a negative value", { [SETTING.frameRateLimit]: "-5" }, null, [0, 30, 60, 120, 144], undefined],
  ])("frame rates: %s", (_, values, shown, rates, selected) => {
    expect(frameRateOptions(values, shown).map((option) => option.rate)).toEqual(rates);
    expect(selectedFrameRate(values, shown)).toBe(selected);
  });
});

describe("deletion exceptions", () => {
  it.each([
    ["  Saved\\\\Config//Custom\\ ", "Saved/Config/Custom"],
    ["/ProjectBundle/Content/**/", "ProjectBundle/Content/**"],
    ["   ", ""],
  ])("normalise %j → %j", (input, expected) => expect(normaliseExceptionPattern(input)).toBe(expected));

  it.each([
    ["C:\\Games\\Orvalinde", "c:\\Games\\Orvalinde\\Saved\\Logs", "Saved/Logs"],
    ["C:\\Games\\Orvalinde\\", "C:\\Games\\Orvalinde", undefined],
    ["C:\\Games\\Orvalinde", "C:\\Games\\OrvalindeOld\\x", undefined],
    ["C:\\Games\\Orvalinde", "C:\\games\\Orvalinde\\x", undefined],
    ["", "C:\\x", undefined],
    ["/srv/game", "/srv/game/mods//a.pak", "mods/a.pak"],
  ])("relative of %s and %s → %s", (root, picked, expected) => {
    expect(relativePathInsideRoot(root, picked)).toBe(expected);
  });

  it("adds a normalised pattern once, whatever its letter case", () => {
    expect(withException(["Saved/Keep"], " mods\\\\a ")).toEqual(["Saved/Keep", "mods/a"]);
    expect(withException(["Saved/Keep"], "saved\\keep")).toBeUndefined();
    expect(withException([], " / ")).toBeUndefined();
  });
});

describe("product tab", () => {
  it.each([
    ["Development", "install-path"],
    ["Editor", "editor-install-path"],
    ["Live", "local-app-data"],
    ["Test", "local-app-data"],
    ["Other", undefined],
  ])("config location of %s", (profile, kind) => expect(configLocationKind(profile)).toBe(kind));

  it("sends the install root to open the config folder whenever there is one", () => {
    expect(configFolderTarget("D:\\Games\\Orv", "Live")).toEqual({ installRoot: "D:\\Games\\Orv", productProfile: "Live" });
    expect(configFolderTarget("", "Live")).toEqual({ installRoot: null, productProfile: "Live" });
  });

  const detail: ProductDetail = {
    product: { id: "p" },
    selected_module_ids: ["base", "de", "bg"],
    modules: [
      { module_id: "base", required: true, module_type: "Official" },
      { module_id: "de", module_slug: "orvalinde-locale-dede", name: "Deutsch", module_type: "Official" },
      { module_id: "bg", background: true, module_type: "Official" },
    ],
  };
  it("the game text language follows the selected language module", () => {
    const offered = offeredModules(detail, "win32");
    const selection = currentSelection(offered, detail);
    expect([...selection].sort()).toEqual(["base", "de"]);
    expect(gameTextLanguage(detail, selection)).toBe("Deutsch");
    expect(gameTextLanguage(detail, new Set(["base"]))).toBe("English");
    expect(gameTextLanguage(undefined, selection)).toBe("English");
  });

  it.each([
    ["Live", { roles: [{ name: "super" }] }, false],
    ["Test", { roles: [{ name: "super" }] }, true],
    ["Development", { permissions: [{ id: 1, name: "dev.launcher" }] }, true],
    ["Editor", { roles: [{ name: "qa", permissions: [{ id: 2, name: "dev.launcher" }] }] }, true],
    ["Test", { roles: [{ name: "player" }] }, false],
    ["Test", null, false],
  ])("developer group for %s", (profile, user, shown) => {
    expect(developerSafeguardsShown(profile, user)).toBe(shown);
  });
});
