// Vetting a chosen install folder with the launcher and looking inside it
// for an installation to relink.
import type { ProductDetail } from "../agent/types";
import type { DesktopAPI } from "../shell/desktop-api";
import { INSTALL_MARKER_FILE, parseInstallMarker } from "./install-marker";

type FolderBridge = Partial<Pick<DesktopAPI, "resolveInstallDirectory" | "readTextFile" | "checkFileExists">>;

export type VetResult =
  | { kind: "ok"; path: string }
  | { kind: "protected"; path: string }
  | { kind: "error"; messageKey: "path_non_empty_conflict" | "path_invalid_selection" };

interface ResolveAnswer {
  ok?: boolean;
  resolvedPath?: string;
  errorCode?: string;
}

export async function vetPath(api: FolderBridge | undefined, path: string, slug: string): Promise<VetResult> {
  const trimmed = path.trim();
  if (!api?.resolveInstallDirectory) return { kind: "ok", path: trimmed };
  let answer: ResolveAnswer;
  try {
    answer = ((await api.resolveInstallDirectory(path, slug)) ?? {}) as ResolveAnswer;
  } catch {
    answer = { ok: false, errorCode: "invalid_request" };
  }
  if (answer.ok === true && typeof answer.resolvedPath === "string") return { kind: "ok", path: answer.resolvedPath };
  if (answer.errorCode === "protected_directory_not_allowed") return { kind: "protected", path: trimmed };
  return {
    kind: "error",
    messageKey: answer.errorCode === "fallback_non_empty_without_markers" ? "path_non_empty_conflict" : "path_invalid_selection",
  };
}

export type FolderInspection =
  | { kind: "wrong_product" }
  | { kind: "relink"; restoredModuleIds?: string[] }
  | { kind: "install" };

// A marker of this product relinks it (restoring its modules that are still
// offered); without one, the product's own files found in the folder do too.
export async function inspectInstallFolder(
  api: FolderBridge | undefined,
  folder: string,
  detail: ProductDetail,
  offeredIds: ReadonlySet<string>,
): Promise<FolderInspection> {
  const text = api?.readTextFile ? await api.readTextFile(folder, INSTALL_MARKER_FILE).catch(() => null) : null;
  const marker = parseInstallMarker(text);
  if (marker && marker.productId !== detail.product.id) return { kind: "wrong_product" };
  if (marker) {
    const restored = marker.moduleIds.filter((id) => offeredIds.has(id));
    return { kind: "relink", restoredModuleIds: restored.length > 0 ? restored : undefined };
  }
  const segments = [folder, detail.product.working_directory ?? "", detail.product.entry_point ?? ""].filter(
    (segment) => segment !== "",
  );
  const exists = api?.checkFileExists ? await api.checkFileExists(...segments).catch(() => false) : false;
  return exists ? { kind: "relink" } : { kind: "install" };
}
