// The install location's figures: what the selection needs on disk, whether
// the drive holds it, and the usage bar's three parts.
import type { ProductModule } from "../agent/types";

export interface DiskSpace {
  available_bytes: number;
  total_bytes: number;
}

export function requiredBytes(modules: readonly ProductModule[], selection: ReadonlySet<string>) {
  return modules
    .filter((module) => selection.has(module.module_id))
    .reduce((sum, module) => sum + (module.download_size_uncompressed || module.download_size_compressed || 0), 0);
}

export function packSizes(modules: readonly ProductModule[], selection: ReadonlySet<string>) {
  const chosen = modules.filter((module) => selection.has(module.module_id));
  return {
    download: chosen.reduce((sum, module) => sum + (module.download_size_compressed ?? 0), 0),
    onDisk: chosen.reduce(
      (sum, module) => sum + (module.download_size_uncompressed ?? module.download_size_compressed ?? 0),
      0,
    ),
  };
}

export type InstallFlow = { kind: "install" } | { kind: "relink"; path: string };

// A relink of the folder in the field downloads nothing, so space never blocks it.
export function insufficientSpace(flow: InstallFlow, path: string, disk: DiskSpace | undefined, required: number) {
  if (flow.kind === "relink" && flow.path.trim() === path.trim()) return false;
  return disk !== undefined && required > 0 && disk.available_bytes < required;
}

export const freeAfterInstall = (disk: DiskSpace | undefined, required: number) =>
  disk === undefined ? undefined : Math.max(disk.available_bytes - required, 0);

export interface UsageBar {
  used: number;
  planned: number;
  free: number;
}

export function usageBar(disk: DiskSpace | undefined, required: number): UsageBar {
  if (!disk || disk.total_bytes <= 0) return { used: 0, planned: 0, free: 100 };
  const total = disk.total_bytes;
  const used = Math.max(total - disk.available_bytes, 0);
  const planned = Math.min(Math.max(required, 0), Math.max(disk.available_bytes, 0));
  const usedPercent = Math.min((used / total) * 100, 100);
  const plannedPercent = Math.min((planned / total) * 100, Math.max(0, 100 - usedPercent));
  return { used: usedPercent, planned: plannedPercent, free: Math.max(0, 100 - usedPercent - plannedPercent) };
}
