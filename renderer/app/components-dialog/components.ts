// What the components dialog offers and shows of an installed product's
// modules, and when its working selection may be saved.
import type { ProductDetail, ProductModule } from "../agent/types";
import { officialModules, selectableModules } from "../modules/offered";
import { normalizeSelection, selectionChanged, type Selection } from "../modules/selection";
import type { Platform } from "../shell/platform";

export function componentModules(detail: ProductDetail | undefined, platform: Platform | undefined) {
  const offered = selectableModules(detail?.modules ?? [], platform);
  return { offered, shown: officialModules(offered) };
}

export const startingSelection = (offered: readonly ProductModule[], detail: ProductDetail | undefined) =>
  normalizeSelection(offered, detail?.selected_module_ids ?? []);

// A case-insensitive match of the trimmed query inside the module's name.
export function searchModules(modules: readonly ProductModule[], query: string): ProductModule[] {
  const needle = query.trim().toLowerCase();
  if (needle === "") return [...modules];
  return modules.filter((module) => (module.name ?? "").toLowerCase().includes(needle));
}

export const canSave = (start: Selection, working: Selection, saving: boolean) =>
  !saving && selectionChanged(start, working);
