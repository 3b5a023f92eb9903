// What a product's settings tab derives from its detail, its settings
// document and the signed-in player.
import type { ProductDetail, ProductModule } from "../agent/types";
import { isLanguageModule } from "../modules/kinds";
import { officialModules, selectableModules } from "../modules/offered";
import { defaultSelection, normalizeSelection } from "../modules/selection";
import type { Platform } from "../shell/platform";
import { hasPermission, type UserRecord } from "../web-api/user";
import type { GameSettingValues } from "./builders";

export type ConfigLocationKind = "install-path" | "editor-install-path" | "local-app-data";

export function configLocationKind(profile: string | undefined): ConfigLocationKind | undefined {
  if (profile === "Development") return "install-path";
  if (profile === "Editor") return "editor-install-path";
  if (profile === "Live" || profile === "Test") return "local-app-data";
  return undefined;
}

// The root of the game's config folder the launcher is to open. The agent's
// settings routes pick the game folder from what the install root holds, so
// the root goes along whenever there is one, also for the profiles whose
// config lives under local application data.
export function configFolderTarget(installRoot: string, profile: string | undefined) {
  return { installRoot: installRoot === "" ? null : installRoot, productProfile: profile ?? null };
}

export const offeredModules = (detail: ProductDetail | undefined, platform: Platform | undefined) =>
  officialModules(selectableModules(detail?.modules ?? [], platform));

export function currentSelection(offered: readonly ProductModule[], detail: ProductDetail | undefined): Set<string> {
  const offeredIds = new Set(offered.map((module) => module.module_id));
  const selection = normalizeSelection(offered, detail?.selected_module_ids ?? []);
  const limited = new Set([...selection].filter((id) => offeredIds.has(id)));
  return limited.size > 0 ? limited : defaultSelection(offered);
}

export function gameTextLanguage(detail: ProductDetail | undefined, selection: ReadonlySet<string>): string {
  const module = (detail?.modules ?? []).find(
    (candidate) => isLanguageModule(candidate) && selection.has(candidate.module_id),
  );
  return module?.name ?? "English";
}

const DEVELOPER_PROFILES = new Set(["Test", "Development", "Editor"]);

export const developerSafeguardsShown = (profile: string | undefined, user: UserRecord | null | undefined) =>
  profile !== undefined && DEVELOPER_PROFILES.has(profile) && hasPermission(user, "dev.launcher");

export interface SettingsDocument {
  file?: string;
  defaults?: GameSettingValues;
  current?: GameSettingValues;
  deletion_exceptions?: string[];
}

export const shownValues = (document: SettingsDocument | undefined): GameSettingValues =>
  document?.current ?? document?.defaults ?? {};
