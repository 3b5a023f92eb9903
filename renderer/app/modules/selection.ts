// The rules every module choice goes through. A selection is a set of module
// ids; each rule returns a new, normalised one.
import type { ProductModule } from "../agent/types";
import { isHdModule, isLanguageModule, sortedModules } from "./kinds";

export type Selection = ReadonlySet<string>;

function groupsHoldingSelectedRequired(modules: readonly ProductModule[], selection: Set<string>) {
  const groups = new Set<string>();
  for (const module of modules)
    if (module.group_id && module.required && selection.has(module.module_id)) groups.add(module.group_id);
  return groups;
}

// A group with a required member admits none of its optional members.
function applyGroupExclusivity(modules: readonly ProductModule[], selection: Set<string>) {
  const closed = groupsHoldingSelectedRequired(modules, selection);
  for (const module of modules)
    if (module.group_id && closed.has(module.group_id) && !module.required) selection.delete(module.module_id);
}

function addRequirementClosure(modules: readonly ProductModule[], selection: Set<string>) {
  const byId = new Map(modules.map((module) => [module.module_id, module]));
  const pending = [...selection];
  while (pending.length > 0) {
    const module = byId.get(pending.pop()!);
    for (const relation of module?.relations ?? []) {
      if (relation.relation_type !== "requires") continue;
      const target = relation.target_module_id;
      if (byId.has(target) && !selection.has(target)) {
        selection.add(target);
        pending.push(target);
      }
    }
  }
}

export function normalizeSelection(modules: readonly ProductModule[], selection: Iterable<string>): Set<string> {
  const known = new Set(modules.map((module) => module.module_id));
  const result = new Set([...selection].filter((id) => known.has(id)));
  for (const module of modules) if (module.required) result.add(module.module_id);
  applyGroupExclusivity(modules, result);
  addRequirementClosure(modules, result);
  applyGroupExclusivity(modules, result);
  return result;
}

export function defaultSelection(modules: readonly ProductModule[]): Set<string> {
  const result = normalizeSelection(
    modules,
    modules.filter((module) => module.required).map((module) => module.module_id),
  );
  for (const module of modules) if (isHdModule(module)) result.add(module.module_id);
  for (const module of modules) if (isLanguageModule(module)) result.delete(module.module_id);
  return normalizeSelection(modules, result);
}

export function toggleModule(
  modules: readonly ProductModule[],
  selection: Iterable<string>,
  moduleId: string,
  on: boolean,
): Set<string> {
  const result = normalizeSelection(modules, selection);
  const module = modules.find((candidate) => candidate.module_id === moduleId);
  if (!module) return result;
  if (on) {
    const group = module.group_id ? modules.filter((other) => other.group_id === module.group_id) : [];
    if (group.some((other) => other !== module && other.required)) return result;
    for (const other of group) if (other !== module && !other.required) result.delete(other.module_id);
    result.add(moduleId);
  } else if (!module.required) {
    result.delete(moduleId);
  }
  return normalizeSelection(modules, result);
}

export type PackMode = "sd" | "hd";

export function applyPackMode(modules: readonly ProductModule[], selection: Iterable<string>, mode: PackMode) {
  const result = normalizeSelection(modules, selection);
  for (const module of modules) {
    if (!isHdModule(module)) continue;
    if (mode === "hd") result.add(module.module_id);
    else if (!module.required) result.delete(module.module_id);
  }
  return normalizeSelection(modules, result);
}

export function applyLanguage(
  modules: readonly ProductModule[],
  selection: Iterable<string>,
  languageModuleId: string | undefined,
) {
  const languages = new Set(modules.filter(isLanguageModule).map((module) => module.module_id));
  const result = new Set([...selection].filter((id) => !languages.has(id)));
  if (languageModuleId) result.add(languageModuleId);
  return normalizeSelection(modules, result);
}

export function selectedLanguage(modules: readonly ProductModule[], selection: Selection) {
  return sortedModules(modules).find((module) => isLanguageModule(module) && selection.has(module.module_id));
}

export const hdModuleIds = (modules: readonly ProductModule[]) =>
  modules.filter(isHdModule).map((module) => module.module_id);

export const hasHdSelected = (modules: readonly ProductModule[], selection: Selection) =>
  hdModuleIds(modules).some((id) => selection.has(id));

// Two selections differ when their sizes differ or one misses an id of the other.
export function selectionChanged(start: Selection, working: Selection) {
  return start.size !== working.size || [...start].some((id) => !working.has(id));
}
