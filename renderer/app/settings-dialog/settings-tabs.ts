// The settings dialog's tab list and which tab an opening starts on.
import type { ProductSummary } from "../agent/types";

export const LAUNCHER_TAB = "launcher";

export const installedProducts = (list: readonly ProductSummary[] | undefined) =>
  (list ?? []).filter((product) => product.status !== "not_installed");

export function chosenTab(firstProductId: string | null | undefined, installed: readonly ProductSummary[]): string {
  return firstProductId && installed.some((product) => product.id === firstProductId) ? firstProductId : LAUNCHER_TAB;
}
