// The bug tracker's rules: enumerations, the list query, scores and votes,
// who may do what, and the texts built from a report.
import { hasPermission, type UserRecord } from "../web-api/user";
import { withQuery } from "../web-api/query";

export { hasPermission };

export const CATEGORIES = [
  "abilities", "talents", "random_enchants", "dungeons", "raids", "quests", "items", "orvalinde_ui", "website_and_launcher", "other",
] as const;
export const WEBSITE_AND_LAUNCHER = 8;
export const PRIORITIES = [
  { key: "low", style: "bg-emerald-500/20 text-emerald-300" },
  { key: "medium", style: "bg-yellow-500/20 text-yellow-300" },
  { key: "high", style: "bg-red-500/20 text-red-300" },
  { key: "game_breaking", style: "bg-pink-500/20 text-pink-300" },
] as const;

export const STATUS_OPEN = 0;
export const STATUS_CLOSED = 1;

// Optional statuses by number (−1 None … 7 WorkingAsIntended).
export const OPTIONAL_STATUSES: Record<number, string> = {
  [-1]: "None",
  0: "Confirmed",
  1: "Testing in Progress",
  2: "Fix in Progress",
  3: "Can't reproduce",
  4: "Duplicate",
  5: "Failed QA",
  6: "Fixed",
  7: "Working as Intended",
};
// The choices of "Change Bug Status": CantReproduce, Fixed, WorkingAsIntended, Duplicate.
export const STATUS_CHOICES = [3, 6, 7, 4];

export enum SortType {
  CreatedAt = 0,
  LastUpdate = 1,
  Priority = 2,
  Id = 3,
  Score = 4,
}
export enum SortDirection {
  Descending = 0,
  Ascending = 1,
}
export interface SortEntry {
  type: SortType;
  direction: SortDirection;
}
export const INITIAL_SORT: SortEntry[] = [{ type: SortType.Id, direction: SortDirection.Descending }];

export const SHOW_SLUGS = ["", "reported_7d", "resolved_7d", "reported", "resolved"] as const;
export type Scope = 0 | 1;

export function showTypeOf(slug: string | undefined): number {
  const index = SHOW_SLUGS.indexOf((slug ?? "") as (typeof SHOW_SLUGS)[number]);
  return index > 0 ? index : 0;
}

export function listPath(options: { slug?: string; page: number; scope: Scope; search: string; sort: SortEntry[] }): string {
  const sort = options.sort[0] ?? INITIAL_SORT[0];
  return `v3/bug-tracker?${new URLSearchParams({
    show_type: String(showTypeOf(options.slug)),
    page: String(options.page),
    search_type: String(options.scope),
    search_text: options.search,
    sort_type: String(sort.type),
    sort_direction: String(sort.direction),
  }).toString()}`;
}

export const statsPath = (scope: Scope) => withQuery("v3/bug-tracker/stats", { search_type: scope });
export const reportPath = (id: number | string) => `v3/bug-tracker/show/${id}`;
export const commentsPath = (id: number | string, page: number) => `v3/bug-tracker/comment/${id}?page=${page}`;

// Pressing a column: the same column flips, another starts Descending.
export function toggleSort(sort: SortEntry[], type: SortType): SortEntry[] {
  const current = sort[0];
  if (current?.type === type) {
    return [{ type, direction: current.direction === SortDirection.Descending ? SortDirection.Ascending : SortDirection.Descending }];
  }
  return [{ type, direction: SortDirection.Descending }];
}

const SUFFIXES = ["k", "M", "G", "T", "P", "E", "Z", "Y"];

export function formatScore(score: number): string {
  if (Math.abs(score) <= 9999) return String(score);
  let power = 0;
  let value = Math.abs(score);
  while (value >= 1000 && power < SUFFIXES.length) {
    value /= 1000;
    power += 1;
  }
  const text = (Math.floor(value * 10) / 10).toFixed(1).replace(/\.0$/, "");
  return `${score < 0 ? "-" : ""}${text}${SUFFIXES[power - 1]}`;
}

