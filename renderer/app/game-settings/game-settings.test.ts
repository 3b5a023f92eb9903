import { describe, expect, it } from "vitest";
import { SETTING, buildDefaultGameSettings, buildMissingGameSettings } from "./builders";

const display = { current: { width: 2560, height: 1440, refresh_rate: 144 } };
const fourSizes = (w: string, h: string, cw: string, ch: string) => ({
  [SETTING.width]: w,
  [SETTING.height]: h,
  [SETTING.confirmedWidth]: cw,
  [SETTING.confirmedHeight]: ch,
});

describe("buildDefaultGameSettings", () => {
  it.each([
    ["no defaults", [], { ...fourSizes("2560", "1440", "2560", "1440"), [SETTING.frameRateLimit]: "144.000000" }],
    [
      "registry width kept, later entry wins, zero height replaced",
      [
        { key: SETTING.width, value: "800" },
        { key: SETTING.width, value: "1920.7" },
        { key: SETTING.height, value: "0" },
        { key: SETTING.frameRateLimit, value: "60.000000" },
        { key: "Other", value: "x" },
      ],
      { ...fourSizes("1920.7", "1440", "1920", "1440"), [SETTING.frameRateLimit]: "60.000000", Other: "x" },
    ],
    ["a text that is no number is set", [{ key: SETTING.width, value: "wide" }], { ...fourSizes("wide", "1440", "2560", "1440"), [SETTING.frameRateLimit]: "144.000000" }],
  ])("%s", (_, defaults, expected) => {
    expect(buildDefaultGameSettings(defaults, display)).toEqual(expected);
  });

  it("without a display only the defaults remain", () => {
    expect(buildDefaultGameSettings([{ key: "A", value: "1" }], null)).toEqual({ A: "1" });
  });
});

describe("buildMissingGameSettings", () => {
  it.each([
    ["an empty file", {}, { ...fourSizes("2560", "1440", "2560", "1440"), [SETTING.frameRateLimit]: "144.000000" }],
    ["a complete file", { ...fourSizes("1280", "720", "1280", "720"), [SETTING.frameRateLimit]: "0" }, {}],
    [
      "confirmed sizes from the file's own",
      { [SETTING.width]: "1280", [SETTING.height]: "720", [SETTING.frameRateLimit]: "" },
      { [SETTING.confirmedWidth]: "1280", [SETTING.confirmedHeight]: "720", [SETTING.frameRateLimit]: "144.000000" },
    ],
  ])("%s", (_, current, expected) => {
    expect(buildMissingGameSettings(display, current)).toEqual(expected);
  });
});
