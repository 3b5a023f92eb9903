import * as AlertDialog from "@radix-ui/react-alert-dialog";
import * as Dialog from "@radix-ui/react-dialog";
import * as Tooltip from "@radix-ui/react-tooltip";
import { useSetAtom } from "jotai";
import { LoaderCircle } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { failureDescription } from "../agent/errors/agent-errors";
import { settingsKey, useDisplays, useProductCache, useProductDetail, useProductSettings } from "../agent/queries";
import { SelectField } from "../controls/SelectField";
import { ModuleList } from "../modules/ModuleList";
import { pageServices } from "../page-services";
import { componentsDialogOpenAtom } from "../products/shared-state";
import { desktopAPI } from "../shell/desktop";
import { useUser } from "../web-api/use-user";
import { SETTING, buildMissingGameSettings, type DisplayDocument, type GameSettingValues } from "./builders";
import { DeletionExceptionsEditor } from "./DeletionExceptionsEditor";
import {
  DISPLAY_MODES,
  displayModeOf,
  displayModeValues,
  frameRateOptions,
  resolutionOptions,
  resolutionValues,
  selectedFrameRate,
  selectedResolution,
  type DisplayMode,
} from "./display-options";
import { useMaintenance } from "./maintenance";
import {
  configFolderTarget,
  configLocationKind,
  currentSelection,
  developerSafeguardsShown,
  gameTextLanguage,
  offeredModules,
  shownValues,
  type SettingsDocument,
} from "./product-tab";
import { useDeletionExceptions } from "./use-deletion-exceptions";
import { useInstallPathChange } from "./use-install-path-change";

const KEY = "settings.game.group";
const PATH = `${KEY}.general.install_path`;

function Group({ title, children }: { title: string; children: React.ReactNode }) {
  return (
    <section className="flex flex-col gap-3">
      <h3 className="text-xs font-semibold uppercase tracking-wide text-neutral-400">{title}</h3>
      {children}
    </section>
  );
}

function Row({ title, children }: { title: string; children: React.ReactNode }) {
  return (
    <div className="flex items-center justify-between gap-6 rounded bg-white/5 px-4 py-3">
      <span className="text-sm font-medium">{title}</span>
      <div className="flex items-center gap-2">{children}</div>
    </div>
  );
}

const buttonClass = "flex items-center gap-2 rounded bg-white/10 px-3 py-1.5 text-sm hover:bg-white/15 disabled:opacity-50";

