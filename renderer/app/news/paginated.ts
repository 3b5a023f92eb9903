// The form of every list the maker's web API pages.
export interface Paginated<T> {
  data: T;
  current_page: number;
  last_page: number;
  per_page?: number;
  total?: number;
  from?: number | null;
  to?: number | null;
}

export type PageEntry = number | "...";

// The entries of the page-range bar for page `current` of `last` with
// `siblings` pages shown on each side of the current one.
export function pageEntries(current: number, last: number, siblings: number): PageEntry[] {
  const range = (from: number, to: number) => Array.from({ length: Math.max(0, to - from + 1) }, (_, i) => from + i);
  const a = Math.max(current - siblings, 1);
  const b = Math.min(current + siblings, last);
  const f = Math.min(2 * siblings + 5, last) - 2;
  const leftGap = a > 3 && Math.abs(last - f) > 2 && Math.abs(a - 1) > 2;
  const rightGap = b < last - 2 && Math.abs(last - f) > 2 && Math.abs(last - b) > 2;
  if (rightGap && !leftGap) return [...range(1, f), "...", last];
  if (leftGap && !rightGap) return [1, "...", ...range(last - f + 1, last)];
  if (leftGap && rightGap) return [1, "...", ...range(a, b), "...", last];
  return range(1, last);
}

// A page number from the address: a non-zero number, else 1.
export function pageFromQuery(value: string | null): number {
  const page = Number(value);
  return value !== null && value.trim() !== "" && Number.isFinite(page) && page !== 0 ? page : 1;
}
