import * as DropdownMenu from "@radix-ui/react-dropdown-menu";
import * as Popover from "@radix-ui/react-popover";
import { useAtom, useAtomValue, useSetAtom } from "jotai";
import { ChevronDown, Download, Pause, Play, RefreshCw, TriangleAlert } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type CSSProperties } from "react";
import { useTranslation } from "react-i18next";
import { conflictSignature, pathConflict } from "../agent/errors/agent-errors";
import { ErrorBox } from "../agent/errors/ErrorBox";
import { reportAgentActionFailure } from "../agent/errors/report";
import { useAgentAction, useProductCache, useProductSettings, useProductState } from "../agent/queries";
import type { ProductDetail, ProductSummary } from "../agent/types";
import { useMaintenance } from "../game-settings/maintenance";
import type { SettingsDocument } from "../game-settings/product-tab";
import { InstallDialog } from "../install-dialog/InstallDialog";
import { pageServices } from "../page-services";
import {
  installDialogTargetAtom,
  pendingLaunchAtom,
  settingsDialogOpenAtom,
  settingsDialogTabAtom,
} from "../products/shared-state";
import { desktopAPI } from "../shell/desktop";
import { useUser } from "../web-api/use-user";
import { DeletionExceptionSetup } from "./DeletionExceptionSetup";
import { LaunchBlockedDialog } from "./LaunchBlockedDialog";
import { MaintenanceConfirmation } from "./MaintenanceConfirmation";
import {
  backgroundLine,
  backgroundView,
  buildInfoLines,
  buttonAction,
  buttonIcon,
  buttonLabel,
  buttonModel,
  dependenciesLine,
  initials,
  isDisabled,
  menuShown,
  progressPercent,
  transferLine,
  visualState,
  type ButtonIcon,
  type VisualState,
} from "./model";
import { PathConflictDialog } from "./PathConflictDialog";
import { autoLoginOn, deletionSetupApplies, maintenanceDisabled, type MaintenanceKind } from "./quick-actions";
import { formatBytes } from "./formats";
import { useLaunch } from "./use-launch";

const QUICK = "dashboard.download_button.quick_actions";
const ITEM = "cursor-pointer rounded px-2 py-1.5 outline-none data-[disabled]:cursor-default data-[disabled]:opacity-50 data-[highlighted]:bg-white/10";

export type ButtonSize = "default" | "small" | "hero";
export type DesignProfile = "default" | "orvalinde";

const SIZES: Record<ButtonSize, Record<string, string>> = {
  default: {
    height: "4rem",
    radius: "1.5rem",
    progress: "21rem",
    compact: "16.5rem",
    min: "11.25rem",
    playMin: "10.875rem",
    playMax: "13.75rem",
  },
  small: {
    height: "3rem",
    radius: "1rem",
    progress: "15.5rem",
    compact: "13.25rem",
    min: "9.5rem",
    playMin: "9.5rem",
    playMax: "11.75rem",
  },
  hero: {
    height: "4.2rem",
    radius: "1.4rem",
    progress: "21.65rem",
    compact: "18.5188rem",
    min: "13.2688rem",
    playMin: "13.2688rem",
    playMax: "16.125rem",
  },
};

const FILLS: Record<DesignProfile, Record<VisualState, string>> = {
  default: {
    ready: "linear-gradient(90deg, #b91c1c, #dc2626, #f97316)",
    disabled: "rgba(255,255,255,0.08)",
    playing: "rgba(34,197,94,0.25)",
    loading: "rgba(255,255,255,0.12)",
    working: "rgba(220,38,38,0.25)",
    paused: "rgba(234,179,8,0.2)",
  },
  orvalinde: {
    ready: "linear-gradient(90deg, #7f1d1d, #c2410c, #eab308)",
    disabled: "rgba(255,255,255,0.08)",
    playing: "rgba(16,185,129,0.28)",
    loading: "rgba(255,255,255,0.14)",
    working: "rgba(194,65,12,0.3)",
    paused: "rgba(234,179,8,0.22)",
  },
};

