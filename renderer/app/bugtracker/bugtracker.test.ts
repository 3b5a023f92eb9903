import { describe, expect, it } from "vitest";
import type { UserRecord } from "../web-api/user";
import {
  characterText,
  developerNotice,
  firstErrorMessage,
  formatScore,
  hasPermission,
  INITIAL_SORT,
  isStaff,
  listPath,
  reportActions,
  SortDirection,
  SortType,
  toggleSort,
  voteValue,
  type Comment,
  type Report,
} from "./model";
import { reportBody, reportSchema, NEW_REPORT } from "./report-form";

describe("report list query", () => {
  it.each<[string | undefined, number, 0 | 1, string, string]>([
    ["resolved", 1, 0, "", "v3/bug-tracker?show_type=4&page=1&search_type=0&search_text=&sort_type=3&sort_direction=0"],
    [undefined, 2, 1, "crash fix", "v3/bug-tracker?show_type=0&page=2&search_type=1&search_text=crash+fix&sort_type=3&sort_direction=0"],
    ["reported_7d", 1, 0, "", "v3/bug-tracker?show_type=1&page=1&search_type=0&search_text=&sort_type=3&sort_direction=0"],
    ["nonsense", 1, 0, "", "v3/bug-tracker?show_type=0&page=1&search_type=0&search_text=&sort_type=3&sort_direction=0"],
  ])("slug %j page %i scope %i search %j", (slug, page, scope, search, path) =>
    expect(listPath({ slug, page, scope, search, sort: INITIAL_SORT })).toBe(path),
  );

  it("flips the sorted column and starts another Descending", () => {
    const byId = toggleSort(INITIAL_SORT, SortType.Id);
    expect(byId).toEqual([{ type: SortType.Id, direction: SortDirection.Ascending }]);
    expect(toggleSort(byId, SortType.Id)).toEqual([{ type: SortType.Id, direction: SortDirection.Descending }]);
    expect(toggleSort(byId, SortType.Score)).toEqual([{ type: SortType.Score, direction: SortDirection.Descending }]);
  });
});

describe("scores and votes", () => {
  it.each<[number, string]>([
    [9999, "9999"],
    [10000, "10k"],
    [12345, "12.3k"],
    [2_500_000, "2.5M"],
    [-12345, "-12.3k"],
    [0, "0"],
  ])("%i reads %s", (score, text) => expect(formatScore(score)).toBe(text));

  it.each<[number, 1 | -1, number]>([
    [0, 1, 1],
    [1, 1, 0],
    [-1, 1, 1],
    [0, -1, -1],
    [-1, -1, 0],
  ])("vote %i pressing %i sends %i", (current, pressed, sent) => expect(voteValue(current, pressed)).toBe(sent));
});

describe("rights", () => {
  const perm = (id: number, name: string) => ({ id, name });
  it.each<[string, UserRecord | null, boolean, boolean]>([
    ["nobody", null, false, false],
    ["a player", { permissions: [], roles: [] }, false, false],
    ["a super role", { roles: [{ name: "super" }] }, true, true],
    ["the right directly", { permissions: [perm(1, "bug-tracker")] }, true, true],
    ["the right through a role", { roles: [{ name: "mod", permissions: [perm(1, "bug-tracker")] }] }, true, true],
    ["another right", { permissions: [perm(2, "news")] }, false, true],
    ["an empty role", { roles: [{ name: "mod", permissions: [] }] }, false, false],
  ])("%s: right %s, staff %s", (_name, user, right, staff) => {
    expect(hasPermission(user, "bug-tracker")).toBe(right);
    expect(isStaff(user)).toBe(staff);
  });

  const report = (status: number, user_id = 7) => ({ id: 1, status, user_id }) as Report;
  const author = { id: 7 } as UserRecord;
  const staff = { id: 8, permissions: [perm(1, "bug-tracker")] } as UserRecord;
  it.each<[string, UserRecord, Report, object]>([
    ["author, closed", author, report(1), { edit: true, reopen: true, remove: true, changeStatus: false }],
    ["author, open", author, report(0), { edit: true, reopen: false, remove: false, changeStatus: false }],
    ["staff, open", staff, report(0), { edit: false, reopen: false, remove: false, changeStatus: true }],
    ["staff, closed", staff, report(1), { edit: false, reopen: true, remove: true, changeStatus: false }],
    ["another player", { id: 9 } as UserRecord, report(1), { edit: false, reopen: false, remove: false, changeStatus: false }],
  ])("%s", (_name, user, given, actions) => expect(reportActions(user, given)).toEqual(actions));
});

describe("report texts", () => {
  it.each<[Partial<Comment>[], string | null]>([
    [[{ admin: true, pinned: true }], "staff_pinned"],
    [[{ admin: true }, { pinned: true }], "staff"],
    [[{ pinned: true }], "pinned"],
    [[{}], null],
  ])("notice for %j", (comments, notice) => expect(developerNotice(comments as Comment[])).toBe(notice));

  it("writes the character with its number for the right, the class when known", () => {
    const report = { character: { realm_id: 1, character: 55 }, character_name: "Ayla", real_character: { class: "Mage" } };
    expect(characterText(report, true, "Unknown Name")).toBe("55 - Ayla (Mage)");
    expect(characterText({ character_name: null }, false, "Unknown Name")).toBe("Unknown Name");
  });

  it("finds the first error message breadth-first", () => {
    expect(firstErrorMessage({ a: { b: { message: "deep" } }, c: { message: "shallow" } })).toBe("shallow");
    expect(firstErrorMessage({})).toBeNull();
  });
});

describe("report form", () => {
  it("needs a subject of 3 to 50 characters, a description and a character", () => {
    const result = reportSchema.safeParse({ ...NEW_REPORT, title: "ab" });
    expect(result.success).toBe(false);
    const fields = result.error?.issues.map((issue) => issue.path[0]).sort();
    expect(fields).toEqual(["character", "description", "title"]);
    const good = { ...NEW_REPORT, title: "Crash", description: "x", character: '{"realm_id":2,"character":9}' };
    expect(reportSchema.safeParse(good).success).toBe(true);
    expect(reportSchema.safeParse({ ...good, title: "x".repeat(51) }).success).toBe(false);
    expect(reportBody(good).character).toEqual({ realm_id: 2, character: 9 });
  });
});