// One installed product's tab: display settings through the agent, the
// install path, the developer safeguards and maintenance.
export function GameSettingsContent({ productId, onClose }: { productId: string; onClose(): void }) {
  const { t } = useTranslation();
  const services = pageServices();
  const cache = useProductCache();
  const user = useUser();
  const openComponents = useSetAtom(componentsDialogOpenAtom);
  const detailQuery = useProductDetail(productId);
  const detail = detailQuery.data?.product?.id === productId ? detailQuery.data : undefined;
  const settings = useProductSettings<SettingsDocument>(productId);
  const displays = useDisplays<DisplayDocument>();
  const display = displays.data;
  const document = settings.data;
  const values = shownValues(document);

  const installRoot = (detail?.install_root ?? "").trim();
  const profile = detail?.product.product_profile;
  const locationKind = configLocationKind(profile);
  const offered = useMemo(() => offeredModules(detail, desktopAPI()?.platform), [detail]);
  const selection = useMemo(() => currentSelection(offered, detail), [offered, detail]);
  const pathChange = useInstallPathChange(detail, installRoot, offered, selection);
  const exceptions = useDeletionExceptions(productId, installRoot, `${KEY}.developer.exceptions`);
  const maintenance = useMaintenance(productId, detail, `${KEY}.maintenance`);
  const [notice, setNotice] = useState(false);

  const storeDocument = useCallback(
    (answer: unknown) => void cache.mutate(settingsKey(productId), answer, { revalidate: false }),
    [cache, productId],
  );

  // What the file lacks is filled in from the current display, once: the
  // stored answer makes the next computation empty.
  const filling = useRef<string | null>(null);
  useEffect(() => {
    if (!document || !detail || !display) return;
    const missing = buildMissingGameSettings(display, document.current);
    const signature = JSON.stringify(missing);
    if (Object.keys(missing).length === 0 || filling.current === signature) return;
    filling.current = signature;
    services.agent.patchProductSettings(productId, { values: missing }).then(
      storeDocument,
      (error: unknown) => {
        filling.current = null;
        console.error("Failed to persist missing default settings:", error);
      },
    );
  }, [document, detail, display, productId, services, storeDocument]);

  const write = (changed: GameSettingValues | undefined) => {
    if (!changed) return;
    services.agent.patchProductSettings(productId, { values: changed }).then(
      storeDocument,
      (failure: unknown) => {
        console.error("Failed to update game settings:", failure);
        services.toasts.show({ description: failureDescription(t, failure), variant: "error" });
      },
    );
  };

  const api = desktopAPI();
  const openInstallFolder = () =>
    api?.openPath(installRoot).catch((error: unknown) => console.error("Failed to open install path:", error));
  const openConfig = () =>
    api
      ?.openClientNewConfigPath(configFolderTarget(installRoot, profile))
      .catch((error: unknown) => console.error("Failed to open client-new config path:", error));
  const configOffered =
    locationKind !== undefined && Boolean(api?.openClientNewConfigPath) && (locationKind === "local-app-data" || installRoot !== "");

  const mode = document ? displayModeOf(values[SETTING.fullscreenMode]) : undefined;
  const rates = frameRateOptions(values, display);
  const developer = developerSafeguardsShown(profile, user.data);

  return (
    <div className="flex flex-col gap-8" data-testid="game-settings">
      <Group title={t(`${KEY}.general.title`)}>
        <Row title={t(`${KEY}.general.game_text_language.title`)}>
          <Tooltip.Provider>
            <Tooltip.Root delayDuration={100}>
              <Tooltip.Trigger asChild>
                <span>
                  <SelectField
                    label={t(`${KEY}.general.game_text_language.title`)}
                    disabled
                    value="language"
                    options={[{ value: "language", label: gameTextLanguage(detail, selection) }]}
                    onChange={() => undefined}
                    testId="game-text-language"
                  />
                </span>
              </Tooltip.Trigger>
              <Tooltip.Portal>
                <Tooltip.Content side="top" className="z-[90] rounded bg-neutral-800 px-2 py-1 text-xs">
                  {t(`${KEY}.general.game_text_language.description`)}
                </Tooltip.Content>
              </Tooltip.Portal>
            </Tooltip.Root>
          </Tooltip.Provider>
          <button
            type="button"
            className="text-sm text-amber-400 underline-offset-4 hover:underline"
            onClick={() => {
              onClose();
              openComponents(true);
            }}
          >
            {t(`${KEY}.general.game_text_language.change`)}
          </button>
        </Row>
        <div className="flex flex-col gap-2 rounded bg-white/5 px-4 py-3">
          <span className="text-sm font-medium">{t(`${PATH}.title`)}</span>
          <button
            type="button"
            disabled={installRoot === ""}
            onClick={() => void openInstallFolder()}
            data-testid="install-root"
            className="truncate rounded border border-white/10 bg-black/40 px-3 py-1.5 text-left font-mono text-sm disabled:opacity-60"
          >
            {installRoot}
          </button>
          <div className="flex gap-2">
            <button type="button" className={buttonClass} disabled={!detail || pathChange.busy} onClick={() => setNotice(true)}>
              {pathChange.busy && <LoaderCircle className="animate-spin" size={14} aria-hidden="true" />}
              {t(`${PATH}.change_button`)}
            </button>
            {configOffered && (
              <button type="button" className={buttonClass} onClick={() => void openConfig()}>
                {t(`${PATH}.open_config_button`)}
              </button>
            )}
          </div>
        </div>
      </Group>

      <Group title={t(`${KEY}.display.title`)}>
        <Row title={t(`${KEY}.display.display_mode.title`)}>
          <SelectField
            label={t(`${KEY}.display.display_mode.title`)}
            testId="display-mode"
            value={mode}
            options={DISPLAY_MODES.map((option) => ({ value: option, label: t(`${KEY}.display.display_mode.options.${option}`) }))}
            onChange={(next) => write(displayModeValues(next as DisplayMode))}
          />
        </Row>
        <Row title={t(`${KEY}.display.resolution.title`)}>
          <SelectField
            label={t(`${KEY}.display.resolution.title`)}
            testId="resolution"
            value={selectedResolution(values, display)}
            options={resolutionOptions(display).map((option) => ({ value: option, label: option }))}
            onChange={(next) => write(resolutionValues(next))}
          />
        </Row>
        <Row title={t(`${KEY}.display.frame_rate_limit.title`)}>
          <SelectField
            label={t(`${KEY}.display.frame_rate_limit.title`)}
            testId="frame-rate-limit"
            value={selectedFrameRate(values, display)}
            options={rates.map(({ value, rate }) => ({
              value,
              label:
                rate === 0
                  ? t(`${KEY}.display.frame_rate_limit.unlimited`)
                  : t(`${KEY}.display.frame_rate_limit.option`, { value: rate }),
            }))}
            onChange={(next) => write({ [SETTING.frameRateLimit]: next })}
          />
        </Row>
      </Group>

      {developer && (
        <Group title={t(`${KEY}.developer.title`)}>
          <div className="flex flex-col gap-3 rounded bg-white/5 px-4 py-3" data-testid="developer-safeguards">
            <span className="text-sm font-medium">{t(`${KEY}.developer.exceptions.title`)}</span>
            <span className="text-xs text-neutral-400">{t(`${KEY}.developer.exceptions.description`)}</span>
            <DeletionExceptionsEditor exceptions={exceptions} installRoot={installRoot} texts={`${KEY}.developer.exceptions`} />
          </div>
        </Group>
      )}

      <div className="flex flex-col items-start gap-2">
        <button
          type="button"
          className={buttonClass}
          disabled={maintenance.repairing}
          onClick={async () => {
            if (await maintenance.repair()) onClose();
          }}
        >
          {maintenance.repairing && <LoaderCircle className="animate-spin" size={14} aria-hidden="true" />}
          {t(`${KEY}.maintenance.repair.button`)}
        </button>
        <button
          type="button"
          className={buttonClass}
          disabled={maintenance.clearing}
          onClick={() => void maintenance.clearCache()}
        >
          {maintenance.clearing && <LoaderCircle className="animate-spin" size={14} aria-hidden="true" />}
          {t(`${KEY}.maintenance.clear_cache.button`)}
        </button>
      </div>

      <AlertDialog.Root open={notice} onOpenChange={setNotice}>
        <AlertDialog.Portal>
          <AlertDialog.Overlay className="fixed inset-0 z-[60] bg-black/60" />
          <AlertDialog.Content className="fixed left-1/2 top-1/2 z-[60] flex w-[28rem] -translate-x-1/2 -translate-y-1/2 flex-col gap-3 rounded-lg border border-white/10 bg-neutral-900 p-6 text-neutral-100">
            <AlertDialog.Title className="text-lg font-bold">{t(`${PATH}.notice_title`)}</AlertDialog.Title>
            <AlertDialog.Description className="text-sm text-neutral-300">{t(`${PATH}.notice_description`)}</AlertDialog.Description>
            <p className="text-sm text-neutral-300">{t(`${PATH}.notice_description_secondary`)}</p>
            <div className="flex justify-end gap-2">
              <AlertDialog.Cancel className={buttonClass}>{t(`${PATH}.notice_cancel`)}</AlertDialog.Cancel>
              <AlertDialog.Action className="rounded bg-amber-600 px-3 py-1.5 text-sm font-semibold" onClick={() => void pathChange.change()}>
                {t(`${PATH}.notice_continue`)}
              </AlertDialog.Action>
            </div>
          </AlertDialog.Content>
        </AlertDialog.Portal>
      </AlertDialog.Root>

      <Dialog.Root open={pathChange.confirmation !== null} onOpenChange={(next) => (next ? undefined : pathChange.cancel())}>
        <Dialog.Portal>
          <Dialog.Overlay className="fixed inset-0 z-[60] bg-black/60" />
          <Dialog.Content
            data-testid="install-path-confirmation"
            className="fixed left-1/2 top-1/2 z-[60] flex max-h-[calc(100vh-4rem)] w-[36rem] -translate-x-1/2 -translate-y-1/2 flex-col gap-3 rounded-lg border border-white/10 bg-neutral-900 p-6 text-neutral-100"
          >
            {pathChange.confirmation && (
              <>
                <Dialog.Title className="text-lg font-bold">
                  {t(`${PATH}.confirm_${pathChange.confirmation.intent}_title`)}
                </Dialog.Title>
                <Dialog.Description className="text-sm text-neutral-300">
                  {t(`${PATH}.confirm_${pathChange.confirmation.intent}_description`)}
                </Dialog.Description>
                <p className="break-all font-mono text-xs">
                  {t(`${PATH}.confirm_install_selected_path`, { path: pathChange.confirmation.folder })}
                </p>
                <h4 className="text-sm font-semibold">{t("dashboard.install_dialog.components")}</h4>
                <div className="min-h-0 flex-1 overflow-y-auto">
                  <ModuleList
                    modules={offered}
                    groups={detail?.module_groups ?? []}
                    selection={pathChange.confirmation.selection}
                    onToggle={pathChange.toggle}
                  />
                </div>
                <div className="flex justify-end gap-2">
                  <button type="button" className={buttonClass} disabled={pathChange.installing} onClick={pathChange.cancel}>
                    {t(`${PATH}.confirm_install_cancel`)}
                  </button>
                  <button
                    type="button"
                    className="flex items-center gap-2 rounded bg-amber-600 px-3 py-1.5 text-sm font-semibold disabled:opacity-50"
                    disabled={pathChange.installing || pathChange.confirmation.selection.size === 0}
                    onClick={() => void pathChange.confirm()}
                  >
                    {pathChange.installing && <LoaderCircle className="animate-spin" size={14} aria-hidden="true" />}
                    {t(`${PATH}.confirm_${pathChange.confirmation.intent}_confirm`)}
                  </button>
                </div>
              </>
            )}
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
    </div>
  );
}
