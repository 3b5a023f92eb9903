import * as Dialog from "@radix-ui/react-dialog";
import { Check, LoaderCircle } from "lucide-react";
import { useCallback, useEffect, useMemo, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { errorCode } from "../agent/errors/agent-errors";
import { canOpenAgentLogs, openAgentLogs } from "../agent/errors/report";
import { settingsKey, useDisplays, useProductCache } from "../agent/queries";
import type { ProductDetail } from "../agent/types";
import { buildDefaultGameSettings, type DisplayDocument } from "../game-settings/builders";
import { isHdModule } from "../modules/kinds";
import { ModuleList } from "../modules/ModuleList";
import { officialModules, selectableModules } from "../modules/offered";
import { applyLanguage, applyPackMode, defaultSelection, hasHdSelected, toggleModule, type PackMode } from "../modules/selection";
import { formatModuleSize } from "../modules/size";
import { pageServices } from "../page-services";
import { desktopAPI } from "../shell/desktop";
import { freeAfterInstall, insufficientSpace, packSizes, requiredBytes, usageBar } from "./disk-usage";
import { installFormError } from "./install-form";
import { chosenLanguageKey, languageOptions } from "./language-options";
import { LanguageFlag } from "./LanguageFlag";
import { shortenPath } from "./path-display";
import { useInstallFolder } from "./use-install-folder";

const KEY = "dashboard.install_dialog";
const STEPS = ["path", "content", "language", "review"] as const;
const WRONG_PRODUCT = "settings.game.group.general.install_path.change_wrong_product";

function Notice({ open, title, children, onClose }: { open: boolean; title: string; children: ReactNode; onClose(): void }) {
  return (
    <Dialog.Root open={open} onOpenChange={(next) => (next ? undefined : onClose())}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-[60] bg-black/60" />
        <Dialog.Content className="fixed left-1/2 top-1/2 z-[60] flex w-[28rem] -translate-x-1/2 -translate-y-1/2 flex-col gap-3 rounded-lg border border-white/10 bg-neutral-900 p-6 text-neutral-100">
          <Dialog.Title className="text-lg font-bold">{title}</Dialog.Title>
          {children}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

function Card({ chosen, onChoose, children, disabled }: { chosen: boolean; onChoose(): void; children: ReactNode; disabled?: boolean }) {
  return (
    <button
      type="button"
      role="radio"
      aria-checked={chosen}
      disabled={disabled}
      onClick={onChoose}
      className={`relative flex flex-col gap-1 rounded-lg border p-4 text-left ${chosen ? "border-amber-500 bg-amber-500/10" : "border-white/10 bg-black/30"} disabled:opacity-60`}
    >
      {children}
    </button>
  );
}

// From an uninstalled product to a started installation: location, content
// pack, language, review.
export function InstallDialog({
  detail,
  open,
  onClose,
  onSuccess,
}: {
  detail: ProductDetail;
  open: boolean;
  onClose(): void;
  onSuccess(): Promise<void> | void;
}) {
  const { t } = useTranslation();
  const services = pageServices();
  const cache = useProductCache();
  const displays = useDisplays<DisplayDocument>();
  const productId = detail.product.id;
  const name = detail.product.name ?? "";

  const offered = useMemo(
    () => officialModules(selectableModules(detail.modules ?? [], desktopAPI()?.platform)),
    [detail.modules],
  );
  const offeredIds = useMemo(() => new Set(offered.map((module) => module.module_id)), [offered]);
  // A refetched detail with the same modules keeps the player's choices.
  const defaultIds = [...defaultSelection(offered)].sort().join("\n");
  const [selection, setSelection] = useState<ReadonlySet<string>>(() => defaultSelection(offered));
  useEffect(() => setSelection(new Set(defaultIds ? defaultIds.split("\n") : [])), [defaultIds]);
  const restoreSelection = useCallback((ids: string[]) => setSelection(new Set(ids)), []);

  const folder = useInstallFolder(detail, open, offeredIds, restoreSelection);
  const { path, flow, disk, pathError } = folder;
  const [step, setStep] = useState(0);
  const [notFound, setNotFound] = useState(false);
  const [failure, setFailure] = useState<string | undefined>();
  const [submitting, setSubmitting] = useState(false);
  const [formError, setFormError] = useState<string | undefined>();

  useEffect(() => {
    if (open) return;
    setStep(0);
    folder.reset();
  }, [open, folder.reset]);

  const required = requiredBytes(offered, selection);
  const insufficient = insufficientSpace(flow, path, disk, required);
  const bar = usageBar(disk, required);
  const free = freeAfterInstall(disk, required);
  const hdOffered = offered.some(isHdModule);
  const pack: PackMode = hasHdSelected(offered, selection) ? "hd" : "sd";
  const packSize = (mode: PackMode) => packSizes(offered, applyPackMode(offered, selection, mode));
  const languages = languageOptions(offered, t(`${KEY}.steps.language.default_option`));
  const language = chosenLanguageKey(offered, selection);
  const relink = flow.kind === "relink";
  const pathMessage =
    pathError === "wrong_product" ? t(WRONG_PRODUCT) : pathError ? t(`${KEY}.steps.path.${pathError}`) : undefined;
  const pathValid = path.trim().length >= 3;
  const loading = t("common.loading");
  const size = (bytes: number | undefined) => (bytes === undefined ? loading : formatModuleSize(bytes));

  const choose = async (picked: string | null | undefined, fromLocate: boolean) => {
    if (!picked) return;
    const result = await folder.check(picked);
    if (result.kind === "relink") setStep(3);
    else if (result.kind === "install" && fromLocate) setNotFound(true);
  };
  const pick = async (fromLocate: boolean) => {
    const api = desktopAPI();
    if (!api?.openDirectoryDialog) return;
    const options = !fromLocate && path ? { defaultPath: path } : null;
    await choose(await api.openDirectoryDialog(options).catch(() => null), fromLocate);
  };

  const forward = async () => {
    if (step === 0) {
      const result = await folder.check(path);
      if (result.kind === "relink") setStep(3);
      else if (result.kind === "install") setStep(1);
      return;
    }
    if (step < 3) setStep(step + 1);
    else await submit();
  };

  const submit = async () => {
    const invalid = installFormError({ installPath: path, moduleIds: [...selection] });
    setFormError(invalid);
    if (invalid) return;
    setSubmitting(true);
    try {
      const checked = await folder.check(path, false);
      if (checked.kind === "invalid" || checked.kind === "wrong_product") return;
      const answer = await services.agent.installProduct({
        productId,
        installRoot: checked.path,
        moduleIds: [...selection],
        allowRelink: checked.kind === "relink",
      });
      cache.applyProductUpdate(productId, {
        detail: (current) => ({
          ...current,
          install_root: answer.install_root,
          selected_module_ids: answer.selected_module_ids,
          status: "out_of_date",
        }),
        entry: (current) => ({ ...current, status: "out_of_date", install_complete: false }),
      });
      const values = buildDefaultGameSettings(detail.config_defaults, displays.data);
      if (Object.keys(values).length > 0)
        services.agent.patchProductSettings(productId, { values }).then(
          (document) => void cache.mutate(settingsKey(productId), document, { revalidate: false }),
          (error: unknown) => console.error("Failed to store default game settings:", error),
        );
    } catch (error) {
      setFailure(errorCode(error) ?? "internal_error");
      return;
    } finally {
      setSubmitting(false);
    }
    onClose();
    await onSuccess();
    void cache.revalidateProduct(productId);
  };

  const forwardEnabled =
    step === 0
      ? pathValid && !insufficient && !pathError
      : step < 3 || (pathValid && selection.size > 0 && !submitting && !insufficient && !pathError);
  const forwardLabel =
    step < 3 ? t(`${KEY}.steps.actions.continue`) : relink ? t(`${KEY}.steps.actions.relink`) : t(`${KEY}.steps.actions.install`);
  const api = desktopAPI();

  return (
    <>
      <Dialog.Root open={open} onOpenChange={(next) => (next ? undefined : onClose())}>
        <Dialog.Portal>
          <Dialog.Overlay className="fixed inset-0 z-50 bg-black/60" />
          <Dialog.Content
            data-testid="install-dialog"
            className="fixed left-1/2 top-1/2 z-50 flex h-[34rem] w-[52rem] max-w-[calc(100vw-2rem)] -translate-x-1/2 -translate-y-1/2 overflow-hidden rounded-lg border border-white/10 bg-neutral-900 text-neutral-100"
          >
            <aside className="flex w-64 flex-col gap-4 bg-black/40 p-6">
              <Dialog.Title className="text-lg font-bold">{t(`${KEY}.shell.sidebar.title`, { name })}</Dialog.Title>
              <Dialog.Description className="text-sm text-neutral-400">
                {detail.product.description?.trim() || t(`${KEY}.shell.sidebar.description`)}
              </Dialog.Description>
              <ol className="flex flex-col gap-3">
                {STEPS.map((id, index) => (
                  <li key={id} data-current={index === step || undefined} className={index <= step ? "text-amber-400" : "text-neutral-500"}>
                    <div className="text-sm font-semibold">
                      {index < step ? <Check size={14} className="inline" aria-hidden="true" /> : `${index + 1}.`}{" "}
                      {t(`${KEY}.shell.steps.${id}.title`)}
                    </div>
                    <div className="text-xs">{t(`${KEY}.shell.steps.${id}.description`)}</div>
                  </li>
                ))}
              </ol>
            </aside>
            <section className="flex flex-1 flex-col gap-4 overflow-y-auto p-6" data-step={STEPS[step]}>
              {step === 0 && (
                <>
                  <h3 className="text-base font-semibold">{t(`${KEY}.steps.path.title`)}</h3>
                  <div className="flex items-center gap-2">
                    <span className="flex-1 truncate rounded bg-black/40 px-3 py-2 font-mono text-sm" data-testid="install-path" title={path}>
                      {path ? shortenPath(path) : t(`${KEY}.steps.path.select_prompt`)}
                    </span>
                    <button type="button" className="rounded bg-white/10 px-3 py-2" onClick={() => pick(false)}>
                      {t(`${KEY}.steps.actions.browse`)}
                    </button>
                    <button type="button" className="rounded bg-white/10 px-3 py-2" onClick={() => pick(true)}>
                      {t(`${KEY}.steps.actions.locate`)}
                    </button>
                  </div>
                  {pathMessage && <p className="text-sm text-red-400" role="alert">{pathMessage}</p>}
                  <dl className="grid grid-cols-4 gap-2 text-sm">
                    {[
                      ["required", size(required)],
                      ["available", size(disk?.available_bytes)],
                      ["current_use", size(disk ? Math.max(disk.total_bytes - disk.available_bytes, 0) : undefined)],
                      ["remaining_after_install", size(free)],
                    ].map(([key, value]) => (
                      <div key={key} className="flex flex-col">
                        <dt className="text-xs text-neutral-400">{t(`${KEY}.steps.path.${key}`)}</dt>
                        <dd data-testid={`figure-${key}`}>{value}</dd>
                      </div>
                    ))}
                  </dl>
                  <div className="flex h-3 overflow-hidden rounded bg-white/10" data-testid="usage-bar">
                    <div className="bg-neutral-400" style={{ width: `${bar.used}%` }} />
                    <div className={insufficient ? "bg-red-500" : "bg-amber-500"} style={{ width: `${bar.planned}%` }} />
                    <div style={{ width: `${bar.free}%` }} />
                  </div>
                  <p className="text-xs text-neutral-400">{t(`${KEY}.steps.path.disk_space_description`)}</p>
                  {insufficient && <p className="text-sm text-red-400">{t(`${KEY}.steps.path.insufficient_disk_space`)}</p>}
                  {relink && (
                    <div className="rounded border border-amber-500/40 bg-amber-500/10 p-3 text-sm">
                      <div className="font-semibold">{t(`${KEY}.steps.path.existing_install_title`)}</div>
                      <div>{t(`${KEY}.steps.path.existing_install_description`)}</div>
                    </div>
                  )}
                </>
              )}
              {step === 1 && (
                <>
                  <h3 className="text-base font-semibold">{t(`${KEY}.steps.texture_pack.title`)}</h3>
                  <div role="radiogroup" className="grid grid-cols-2 gap-3">
                    {hdOffered ? (
                      (["hd", "sd"] as const).map((mode) => (
                        <Card key={mode} chosen={pack === mode} onChoose={() => setSelection(applyPackMode(offered, selection, mode))}>
                          {mode === "hd" && (
                            <span className="absolute right-2 top-2 rounded bg-amber-500 px-2 text-xs text-black">
                              {t(`${KEY}.steps.texture_pack.hd.recommended`)}
                            </span>
                          )}
                          <span className="font-semibold">{t(`${KEY}.steps.texture_pack.${mode}.title`)}</span>
                          <span className="text-sm text-neutral-400">{formatModuleSize(packSize(mode).download)}</span>
                        </Card>
                      ))
                    ) : (
                      <Card chosen onChoose={() => undefined}>
                        <span className="font-semibold">{t(`${KEY}.steps.texture_pack.default_only_title`)}</span>
                        <span className="text-sm text-neutral-400">{t(`${KEY}.steps.texture_pack.default_only_description`)}</span>
                        <span className="text-sm">{formatModuleSize(packSize("sd").download)}</span>
                        <span className="text-sm">{formatModuleSize(packSize("sd").onDisk)}</span>
                        <span className="text-xs text-amber-400">{t(`${KEY}.steps.texture_pack.included`)}</span>
                      </Card>
                    )}
                  </div>
                </>
              )}
              {step === 2 && (
                <>
                  <h3 className="text-base font-semibold">{t(`${KEY}.steps.language.title`)}</h3>
                  <div role="radiogroup" className="grid grid-cols-3 gap-3">
                    {languages.map((option) => (
                      <Card
                        key={option.key}
                        chosen={language === option.key}
                        disabled={languages.length === 1}
                        onChoose={() => setSelection(applyLanguage(offered, selection, option.moduleId))}
                      >
                        <span className="flex items-center gap-2">
                          <LanguageFlag code={option.flag} />
                          {option.label}
                        </span>
                      </Card>
                    ))}
                  </div>
                </>
              )}
              {step === 3 && (
                <>
                  <div className="text-sm">
                    <div className="text-xs text-neutral-400">{t(`${KEY}.steps.review.path_label`)}</div>
                    <div className="break-all font-mono" data-testid="review-path">{path}</div>
                  </div>
                  <h3 className="text-base font-semibold">{t(`${KEY}.components`)}</h3>
                  <ModuleList
                    modules={offered}
                    groups={detail.module_groups ?? []}
                    selection={selection}
                    onToggle={(id, on) => setSelection(toggleModule(offered, selection, id, on))}
                  />
                </>
              )}
              {formError && (
                <p className="text-sm text-red-400" role="alert">
                  {t(formError)}
                </p>
              )}
              <div className="mt-auto flex justify-end gap-2">
                {step === 0 ? (
                  <button type="button" className="rounded bg-white/10 px-4 py-2" onClick={onClose}>
                    {t(`${KEY}.steps.actions.cancel`)}
                  </button>
                ) : (
                  <button type="button" className="rounded bg-white/10 px-4 py-2" onClick={() => setStep(step - 1)}>
                    {t(`${KEY}.steps.actions.back`)}
                  </button>
                )}
                <button
                  type="button"
                  data-testid="install-forward"
                  disabled={!forwardEnabled}
                  className="flex items-center gap-2 rounded bg-amber-600 px-4 py-2 font-semibold disabled:opacity-50"
                  onClick={forward}
                >
                  {submitting && <LoaderCircle className="animate-spin" size={14} aria-hidden="true" />}
                  {forwardLabel}
                </button>
              </div>
            </section>
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
      <Notice open={notFound} title={t(`${KEY}.not_found_title`, { name })} onClose={() => setNotFound(false)}>
        <p className="text-sm">{t(`${KEY}.not_found_message`)}</p>
        <button type="button" className="self-end rounded bg-white/10 px-3 py-1.5" onClick={() => setNotFound(false)}>
          {t("common.cancel")}
        </button>
      </Notice>
      <Notice
        open={folder.protectedPath !== undefined}
        title={t(`${KEY}.protected_path_dialog.title`)}
        onClose={() => folder.setProtectedPath(undefined)}
      >
        <p className="text-sm">{t(`${KEY}.protected_path_dialog.description`)}</p>
        <p className="break-all font-mono text-xs">{t(`${KEY}.protected_path_dialog.selected_path`, { path: folder.protectedPath })}</p>
        <button type="button" className="self-end rounded bg-white/10 px-3 py-1.5" onClick={() => folder.setProtectedPath(undefined)}>
          {t(`${KEY}.protected_path_dialog.action`)}
        </button>
      </Notice>
      <Notice open={failure !== undefined} title={t(`duskline.error.${failure}.title`)} onClose={() => setFailure(undefined)}>
        <p className="text-sm">{t(`duskline.error.${failure}.description`)}</p>
        <div className="flex justify-end gap-2">
          {failure === "internal_error" && canOpenAgentLogs(api) && (
            <button type="button" className="rounded bg-white/10 px-3 py-1.5" onClick={() => openAgentLogs(api)}>
              {t("duskline.error.internal_error.open_logs")}
            </button>
          )}
          <button type="button" className="rounded bg-white/10 px-3 py-1.5" onClick={() => setFailure(undefined)}>
            {t(`${KEY}.install_failed_ok`)}
          </button>
        </div>
      </Notice>
    </>
  );
}
