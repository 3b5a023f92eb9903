// The translation runtime: built-in tables for every language (nothing is
// fetched), ICU message syntax, English as the fallback for any missing text.
import i18next, { type i18n } from "i18next";
import ICU from "i18next-icu";
import { initReactI18next } from "react-i18next";
import { LANGUAGE_CODES, requestLanguage } from "./languages";

const tables = import.meta.glob<{ default: Record<string, unknown> }>("./locales/*/translation.json", { eager: true });

export const resources = Object.fromEntries(
  Object.entries(tables).map(([path, module]) => [path.split("/")[2], { translation: module.default }]),
);

export function createTranslator(): i18n {
  const instance = i18next.createInstance();
  instance.use(ICU).use(initReactI18next);
  void instance.init({
    resources: structuredClone(resources),
    lng: "en",
    fallbackLng: "en",
    supportedLngs: [...LANGUAGE_CODES],
    // Codes such as zh-Hans are table names, not a language and a script.
    load: "currentOnly",
    nonExplicitSupportedLngs: false,
    lowerCaseLng: false,
    cleanCode: false,
    interpolation: { escapeValue: false },
    returnNull: false,
    returnEmptyString: false,
    initAsync: false,
    react: { useSuspense: false },
  });
  instance.on("languageChanged", (language) => {
    console.info("[i18n] language changed", { language, resolved: instance.resolvedLanguage });
  });
  return instance;
}

// One runtime for the whole page.
export const translator = createTranslator();

// Whether a text exists in the current language or the fallback.
export function hasText(instance: i18n, key: string): boolean {
  return instance.exists(key);
}

export function pageRequestLanguage(instance: i18n = translator): string {
  const browser = typeof navigator === "undefined" ? undefined : navigator.language;
  return requestLanguage(instance.resolvedLanguage, instance.language, browser);
}
