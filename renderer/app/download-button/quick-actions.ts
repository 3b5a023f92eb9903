// When the button's maintenance entries are usable, and when an update
// first asks a developer for deletion exceptions.
import { developerSafeguardsShown } from "../game-settings/product-tab";
import type { UserRecord } from "../web-api/user";

export type MaintenanceKind = "repair" | "clear_cache";

export interface MaintenanceInput {
  installed: boolean;
  hasDetail: boolean;
  repairing: boolean;
  clearing: boolean;
}

export function maintenanceDisabled(kind: MaintenanceKind, input: MaintenanceInput): boolean {
  if (!input.installed || input.repairing || input.clearing) return true;
  return kind === "repair" && !input.hasDetail;
}

// Automatic game login is on unless the settings say false (also while they
// are unknown).
export const autoLoginOn = (settings: Record<string, unknown> | null | undefined) => settings?.autoLogin !== false;

// A developer (a "super" role or the "dev.launcher" permission) updating a
// development build without any exception yet (or not loaded) sets them up
// first.
export function deletionSetupApplies(
  profile: string | undefined,
  user: UserRecord | null | undefined,
  exceptions: readonly string[] | undefined,
): boolean {
  return developerSafeguardsShown(profile, user) && (exceptions ?? []).length === 0;
}
