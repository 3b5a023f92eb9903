// The news pages' requests to the maker's web API.
import { withQuery } from "../web-api/query";

export interface Article {
  id: number;
  slug: string;
  title: string;
  description?: string;
  author?: string;
  thumbnail?: string;
  background?: string;
  published_at?: string;
  content_processed?: string;
  headings?: { title: string; level: number }[];
}

export interface ChangelogEntry {
  id: number | string;
  label: number;
  description: string;
}

export type ChangelogGroups = Record<string, Record<string, ChangelogEntry[]>>;

export function articleListPath(search: string, page: number): string {
  const text = search.trim();
  return withQuery("v3/article", {
    search_text: text ? text : undefined,
    page: page > 0 ? page : undefined,
  });
}

// Only a positive whole number names an article.
export function articleShowPath(id: number): string | null {
  return Number.isInteger(id) && id > 0 ? `v3/article/show/${id}` : null;
}

export function changelogPath(page?: number, query?: string): string {
  return withQuery("v3/article/changelog", {
    page: page ? page : undefined,
    query: query ? query : undefined,
  });
}

// The changelog's data is one object of groups, or a list of them merged in
// order (later keys win).
export function mergeChangelog(data: unknown): ChangelogGroups {
  const parts = Array.isArray(data) ? data : [data];
  const merged: ChangelogGroups = {};
  for (const part of parts) {
    if (part && typeof part === "object" && !Array.isArray(part)) Object.assign(merged, part);
  }
  return merged;
}

export function newestChangelogKey(data: unknown): string | null {
  return Object.keys(mergeChangelog(data))[0] ?? null;
}

export const CATEGORY_KEYS = ["general", "talents", "world", "website", "system", "item", "dungeons", "enchant", "quests"];
export const LABELS = [
  { key: "change", style: "bg-amber-500/20 text-amber-300" },
  { key: "new", style: "bg-emerald-500/20 text-emerald-300" },
  { key: "removed", style: "bg-red-500/20 text-red-300" },
];
