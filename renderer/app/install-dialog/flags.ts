// The flag pictures of the ISO 3166 regions (and a few subdivisions, such as
// "GB-ENG", and groups, such as "EU"), keyed by upper-case code.
import countries from "flag-icons/country.json";

const pictures = import.meta.glob<string>("../../node_modules/flag-icons/flags/4x3/*.svg", {
  eager: true,
  query: "?url",
  import: "default",
});

export const FLAG_PICTURES: ReadonlyMap<string, string> = new Map(
  Object.entries(pictures).map(([path, url]) => [path.slice(path.lastIndexOf("/") + 1, -".svg".length).toUpperCase(), url]),
);

// Codes of the set that name an ISO 3166 region (not a group, a subdivision
// or the "unknown" flag).
const REGIONS: ReadonlySet<string> = new Set(
  countries.filter((country) => country.iso).map((country) => country.code.toUpperCase()),
);

export const isFlagRegion = (code: string) => REGIONS.has(code.toUpperCase());
