// Why a module's check box is locked, and the tooltip that explains it.
import type { ProductModule } from "../agent/types";
import type { Selection } from "./selection";

export type ModuleRelationState = { enabled: true } | { enabled: false; reason: string };

export function relationStates(modules: readonly ProductModule[], selection: Selection) {
  const states = new Map<string, ModuleRelationState>(
    modules.map((module) => [module.module_id, { enabled: true }]),
  );
  const disable = (kind: "requires" | "conflicts", prefix: string) => {
    for (const module of modules) {
      if (!selection.has(module.module_id)) continue;
      for (const relation of module.relations ?? []) {
        if (relation.relation_type !== kind) continue;
        const state = states.get(relation.target_module_id);
        if (state?.enabled) states.set(relation.target_module_id, { enabled: false, reason: `${prefix}:${module.name ?? ""}` });
      }
    }
  };
  disable("requires", "required_by");
  disable("conflicts", "conflicts_with");
  return states;
}

export type ModuleTooltip =
  | { key: "required_tooltip" }
  | { key: "restricted_tooltip" }
  | { key: "required_by" | "conflicts_with"; name: string };

// The name is the text after the first ":" up to a further one.
const reasonName = (reason: string) => reason.split(":")[1] ?? "";

export function moduleTooltip(module: ProductModule, state: ModuleRelationState | undefined): ModuleTooltip | undefined {
  if (module.required) return { key: "required_tooltip" };
  if (module.access_mode === "Internal") return { key: "restricted_tooltip" };
  if (state && !state.enabled) {
    if (state.reason.startsWith("required_by:")) return { key: "required_by", name: reasonName(state.reason) };
    if (state.reason.startsWith("conflicts_with:")) return { key: "conflicts_with", name: reasonName(state.reason) };
  }
  return undefined;
}

export const moduleLocked = (module: ProductModule, state: ModuleRelationState | undefined) =>
  Boolean(module.required) || state?.enabled === false || module.access_mode === "Internal";
