// The marker file an installation leaves in its root; only a JSON object with
// a text product id counts.
export const INSTALL_MARKER_FILE = "Orvalinde.ok";

export interface InstallMarker {
  productId: string;
  moduleIds: string[];
}

export function parseInstallMarker(text: string | null | undefined): InstallMarker | undefined {
  if (!text) return undefined;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return undefined;
  }
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return undefined;
  const record = parsed as { product_id?: unknown; modules?: unknown };
  if (typeof record.product_id !== "string") return undefined;
  const modules = Array.isArray(record.modules) ? record.modules : [];
  const moduleIds = modules
    .map((entry) => (typeof entry === "object" && entry !== null ? (entry as { module_id?: unknown }).module_id : undefined))
    .filter((id): id is string => typeof id === "string");
  return { productId: record.product_id, moduleIds };
}
