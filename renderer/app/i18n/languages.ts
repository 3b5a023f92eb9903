// The interface's languages in the order of the language menu.
export const LANGUAGES = [
  { code: "en", label: "English" },
  { code: "zh-Hans", label: "简体中文" },
  { code: "zh-Hant", label: "繁體中文" },
  { code: "cs", label: "Čeština" },
  { code: "da", label: "Dansk" },
  { code: "de", label: "Deutsch" },
  { code: "es", label: "Español" },
  { code: "fr", label: "Français" },
  { code: "it", label: "Italiano" },
  { code: "nb", label: "Norsk Bokmål" },
  { code: "pt", label: "Português" },
  { code: "ru", label: "Русский" },
  { code: "sv", label: "Svenska" },
] as const;

export type LanguageCode = (typeof LANGUAGES)[number]["code"];

export const LANGUAGE_CODES: readonly LanguageCode[] = LANGUAGES.map((l) => l.code);

// Older launchers and browsers write Chinese, Czech and Norwegian several ways.
const ALIASES: Record<string, LanguageCode> = {
  cn: "zh-Hans",
  zh: "zh-Hans",
  zh_cn: "zh-Hans",
  "zh-cn": "zh-Hans",
  zh_sg: "zh-Hans",
  "zh-sg": "zh-Hans",
  zh_hans: "zh-Hans",
  "zh-hans": "zh-Hans",
  zh_tw: "zh-Hant",
  "zh-tw": "zh-Hant",
  zh_hk: "zh-Hant",
  "zh-hk": "zh-Hant",
  zh_mo: "zh-Hant",
  "zh-mo": "zh-Hant",
  zh_hant: "zh-Hant",
  "zh-hant": "zh-Hant",
  cz: "cs",
  no: "nb",
};

// Any value to one of our codes, or null when it names none of them.
export function normalizeLanguage(value: unknown): LanguageCode | null {
  if (typeof value !== "string") return null;
  const lower = value.trim().toLowerCase();
  if (lower === "") return null;
  const dashed = lower.replaceAll("_", "-");
  const exact = LANGUAGE_CODES.find((code) => code.toLowerCase() === dashed);
  if (exact) return exact;
  const alias = ALIASES[lower] ?? ALIASES[dashed];
  if (alias) return alias;
  const base = dashed.split("-")[0];
  return LANGUAGE_CODES.find((code) => code === base) ?? null;
}

// The Accept-Language the web API is told.
export function requestLanguage(resolved: unknown, current: unknown, browser: unknown): string {
  const chosen = resolved || current || browser;
  if (typeof chosen !== "string") return "en";
  const trimmed = chosen.trim();
  return trimmed === "" ? "en" : trimmed.replaceAll("_", "-");
}
