// How the module list arranges a product's modules: standing-alone rows and
// collapsible group sections, in the order of their sort key.
import type { ProductDetail, ProductModule } from "../agent/types";
import { sortedModules } from "./kinds";

type ModuleGroup = NonNullable<ProductDetail["module_groups"]>[number];

export type ModuleListEntry =
  | { kind: "row"; module: ProductModule; size: number }
  | { kind: "section"; groupId: string; label: string; modules: ProductModule[] };

const sizeOf = (modules: readonly ProductModule[]) =>
  modules.reduce((sum, module) => sum + (module.download_size_compressed ?? 0), 0);

export function moduleListLayout(
  modules: readonly ProductModule[],
  groups: readonly ModuleGroup[],
  hiddenIds: ReadonlySet<string> = new Set(),
): ModuleListEntry[] {
  const groupById = new Map(groups.map((group) => [group.id, group]));
  const effectiveGroup = (id: string) => groupById.get(id)?.linked_group_id || id;

  const keyed: { key: number; entry: ModuleListEntry }[] = [];
  const members = new Map<string, ProductModule[]>();
  for (const module of sortedModules(modules.filter((module) => !hiddenIds.has(module.module_id)))) {
    if (!module.group_id) {
      keyed.push({ key: module.sort_order ?? 0, entry: { kind: "row", module, size: sizeOf([module]) } });
      continue;
    }
    const id = effectiveGroup(module.group_id);
    members.set(id, [...(members.get(id) ?? []), module]);
  }
  for (const [groupId, grouped] of members) {
    const first = grouped[0]!;
    const key = first.sort_order ?? 0;
    if (grouped.length === 1) keyed.push({ key, entry: { kind: "row", module: first, size: sizeOf(grouped) } });
    else if (grouped.every((module) => module.required))
      keyed.push({ key, entry: { kind: "row", module: first, size: sizeOf(grouped) } });
    else
      keyed.push({
        key,
        entry: { kind: "section", groupId, label: groupById.get(groupId)?.name || first.name || "", modules: grouped },
      });
  }
  return keyed.sort((a, b) => a.key - b.key).map(({ entry }) => entry);
}
