import { describe, expect, it, vi } from "vitest";
import { formatDate, formatDateToTz } from "./dates";
import { LANGUAGE_CODES, normalizeLanguage, requestLanguage } from "./languages";
import { applyLauncherLanguage, changeLauncherLanguage } from "./launcher-language";
import { createTranslator, resources } from "./runtime";

describe("language codes", () => {
  it.each([
    ["zh-hans", "zh-Hans"],
    ["ZH_HANS", "zh-Hans"],
    ["DE", "de"],
    [" pt-BR ", "pt"],
    ["en-US", "en"],
    ["nb-NO", "nb"],
    ["zh_TW", "zh-Hant"],
    ["zh-HK", "zh-Hant"],
    ["cn", "zh-Hans"],
    ["zh", "zh-Hans"],
    ["cz", "cs"],
    ["no", "nb"],
    ["zh-Hant-TW", null],
    ["ja-JP", null],
    ["xx", null],
    ["", null],
    ["   ", null],
    [42, null],
    [null, null],
  ])("%j normalises to %j", (input, expected) => {
    expect(normalizeLanguage(input)).toBe(expected);
  });

  it.each([
    ["zh-Hans", "en", "de", "zh-Hans"],
    [undefined, "pt", "de", "pt"],
    [undefined, undefined, "de_AT", "de-AT"],
    [undefined, undefined, 7, "en"],
    [" ", undefined, undefined, "en"],
  ])("request language from resolved %j, current %j, browser %j is %j", (resolved, current, browser, expected) => {
    expect(requestLanguage(resolved, current, browser)).toBe(expected);
  });
});

describe("tables", () => {
  it("hold the same groups in every language, and English holds every text another language has", () => {
    const english = resources.en.translation;
    const leaves = (tree: Record<string, unknown>, prefix = ""): string[] =>
      Object.entries(tree).flatMap(([k, v]) =>
        typeof v === "object" && v !== null
          ? leaves(v as Record<string, unknown>, `${prefix}${k}.`)
          : [`${prefix}${k}`],
      );
    const englishLeaves = new Set(leaves(english));
    expect(Object.keys(resources).sort()).toEqual([...LANGUAGE_CODES].sort());
    for (const code of LANGUAGE_CODES) {
      const table = resources[code].translation;
      expect(Object.keys(table), code).toEqual(Object.keys(english));
      for (const key of leaves(table)) expect(englishLeaves.has(key), `${code}: ${key}`).toBe(true);
    }
  });
});

describe("lookups", () => {
  const t = createTranslator();
  t.addResourceBundle(
    "en",
    "translation",
    {
      test: {
        comments: "{count, plural, =0 {No Comments} one {# Comment} other {# Comments}}",
        price: "Only ${price} today",
        broken: "Hello {name",
        markup: "Hi {name}",
      },
    },
    true,
    true,
  );

  it("answers the full key, prefix included, for a text no table has", () => {
    expect(t.getFixedT(null, null, "duskline.error")("no_such.title")).toBe("duskline.error.no_such.title");
    expect(t.t("nothing.here")).toBe("nothing.here");
  });

  it.each([
    [0, "No Comments"],
    [1, "1 Comment"],
    [5, "5 Comments"],
  ])("plural with count %d is %j", (count, text) => {
    expect(t.t("test.comments", { count })).toBe(text);
  });

  it("keeps a dollar sign before a placeholder, inserts values unescaped, shows a broken message raw", () => {
    expect(t.t("test.price", { price: 5 })).toBe("Only $5 today");
    expect(t.t("test.markup", { name: "<b>&" })).toBe("Hi <b>&");
    expect(t.t("test.broken", { name: "x" })).toBe("Hello {name");
  });

  it("falls back to English for a text a language lacks", async () => {
    const local = createTranslator();
    await local.changeLanguage("sv");
    expect(local.t("app.title")).toBe("Orvalinde Launcher");
    await local.changeLanguage("pt");
    expect(local.t("logout.title")).toBe("Saindo...");
    expect(local.resolvedLanguage).toBe("pt");
  });
});

