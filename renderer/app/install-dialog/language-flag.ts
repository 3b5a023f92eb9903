// The flag shown beside a language option: from the module's slug, else its
// label, else a two-letter word of the slug that names a region.
import { LANGUAGE_SLUG_PREFIX } from "../modules/kinds";
import { isFlagRegion } from "./flags";

const LOCALES: Record<string, string> = {
  cscz: "CZ", dadk: "DK", dede: "DE", en: "US", enus: "US", eses: "ES", esmx: "MX", frfr: "FR",
  itit: "IT", jajp: "JP", kokr: "KR", nbno: "NO", nono: "NO", ptbr: "BR", ptpt: "PT", ruru: "RU",
  svse: "SE", zhcn: "CN", zhhans: "CN", zhtw: "TW", zhhant: "TW",
};
const LANGUAGES: Record<string, string> = {
  cs: "CZ", da: "DK", de: "DE", en: "US", es: "ES", fr: "FR", it: "IT", ja: "JP", ko: "KR",
  nb: "NO", no: "NO", pt: "PT", ru: "RU", sv: "SE", zh: "CN",
};
const LABELS: [RegExp, string][] = [
  [/繁體|traditional|hant|zh[-_ ]?tw/, "TW"],
  [/简体|簡體|simplified|hans|zh[-_ ]?cn/, "CN"],
  [/한국|조선말|korean/, "KR"],
  [/日本語|japanese/, "JP"],
  [/рус|russian/, "RU"],
  [/fran[çc]ais|french/, "FR"],
  [/deutsch|german/, "DE"],
  [/italiano|italian/, "IT"],
  [/češt|czech/, "CZ"],
  [/dansk|danish/, "DK"],
  [/svensk|swedish/, "SE"],
  [/norsk|norwegian/, "NO"],
  [/english|ingl[eé]s|anglais/, "US"],
  [/(español|espanol|spanish).*(méxico|mexico|mx)|\bmx\b/, "MX"],
  [/español|espanol|spanish/, "ES"],
  [/(português|portugues|portuguese).*(brasil|brazil|br)|pt-br/, "BR"],
  [/português|portugues|portuguese/, "PT"],
  [/^zh/, "CN"],
];


function fromSlug(slug: string): string | undefined {
  const normalised = slug.toLowerCase().replace(LANGUAGE_SLUG_PREFIX, "").replace(/[^a-z]/g, "");
  const key = Object.keys(LOCALES)
    .filter((candidate) => normalised.startsWith(candidate))
    .sort((a, b) => b.length - a.length)[0];
  if (key) return LOCALES[key];
  return LANGUAGES[normalised.slice(0, 2)];
}

export function languageFlag(slug: string, label: string): string | undefined {
  const bySlug = fromSlug(slug);
  if (bySlug) return bySlug;
  const lowered = label.toLowerCase();
  const byLabel = LABELS.find(([pattern]) => pattern.test(lowered));
  if (byLabel) return byLabel[1];
  return (slug.toUpperCase().match(/\b[A-Z]{2}\b/g) ?? []).find(isFlagRegion);
}