function Icon({ icon }: { icon: ButtonIcon }) {
  const props = { size: 20, "aria-hidden": true } as const;
  if (icon === "install") return <Download {...props} />;
  if (icon === "update") return <RefreshCw {...props} />;
  if (icon === "pause") return <Pause {...props} />;
  return <Play {...props} />;
}

function Bar({ percent }: { percent: number }) {
  return (
    <div className="h-1.5 w-full overflow-hidden rounded bg-white/15">
      <div className="h-full bg-white" style={{ width: `${Math.min(Math.max(percent, 0), 100)}%` }} />
    </div>
  );
}

export interface ProductActionButtonProps {
  detail?: ProductDetail | null;
  products?: ProductSummary[];
  selectedId?: string | null;
  onSwitch?: (productId: string) => void;
  autoOpenProductId?: string | null;
  onAutoOpenConsumed?: () => void;
  size?: ButtonSize;
  profile?: DesignProfile;
}

// The one control that installs, updates, pauses, resumes and plays a
// product, driven by the product's live state.
export function ProductActionButton({
  detail,
  products = [],
  selectedId,
  onSwitch,
  autoOpenProductId,
  onAutoOpenConsumed,
  size = "default",
  profile = "default",
}: ProductActionButtonProps) {
  const { t } = useTranslation();
  const services = pageServices();
  const cache = useProductCache();
  const openInstallDialog = useSetAtom(installDialogTargetAtom);
  const installTarget = useAtomValue(installDialogTargetAtom);
  const setSettingsOpen = useSetAtom(settingsDialogOpenAtom);
  const setSettingsTab = useSetAtom(settingsDialogTabAtom);
  const productId = detail?.product?.id ?? null;
  const entry = products.find((product) => product.id === (productId ?? selectedId));
  const { state } = useProductState(productId);
  const model = buttonModel({ detail, entry, state });
  const action = buttonAction(model);
  const label = buttonLabel(t, model);
  const visual = visualState(model);
  const background = backgroundView(model, state);
  const [hovered, setHovered] = useState(false);
  const [pendingLaunches, setPendingLaunches] = useAtom(pendingLaunchAtom);
  const pendingLaunch = productId !== null && pendingLaunches.has(productId);
  const setPendingLaunch = useCallback(
    (pending: boolean) => {
      if (!productId) return;
      setPendingLaunches((current) => {
        if (current.has(productId) === pending) return current;
        const next = new Set(current);
        if (pending) next.add(productId);
        else next.delete(productId);
        return next;
      });
    },
    [productId, setPendingLaunches],
  );
  const markPendingLaunch = useCallback(() => setPendingLaunch(true), [setPendingLaunch]);
  const { launch, blocked, clearBlocked } = useLaunch(markPendingLaunch);

  const startPatch = useAgentAction(useCallback((id: string) => services.agent.startPatch(id), [services])).run;
  const pausePatch = useAgentAction(useCallback((id: string) => services.agent.pausePatch(id), [services])).run;

  const fail = useCallback((failure: unknown) => reportAgentActionFailure(t, services.toasts, failure), [t, services]);

  const writeStatus = useCallback(
    (id: string, status: string | undefined) => {
      if (status)
        cache.applyProductUpdate(id, {
          detail: (current) => ({ ...current, status: status as ProductDetail["status"] }),
          entry: (current) => ({ ...current, status: status as ProductSummary["status"] }),
        });
      void cache.revalidateProduct(id);
    },
    [cache],
  );

  const startUpdate = useCallback(
    async (withLaunch: boolean) => {
      if (!productId) return;
      if (withLaunch) setPendingLaunch(true);
      try {
        writeStatus(productId, (await startPatch(productId))?.state);
      } catch (failure) {
        setPendingLaunch(false);
        fail(failure);
      }
    },
    [productId, startPatch, writeStatus, fail, setPendingLaunch],
  );

  // Maintenance entries, the auto-login switch and the deletion-exception
  // set-up a developer sees before updating a development build.
  const maintenance = useMaintenance(productId, detail ?? undefined, `${QUICK}.maintenance`);
  const [confirming, setConfirming] = useState<MaintenanceKind | null>(null);
  const [launcherSettings, setLauncherSettings] = useState<Record<string, unknown> | null>(null);
  const [savingAutoLogin, setSavingAutoLogin] = useState(false);
  useEffect(() => {
    const api = desktopAPI();
    if (!api?.getSettings) return;
    let live = true;
    api.getSettings().then(
      (settings) => live && setLauncherSettings(settings),
      (error: unknown) => console.error("[settings] failed to read launcher settings", error),
    );
    return () => {
      live = false;
    };
  }, []);
  const autoLogin = autoLoginOn(launcherSettings);
  const toggleAutoLogin = async () => {
    const api = desktopAPI();
    if (!api?.setSettings) return;
    setSavingAutoLogin(true);
    try {
      setLauncherSettings(await api.setSettings({ autoLogin: !autoLogin }));
    } catch (error) {
      console.error("Failed to persist launcher settings:", error);
    } finally {
      setSavingAutoLogin(false);
    }
  };
  const confirmMaintenance = async (kind: MaintenanceKind) => {
    const done = kind === "repair" ? await maintenance.repair() : await maintenance.clearCache();
    if (done) setConfirming(null);
  };
  const maintenanceInput = {
    installed: model.installed,
    hasDetail: Boolean(detail),
    repairing: maintenance.repairing,
    clearing: maintenance.clearing,
  };

  const user = useUser();
  const productProfile = detail?.product?.product_profile ?? entry?.product_profile;
  const developer = deletionSetupApplies(productProfile, user.data, []);
  const productSettings = useProductSettings<SettingsDocument>(developer ? productId : null);
  const [setup, setSetup] = useState<{ launch: boolean } | null>(null);
  const requestUpdate = (withLaunch: boolean) => {
    if (deletionSetupApplies(productProfile, user.data, productSettings.data?.deletion_exceptions)) {
      setSetup({ launch: withLaunch });
      return;
    }
    return startUpdate(withLaunch);
  };

  const click = async () => {
    if (!productId) return;
    switch (action) {
      case "install":
        openInstallDialog(productId);
        return;
      case "patch_and_launch":
        return requestUpdate(true);
      case "resume":
        return requestUpdate(false);
      case "pause":
        try {
          writeStatus(productId, (await pausePatch(productId))?.state);
        } catch (failure) {
          fail(failure);
        }
        return;
      case "launch":
        return launch(productId);
      default:
        return;
    }
  };

  // The launch that waited for an update runs once the game is ready.
  useEffect(() => {
    if (!pendingLaunch || !productId || state?.game_ready !== true || state.game_running === true) return;
    setPendingLaunch(false);
    void launch(productId);
  }, [pendingLaunch, productId, state?.game_ready, state?.game_running, launch, setPendingLaunch]);

  const wasReady = useRef(false);
  useEffect(() => {
    const ready = state?.game_ready === true;
    if (ready && !wasReady.current && productId) void cache.revalidateProduct(productId);
    wasReady.current = ready;
  }, [state?.game_ready, productId, cache]);

  // The install dialog asked for by the shell opens once, for its product.
  useEffect(() => {
    if (!autoOpenProductId) return;
    if (selectedId !== autoOpenProductId) {
      onAutoOpenConsumed?.();
      return;
    }
    if (productId !== autoOpenProductId || model.status === "checking_for_update") return;
    if (model.status === "not_installed") openInstallDialog(productId);
    onAutoOpenConsumed?.();
  }, [autoOpenProductId, selectedId, productId, model.status, openInstallDialog, onAutoOpenConsumed]);

  // Conflicting components: a new conflict set opens the dialog once.
  const conflict = pathConflict(state?.error);
  const signature = conflict ? conflictSignature(conflict) : null;
  const [conflictShown, setConflictShown] = useState<string | null>(null);
  const [conflictOpen, setConflictOpen] = useState(false);
  useEffect(() => {
    if (signature && signature !== conflictShown) {
      setConflictShown(signature);
      setConflictOpen(true);
    }
  }, [signature, conflictShown]);

  const removeModule = async (moduleId: string, moduleName: string) => {
    if (!productId) return;
    try {
      const answer = await services.agent.removeModules(productId, [moduleId]);
      cache.applyProductUpdate(productId, {
        detail: (current) => ({ ...current, selected_module_ids: answer.selected_module_ids }),
      });
      services.toasts.show({
        description: t("dashboard.download_button.path_conflict_resolution.toast_removed_and_retrying", {
          module: moduleName,
        }),
      });
      setConflictOpen(false);
      await startUpdate(false);
    } catch (failure) {
      console.error("Duskline action failed:", failure);
      services.toasts.show({
        description: t("dashboard.download_button.path_conflict_resolution.toast_remove_failed"),
        variant: "error",
      });
    }
  };

  const api = desktopAPI();
  const openDirectory = api?.openPath
    ? async (directory: string) => {
        let opened = false;
        try {
          opened = await api.openPath(directory);
        } catch (error) {
          console.error("[duskline] failed to open the containing folder:", error);
        }
        if (!opened)
          services.toasts.show({
            description: t("duskline.error.patch_target_file.toast_open_directory_failed"),
            variant: "error",
          });
      }
    : undefined;

  const backgroundAction = async () => {
    if (!productId || !background?.action) return;
    try {
      if (background.action === "pause") await services.agent.pauseBackgroundDownload(productId);
      else await services.agent.resumeBackgroundDownload(productId);
    } catch (failure) {
      fail(failure);
    }
  };

  const showMenu = menuShown({
    activelyWorking: model.activelyWorking,
    productCount: products.length,
    canSwitch: Boolean(onSwitch),
    backgroundAction: background?.action,
  });
  const percent = progressPercent(model, state);
  const dims = SIZES[size];
  const wide = model.busyWithProgress || background !== null;
  const titleOnly = !wide && label.subtitle === null;
  const style = {
    "--button-height": dims.height,
    "--button-radius": dims.radius,
    height: "var(--button-height)",
    borderRadius: "var(--button-radius)",
    background: FILLS[profile][visual],
    width: wide ? dims.progress : undefined,
    minWidth: titleOnly ? dims.playMin : dims.min,
    maxWidth: titleOnly ? dims.playMax : undefined,
  } as CSSProperties;

  let content;
  if (model.busyWithProgress) {
    let line;
    if (model.status === "updating")
      line = hovered ? (
        <span className="flex items-center gap-1">
          <Pause size={14} aria-hidden="true" />
          {t("dashboard.download_button.pause")}
        </span>
      ) : (
        transferLine(t, model.progress)
      );
    else if (model.status === "installing_dependencies") line = dependenciesLine(t, state?.progress);
    else if (model.status === "repairing") line = t("dashboard.download_button.repairing");
    else {
      const total = model.progress?.total_bytes_to_download ?? 0;
      line = (
        <span className="flex items-center gap-1">
          <Play size={14} aria-hidden="true" />
          {t("dashboard.download_button.resume")}
          {total > 0 && ` | ${formatBytes(total)}`}
        </span>
      );
    }
    content = (
      <span className="flex w-full flex-col gap-1 text-left">
        <span className="flex items-center gap-2">
          <span className="w-12 text-sm font-bold" data-testid="button-percent">{`${percent}%`}</span>
          <Bar percent={percent} />
        </span>
        <span className="truncate text-xs" data-testid="button-line">
          {line}
        </span>
      </span>
    );
  } else if (background) {
    content = (
      <span className="flex w-full flex-col gap-1 text-left">
        <span className="flex items-center gap-2">
          <Play size={16} aria-hidden="true" />
          <span className="font-bold">{label.title}</span>
          <span className="ml-auto text-sm">{`${background.percent}%`}</span>
        </span>
        <Bar percent={background.percent} />
        <span className="flex items-center gap-1 truncate text-xs" data-testid="button-line">
          {background.kind === "failed" && <TriangleAlert size={12} aria-hidden="true" />}
          {backgroundLine(t, background)}
        </span>
      </span>
    );
  } else {
    content = (
      <span className="flex items-center gap-3">
        <Icon icon={buttonIcon(model.status)} />
        <span className="flex flex-col text-left">
          <span className="text-lg font-bold leading-tight" data-testid="button-title">
            {label.title}
          </span>
          {label.subtitle && (
            <span className="text-xs opacity-80" data-testid="button-subtitle">
              {label.subtitle}
            </span>
          )}
        </span>
      </span>
    );
  }

  const builds = buildInfoLines(model, detail);
  const error = state?.error ?? null;

  return (
    <div
      className="flex flex-col gap-2"
      data-testid="product-action-button"
      data-visual={visual}
      data-status={model.status}
    >
      <Popover.Root open={error !== null}>
        <Popover.Anchor asChild>
          <div className="flex items-stretch gap-0.5">
            <button
              type="button"
              disabled={isDisabled(visual)}
              onClick={() => void click()}
              onMouseEnter={() => setHovered(true)}
              onMouseLeave={() => setHovered(false)}
              className="flex items-center px-5 text-white shadow-lg transition-[width] disabled:cursor-default disabled:opacity-70"
              style={style}
              data-testid="action-button"
            >
              {content}
            </button>
            {showMenu && (
              <DropdownMenu.Root>
                <DropdownMenu.Trigger asChild>
                  <button
                    type="button"
                    aria-label={t("dashboard.download_button.menu")}
                    className="flex w-10 items-center justify-center text-white"
                    style={{ height: dims.height, borderRadius: dims.radius, background: FILLS[profile][visual] }}
                  >
                    <ChevronDown size={18} aria-hidden="true" />
                  </button>
                </DropdownMenu.Trigger>
                <DropdownMenu.Portal>
                  <DropdownMenu.Content
                    align="end"
                    sideOffset={6}
                    className="z-50 min-w-[14rem] rounded-md border border-white/10 bg-neutral-900 p-1 text-sm text-neutral-100 shadow-xl"
                  >
                    {products.length > 1 && onSwitch && (
                      <>
                        <DropdownMenu.Label className="px-2 py-1 text-xs font-semibold text-neutral-400">
                          {t("dashboard.download_button.switch_game")}
                        </DropdownMenu.Label>
                        <DropdownMenu.Separator className="my-1 h-px bg-white/10" />
                        {products.map((product) => {
                          const current = product.id === (productId ?? selectedId);
                          return (
                            <DropdownMenu.Item
                              key={product.id}
                              data-current={current || undefined}
                              className="flex cursor-pointer items-center gap-2 rounded px-2 py-1.5 outline-none data-[highlighted]:bg-white/10"
                              onSelect={() => (current ? undefined : onSwitch(product.id))}
                            >
                              {product.icon_url ? (
                                <img src={product.icon_url} alt="" className="h-6 w-6 rounded" />
                              ) : (
                                <span className="flex h-6 w-6 items-center justify-center rounded bg-white/10 text-[10px] font-bold">
                                  {initials(product.name)}
                                </span>
                              )}
                              <span className={current ? "font-semibold" : ""}>{product.name}</span>
                            </DropdownMenu.Item>
                          );
                        })}
                        <DropdownMenu.Separator className="my-1 h-px bg-white/10" />
                      </>
                    )}
                    {background?.action && (
                      <>
                        <DropdownMenu.Item
                          className="cursor-pointer rounded px-2 py-1.5 outline-none data-[highlighted]:bg-white/10"
                          onSelect={() => void backgroundAction()}
                        >
                          {t(`dashboard.download_button.${background.action}_download`)}
                        </DropdownMenu.Item>
                        <DropdownMenu.Separator className="my-1 h-px bg-white/10" />
                      </>
                    )}
                    {(["repair", "clear_cache"] as const).map((kind) => (
                      <DropdownMenu.Item
                        key={kind}
                        className={ITEM}
                        disabled={maintenanceDisabled(kind, maintenanceInput)}
                        onSelect={() => setConfirming(kind)}
                      >
                        {t(`${QUICK}.maintenance.${kind}.button`)}
                      </DropdownMenu.Item>
                    ))}
                    <DropdownMenu.Item
                      className={ITEM}
                      data-testid="auto-login-item"
                      disabled={savingAutoLogin || !desktopAPI()?.setSettings}
                      onSelect={(event) => {
                        event.preventDefault();
                        void toggleAutoLogin();
                      }}
                    >
                      {t(`${QUICK}.${autoLogin ? "disable_auto_login" : "enable_auto_login"}`)}
                    </DropdownMenu.Item>
                    <DropdownMenu.Separator className="my-1 h-px bg-white/10" />
                    <DropdownMenu.Item
                      className={ITEM}
                      onSelect={() => {
                        setSettingsTab("product");
                        setSettingsOpen(true);
                      }}
                    >
                      {t("dashboard.download_button.settings")}
                    </DropdownMenu.Item>
                  </DropdownMenu.Content>
                </DropdownMenu.Portal>
              </DropdownMenu.Root>
            )}
          </div>
        </Popover.Anchor>
        <Popover.Portal>
          <Popover.Content
            side="right"
            sideOffset={12}
            onInteractOutside={(event) => event.preventDefault()}
            onEscapeKeyDown={(event) => event.preventDefault()}
            className="z-40 rounded-lg border border-red-900/60 bg-neutral-950/95 p-4 text-neutral-100 shadow-xl"
          >
            {error && <ErrorBox error={error} onOpenDirectory={openDirectory} />}
          </Popover.Content>
        </Popover.Portal>
      </Popover.Root>
      {builds.length > 0 && (
        <div className="max-w-[21rem] rounded bg-black/40 p-2 text-xs text-neutral-300" data-testid="build-info">
          {builds.map((line) => (
            <div key={line}>{line}</div>
          ))}
        </div>
      )}
      <PathConflictDialog
        conflict={conflict}
        detail={detail}
        open={conflictOpen}
        onClose={() => setConflictOpen(false)}
        onRemove={removeModule}
      />
      <LaunchBlockedDialog issue={blocked} installRoot={detail?.install_root} onClose={clearBlocked} />
      <MaintenanceConfirmation
        kind={confirming}
        running={confirming === "repair" ? maintenance.repairing : maintenance.clearing}
        onConfirm={(kind) => void confirmMaintenance(kind)}
        onClose={() => setConfirming(null)}
      />
      {productId && developer && (
        <DeletionExceptionSetup
          open={setup !== null}
          productId={productId}
          installRoot={(detail?.install_root ?? "").trim()}
          onCancel={() => setSetup(null)}
          onContinue={() => {
            const launch = setup?.launch === true;
            setSetup(null);
            void startUpdate(launch);
          }}
        />
      )}
      {detail && productId && (
        <InstallDialog
          key={productId}
          detail={detail}
          open={installTarget === productId}
          onClose={() => openInstallDialog(null)}
          onSuccess={() => startUpdate(false)}
        />
      )}
    </div>
  );
}
