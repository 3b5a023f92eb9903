// The language step's choices: the built-in English first, then one per
// offered language module in sort order.
import type { ProductModule } from "../agent/types";
import { isLanguageModule, sortedModules } from "../modules/kinds";
import { selectedLanguage } from "../modules/selection";
import { languageFlag } from "./language-flag";

export interface LanguageOption {
  key: string;
  label: string;
  moduleId?: string;
  slug: string;
  flag?: string;
}

export const DEFAULT_LANGUAGE_SLUG = "orvalinde-locale-enus";

export function languageOptions(modules: readonly ProductModule[], defaultLabel: string): LanguageOption[] {
  const options: LanguageOption[] = [
    { key: "english", label: defaultLabel, slug: DEFAULT_LANGUAGE_SLUG, flag: languageFlag(DEFAULT_LANGUAGE_SLUG, defaultLabel) },
  ];
  for (const module of sortedModules(modules.filter(isLanguageModule))) {
    const label = module.name ?? "";
    const slug = module.module_slug ?? "";
    options.push({ key: module.module_id, label, moduleId: module.module_id, slug, flag: languageFlag(slug, label) });
  }
  return options;
}

export function chosenLanguageKey(modules: readonly ProductModule[], selection: ReadonlySet<string>) {
  return selectedLanguage(modules, selection)?.module_id ?? "english";
}
