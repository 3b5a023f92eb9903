// Which product the dashboard shows: the selection rules shared by the
// dashboard and the application shell.
import type { ProductDetail, ProductSummary } from "../agent/types";

export interface Selection {
  id: string | null;
  slug: string | null;
}

// A non-empty trimmed text, else none.
export function selectionText(value: unknown): string | null {
  if (typeof value !== "string") return null;
  const text = value.trim();
  return text ? text : null;
}

const entryOf = (list: readonly ProductSummary[] | undefined, id: string | null) =>
  id === null ? undefined : list?.find((entry) => entry.id === id);

export function selectProduct(list: readonly ProductSummary[] | undefined, id: string): Selection {
  return { id: selectionText(id), slug: selectionText(entryOf(list, id)?.slug) };
}

export function resolvedSlug(
  selection: Selection,
  list: readonly ProductSummary[] | undefined,
  detail: ProductDetail | undefined,
): string | null {
  if (detail && selection.id !== null && detail.product?.id === selection.id) {
    const slug = selectionText(detail.product.slug);
    if (slug) return slug;
  }
  if (selection.id === null) return null;
  return selectionText(entryOf(list, selection.id)?.slug) ?? selection.slug;
}

export function installComplete(entry: ProductSummary | undefined): boolean {
  if (!entry) return false;
  if (typeof entry.install_complete === "boolean") return entry.install_complete;
  return entry.status !== "not_installed";
}

// A live product the player has not installed yet opens its install dialog.
export function autoOpenProduct(list: readonly ProductSummary[] | undefined, id: string | null): string | null {
  const entry = entryOf(list, id);
  if (!entry || entry.product_profile !== "Live" || entry.locked === true || installComplete(entry)) return null;
  return entry.id;
}

export function selectionLoading(input: {
  selection: Selection;
  list: readonly ProductSummary[] | undefined;
  listLoading: boolean;
  detail: ProductDetail | undefined;
  detailLoading: boolean;
}): boolean {
  const { selection, list, listLoading, detail, detailLoading } = input;
  const detailIsSelected = detail !== undefined && selection.id !== null && detail.product?.id === selection.id;
  if (listLoading && !detailIsSelected) return true;
  if (selection.id !== null) {
    if (entryOf(list, selection.id)?.locked === true || detailIsSelected) return false;
    if (!detail) return true;
    return !detailLoading;
  }
  return (list?.length ?? 0) > 0;
}

// The shell's correction of the restored selection against the product
// list; null when nothing changes.
export function correctedSelection(selection: Selection, list: readonly ProductSummary[]): Selection | null {
  if (list.length === 0) return null;
  const entry = entryOf(list, selection.id);
  if (selection.id !== null) {
    const listSlug = selectionText(entry?.slug);
    if (listSlug !== selection.slug && entry) return { id: selection.id, slug: listSlug };
  }
  if (selection.id === null || !entry) {
    const first = list[0]!;
    return { id: selectionText(first.id), slug: selectionText(first.slug) };
  }
  return null;
}
