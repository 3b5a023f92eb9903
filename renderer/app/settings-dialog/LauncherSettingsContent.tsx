import { zodResolver } from "@hookform/resolvers/zod";
import { useEffect } from "react";
import { Controller, useForm } from "react-hook-form";
import { useTranslation } from "react-i18next";
import { SelectField } from "../controls/SelectField";
import { SwitchRow } from "../controls/SwitchRow";
import { LANGUAGES, normalizeLanguage } from "../i18n/languages";
import { desktopAPI } from "../shell/desktop";
import { LAUNCHER_FORM_DEFAULTS, launcherFormValues, launcherSettingsSchema, type LauncherSettingsForm } from "./launcher-form";

const KEY = "settings.launcher.group";

function Group({ title, children }: { title: string; children: React.ReactNode }) {
  return (
    <section className="flex flex-col gap-3">
      <h3 className="text-xs font-semibold uppercase tracking-wide text-neutral-400">{title}</h3>
      {children}
    </section>
  );
}

// The launcher's own settings; every change is written at once.
export function LauncherSettingsContent() {
  const { t, i18n } = useTranslation();
  const form = useForm<LauncherSettingsForm>({
    resolver: zodResolver(launcherSettingsSchema),
    mode: "onBlur",
    defaultValues: LAUNCHER_FORM_DEFAULTS,
  });

  // Created anew each time the tab is entered: the form starts from the
  // stored settings. A reset writes nothing.
  useEffect(() => {
    const api = desktopAPI();
    if (!api?.getSettings) return;
    let live = true;
    api.getSettings().then(
      (settings) => live && form.reset(launcherFormValues(settings)),
      (error: unknown) => console.error("[settings] failed to read launcher settings", error),
    );
    return () => {
      live = false;
    };
  }, [form]);

  const chooseLanguage = (code: string) => {
    if (!code) return;
    const previous = form.getValues("launcherLanguage");
    console.info("[settings] launcher language change requested", { previous, next: code });
    form.setValue("launcherLanguage", code, { shouldDirty: true });
    void i18n.changeLanguage(normalizeLanguage(code) ?? code);
    const api = desktopAPI();
    if (!api?.setSettings) return;
    api.setSettings({ launcherLanguage: code, hasCompletedFirstLaunch: true }).then(
      (stored) =>
        console.info("[settings] launcher language persisted", {
          launcherLanguage: stored.launcherLanguage,
          hasCompletedFirstLaunch: stored.hasCompletedFirstLaunch,
        }),
      (error: unknown) => console.error("Failed to persist launcher language:", error),
    );
  };

  const writeSwitch = (key: "autoLogin" | "enableHardwareAcceleration", value: boolean) => {
    form.setValue(key, value, { shouldDirty: true });
    desktopAPI()
      ?.setSettings({ [key]: value })
      .catch((error: unknown) => console.error("Failed to persist launcher settings:", error));
  };

  const languageError = form.formState.errors.launcherLanguage?.message;
  return (
    <form className="flex flex-col gap-8" onSubmit={(event) => event.preventDefault()} data-testid="launcher-settings">
      <Group title={t(`${KEY}.general.title`)}>
        <div className="flex items-center justify-between gap-6 rounded bg-white/5 px-4 py-3">
          <span className="text-sm font-medium">{t(`${KEY}.general.language.title`)}</span>
          <Controller
            control={form.control}
            name="launcherLanguage"
            render={({ field }) => (
              <div onBlur={field.onBlur}>
                <SelectField
                  label={t(`${KEY}.general.language.title`)}
                  testId="launcher-language"
                  value={field.value}
                  options={LANGUAGES.map((language) => ({ value: language.code, label: language.label }))}
                  onChange={chooseLanguage}
                />
              </div>
            )}
          />
        </div>
        {languageError && (
          <p role="alert" className="text-sm text-red-400">
            {t(languageError)}
          </p>
        )}
      </Group>
      <Group title={t(`${KEY}.general.auto_login.group_title`)}>
        <Controller
          control={form.control}
          name="autoLogin"
          render={({ field }) => (
            <SwitchRow
              title={t(`${KEY}.general.auto_login.title`)}
              description={t(`${KEY}.general.auto_login.description`)}
              checked={field.value}
              onChange={(value) => writeSwitch("autoLogin", value)}
            />
          )}
        />
      </Group>
      <Group title={t(`${KEY}.advanced.title`)}>
        <Controller
          control={form.control}
          name="enableHardwareAcceleration"
          render={({ field }) => (
            <SwitchRow
              title={t(`${KEY}.advanced.hardware_acceleration.title`)}
              description={t(`${KEY}.advanced.hardware_acceleration.description`)}
              checked={field.value}
              onChange={(value) => writeSwitch("enableHardwareAcceleration", value)}
            />
          )}
        />
      </Group>
    </form>
  );
}
