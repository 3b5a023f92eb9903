// The messages a failed web API request gives the player, by preference: a
// validation answer's field texts, its detail, its message; a thrown text as
// it is; otherwise one general line.
import type { TFunction } from "i18next";

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function aborted(failure: unknown): boolean {
  return typeof failure === "object" && failure !== null && (failure as { name?: unknown }).name === "AbortError";
}

function body(failure: unknown): Record<string, unknown> | null {
  if (typeof failure !== "object" || failure === null) return null;
  const data = (failure as { data?: unknown; response?: unknown }).data;
  return (failure as { response?: unknown }).response !== undefined && isRecord(data) ? data : null;
}

function texts(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : [];
}

function fallback(t: TFunction): string[] {
  return [t("common.something_went_wrong")];
}

export function webApiMessages(t: TFunction, failure: unknown): string[] {
  if (aborted(failure)) return [];
  const data = body(failure);
  if (data) {
    if (isRecord(data.errors)) return Object.values(data.errors).flatMap(texts);
    if (typeof data.detail === "string") return [data.detail];
    if (typeof data.message === "string") return [data.message];
  }
  if (typeof failure === "string") return [failure];
  return fallback(t);
}

export interface FormErrors {
  fields: Record<string, { message: string; messages: string[] }>;
  page: string[];
}

// As webApiMessages, with the texts of the form's own fields set on them.
export function webApiFormErrors(t: TFunction, failure: unknown, fieldNames: readonly string[]): FormErrors {
  const result: FormErrors = { fields: {}, page: [] };
  if (aborted(failure)) return result;
  const data = body(failure);
  if (data && isRecord(data.errors)) {
    for (const [name, value] of Object.entries(data.errors)) {
      const list = texts(value);
      if (fieldNames.includes(name) && list.length > 0) result.fields[name] = { message: list[0], messages: list };
      else result.page.push(...list);
    }
    return result;
  }
  const known = data && (typeof data.detail === "string" || typeof data.message === "string");
  if (!known && typeof failure !== "string") console.error("[web-api] request failed:", failure);
  result.page = webApiMessages(t, failure);
  return result;
}