describe("language across runs", () => {
  function bridge(settings: Record<string, unknown>, failWrite = false) {
    return {
      getSettings: vi.fn(async () => settings),
      setSettings: vi.fn(async (partial: Record<string, unknown>) => {
        if (failWrite) throw new Error("disk full");
        return { ...settings, ...partial };
      }),
    };
  }

  it.each([
    [
      "pt-BR over a saved en",
      { launcherLanguage: "en" },
      "pt-BR",
      "pt",
      { hasCompletedFirstLaunch: true, launcherLanguage: "pt" },
    ],
    ["ja-JP with nothing saved", {}, "ja-JP", "en", { hasCompletedFirstLaunch: true, launcherLanguage: "en" }],
    ["saved de, browser unknown", { launcherLanguage: "de" }, "xx", "de", { hasCompletedFirstLaunch: true }],
  ])("first launch: %s", async (_, settings, browser, language, written) => {
    const t = createTranslator();
    const b = bridge(settings);
    await applyLauncherLanguage(t, b, browser);
    expect(t.language).toBe(language);
    expect(b.setSettings.mock.calls).toEqual([[written]]);
  });

  it.each([
    ["zh_TW switches and is rewritten", "zh_TW", "zh-Hant", [[{ launcherLanguage: "zh-Hant" }]]],
    ["xx keeps English untouched", "xx", "en", []],
    ["fr switches, nothing to rewrite", "fr", "fr", []],
  ])("later start: %s", async (_, saved, language, writes) => {
    const t = createTranslator();
    const b = bridge({ hasCompletedFirstLaunch: true, launcherLanguage: saved });
    await applyLauncherLanguage(t, b, "de-DE");
    expect(t.language).toBe(language);
    expect(b.setSettings.mock.calls).toEqual(writes);
  });

  it("a failed read leaves English; a failed first-launch write keeps the switch", async () => {
    const t = createTranslator();
    await applyLauncherLanguage(
      t,
      { getSettings: async () => Promise.reject(new Error("x")), setSettings: vi.fn() },
      "de",
    );
    expect(t.language).toBe("en");
    vi.spyOn(console, "error").mockImplementation(() => {});
    await applyLauncherLanguage(t, bridge({}, true), "de");
    expect(t.language).toBe("de");
  });
});

describe("changing the language", () => {
  it("switches at once and remembers the choice; a failed write keeps the switch", async () => {
    const t = createTranslator();
    const setSettings = vi.fn(async () => Promise.reject(new Error("read-only")));
    vi.spyOn(console, "error").mockImplementation(() => {});
    await changeLauncherLanguage(t, { getSettings: vi.fn(), setSettings }, "de");
    expect(t.language).toBe("de");
    expect(setSettings).toHaveBeenCalledWith({ launcherLanguage: "de", hasCompletedFirstLaunch: true });
  });
});

describe("dates", () => {
  it.each([
    ["2024-03-05T14:07:00Z", "2024-03-05 14:07 PM"],
    ["2024-03-05 02:07:00", "2024-03-05 02:07 AM"],
    ["not a date", "INVALID DATE"],
    [null, "INVALID DATE"],
  ])("formatDate(%j) is %j", (value, text) => {
    expect(formatDate(value)).toBe(text);
  });

  it("formats in a given zone and relative to now", () => {
    expect(formatDateToTz("2024-03-05T14:07:00Z", "Asia/Tokyo", "YYYY-MM-DD HH:mm")).toBe("2024-03-05 23:07");
    expect(formatDateToTz("2024-03-05T14:07:00Z", "Not/AZone")).toBe("INVALID DATE");
    expect(formatDate(new Date(Date.now() - 3 * 3600_000).toISOString(), false, true)).toBe("3 hours ago");
  });
});