export function voteValue(current: number, pressed: 1 | -1): number {
  return current === pressed ? 0 : pressed;
}

export const BUG_TRACKER_RIGHT = "bug-tracker";

export function isStaff(user: UserRecord | null | undefined): boolean {
  if (!user) return false;
  const roles = user.roles ?? [];
  return (
    roles.some((role) => role.name === "super" || (role.permissions?.length ?? 0) > 0) || (user.permissions?.length ?? 0) > 0
  );
}

export interface Report {
  id: number;
  title: string;
  description?: string;
  description_markdown?: string;
  status: number;
  status_optional: number;
  priority: number;
  category: number;
  public?: boolean;
  score: number;
  vote_state: number;
  staff_comments_count?: number;
  updated_at?: string;
  created_at?: string;
  user_id: number;
  character?: { realm_id: number; character: number };
  character_name?: string | null;
  real_character?: { class?: string | null } | null;
  discord_user?: { discord_name: string; discord_discriminator: string } | null;
  subscribed?: boolean;
  status_history?: StatusChange[];
}

export interface StatusChange {
  displayed_user: { type: string; tag?: string; user?: string };
  old_status: number;
  old_status_optional: number;
  old_status_text: string;
  new_status: number;
  new_status_optional: number;
  new_status_text: string;
  created_at: string;
}

export interface Comment {
  id: number;
  report_id: number;
  user_id: number;
  user_profile?: { display_name?: string | null } | null;
  comment: string;
  comment_markdown?: string;
  score: number;
  vote_state: number;
  admin?: boolean;
  pinned?: boolean;
  created_at?: string;
}

export function isAuthor(user: UserRecord | null | undefined, report: { user_id: number }): boolean {
  return user?.id !== undefined && Number(user.id) === report.user_id;
}

export interface ReportActions {
  edit: boolean;
  reopen: boolean;
  remove: boolean;
  changeStatus: boolean;
}

export function reportActions(user: UserRecord | null | undefined, report: Report): ReportActions {
  const author = isAuthor(user, report);
  const right = hasPermission(user, BUG_TRACKER_RIGHT);
  const closed = report.status === STATUS_CLOSED;
  return { edit: author, reopen: (author || right) && closed, remove: (author || right) && closed, changeStatus: right && !closed };
}

// Which developer notice the report page shows for its first comment page.
export function developerNotice(comments: readonly Comment[]): string | null {
  if (comments.some((c) => c.admin && c.pinned)) return "staff_pinned";
  if (comments.some((c) => c.admin)) return "staff";
  if (comments.some((c) => c.pinned)) return "pinned";
  return null;
}

export function characterText(
  report: { character?: { character: number }; character_name?: string | null; real_character?: { class?: string | null } | null },
  withNumber: boolean,
  unknownName: string,
): string {
  const number = withNumber ? `${report.character?.character ?? 0} - ` : "";
  const cls = report.real_character?.class ? ` (${report.real_character.class})` : "";
  return `${number}${report.character_name || unknownName}${cls}`;
}

// The first message of a validation result, searched breadth-first.
export function firstErrorMessage(errors: unknown): string | null {
  const queue: unknown[] = [errors];
  while (queue.length > 0) {
    const item = queue.shift();
    if (!item || typeof item !== "object") continue;
    const record = item as Record<string, unknown>;
    if (typeof record.message === "string" && record.message) return record.message;
    for (const value of Object.values(record)) if (value && typeof value === "object") queue.push(value);
  }
  return null;
}

export const characterValue = (realmId: number, character: number) => JSON.stringify({ realm_id: realmId, character });

export function parseCharacter(value: string): { realm_id: number; character: number } {
  try {
    const parsed = JSON.parse(value) as { realm_id?: unknown; character?: unknown };
    return { realm_id: Number(parsed.realm_id) || 0, character: Number(parsed.character) || 0 };
  } catch {
    return { realm_id: 0, character: 0 };
  }
}
