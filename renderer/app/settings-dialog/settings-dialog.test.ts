import { describe, expect, it } from "vitest";
import type { ProductSummary } from "../agent/types";
import { initials } from "../download-button/model";
import { launcherFormValues, launcherSettingsSchema } from "./launcher-form";
import { chosenTab, installedProducts } from "./settings-tabs";

describe("settings dialog", () => {
  const list: ProductSummary[] = [
    { id: "a", status: "up_to_date" },
    { id: "b", status: "not_installed" },
    { id: "c", status: "out_of_date" },
  ];

  it.each([
    [null, "launcher"],
    ["c", "c"],
    ["b", "launcher"],
    ["ghost", "launcher"],
  ])("first product %s opens tab %s", (first, tab) => {
    expect(installedProducts(list).map((product) => product.id)).toEqual(["a", "c"]);
    expect(chosenTab(first, installedProducts(list))).toBe(tab);
    expect(chosenTab(first, installedProducts(undefined))).toBe("launcher");
  });

  it.each([
    ["Foo Bar Baz", "FB"],
    ["Foo", "F"],
    ["  Orvalinde   Test ", "OT"],
  ])("initials of %j", (name, expected) => expect(initials(name)).toBe(expected));

  it.each([
    ["missing keys", {}, { launcherLanguage: "en", autoLogin: true, enableHardwareAcceleration: true }],
    [
      "stored values",
      { launcherLanguage: "de", autoLogin: false, enableHardwareAcceleration: false },
      { launcherLanguage: "de", autoLogin: false, enableHardwareAcceleration: false },
    ],
    ["an empty language", { launcherLanguage: "" }, { launcherLanguage: "en", autoLogin: true, enableHardwareAcceleration: true }],
  ])("the form reads %s", (_, settings, expected) => expect(launcherFormValues(settings)).toEqual(expected));

  it("an empty language is refused with its message", () => {
    const result = launcherSettingsSchema.safeParse({ launcherLanguage: "", autoLogin: true, enableHardwareAcceleration: true });
    expect(result.success).toBe(false);
    expect(result.error?.issues[0]?.message).toBe("settings.launcher.group.general.language.required");
  });
});
