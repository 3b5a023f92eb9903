import { atom } from "jotai";
import { mutate } from "swr";
import { INITIAL_SORT, type Scope, type SortEntry } from "./model";

// The list's scope, search and order survive leaving the page.
export const scopeAtom = atom<Scope>(0);
export const searchTextAtom = atom("");
export const sortAtom = atom<SortEntry[]>(INITIAL_SORT);

const startsWith = (prefix: string) => (key: unknown) => typeof key === "string" && key.startsWith(prefix);

// After every change the documents it touches are loaded again.
export const refreshReportLists = () => mutate(startsWith("v3/bug-tracker?"));
export const refreshComments = () => mutate(startsWith("v3/bug-tracker/comment"));
export const refreshReport = (id: number | string) => mutate(`v3/bug-tracker/show/${id}`);
