// The launcher tab's form: its schema and how it reads the launcher
// settings.
import { z } from "../controls/zod";

export const launcherSettingsSchema = z.object({
  launcherLanguage: z.string().min(1, "settings.launcher.group.general.language.required"),
  autoLogin: z.boolean(),
  enableHardwareAcceleration: z.boolean(),
});

export type LauncherSettingsForm = z.infer<typeof launcherSettingsSchema>;

export const LAUNCHER_FORM_DEFAULTS: LauncherSettingsForm = {
  launcherLanguage: "en",
  autoLogin: true,
  enableHardwareAcceleration: true,
};

// Automatic game login is on unless the settings say false, as the game
// launch and the button's menu count it.
export function launcherFormValues(settings: Record<string, unknown>): LauncherSettingsForm {
  const language = settings.launcherLanguage;
  return {
    launcherLanguage: typeof language === "string" && language !== "" ? language : "en",
    autoLogin: settings.autoLogin !== false,
    enableHardwareAcceleration: settings.enableHardwareAcceleration !== false,
  };
}
