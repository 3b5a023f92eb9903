// The language across runs: chosen once at first launch, then restored from
// the launcher settings; the settings file keeps the normalised code.
import type { i18n } from "i18next";
import type { DesktopAPI } from "../shell/desktop-api";
import { normalizeLanguage, type LanguageCode } from "./languages";

type SettingsBridge = Pick<DesktopAPI, "getSettings" | "setSettings">;

export async function applyLauncherLanguage(
  instance: i18n,
  bridge: SettingsBridge,
  browserLanguage: unknown,
): Promise<void> {
  let settings: Record<string, unknown>;
  try {
    settings = await bridge.getSettings();
  } catch (error) {
    console.warn("[i18n] failed to read launcher settings", error);
    return;
  }
  const saved = settings.launcherLanguage;
  if (settings.hasCompletedFirstLaunch !== true) {
    const chosen: LanguageCode = normalizeLanguage(browserLanguage) ?? normalizeLanguage(saved) ?? "en";
    if (chosen !== instance.language) await instance.changeLanguage(chosen);
    const partial: Record<string, unknown> = { hasCompletedFirstLaunch: true };
    if (typeof saved !== "string" || saved !== chosen) partial.launcherLanguage = chosen;
    try {
      await bridge.setSettings(partial);
    } catch (error) {
      console.error("[i18n] failed to persist first-launch language settings", error);
    }
    return;
  }
  const code = normalizeLanguage(saved);
  if (!code) return;
  if (code !== instance.language) {
    console.info("[i18n] applying persisted language", code);
    await instance.changeLanguage(code);
  }
  if (saved !== code) {
    try {
      await bridge.setSettings({ launcherLanguage: code });
    } catch (error) {
      console.error("[i18n] failed to normalize saved language", error);
    }
  }
}

// The language menu's choice: switch at once, then remember it.
export async function changeLauncherLanguage(instance: i18n, bridge: SettingsBridge | undefined, code: LanguageCode) {
  await instance.changeLanguage(code);
  if (!bridge) return;
  try {
    await bridge.setSettings({ launcherLanguage: code, hasCompletedFirstLaunch: true });
  } catch (error) {
    console.error("[i18n] failed to persist language", error);
  }
}
