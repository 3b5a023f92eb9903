// Moving an installed product to another folder: pick, vet with the
// launcher, look for a marker or the product's files, then confirm with a
// module selection and record the new root with the agent.
import { useCallback, useState } from "react";
import { useTranslation } from "react-i18next";
import { errorCode, failureDescription } from "../agent/errors/agent-errors";
import { detailKey, useProductCache } from "../agent/queries";
import type { ProductDetail, ProductModule } from "../agent/types";
import { inspectInstallFolder, vetPath } from "../install-dialog/folder-check";
import { normalizeSelection, toggleModule, type Selection } from "../modules/selection";
import { pageServices } from "../page-services";
import { desktopAPI } from "../shell/desktop";

const KEY = "settings.game.group.general.install_path";

export interface PathConfirmation {
  intent: "install" | "relink";
  folder: string;
  selection: Selection;
}

export function useInstallPathChange(
  detail: ProductDetail | undefined,
  installRoot: string,
  offered: readonly ProductModule[],
  current: Selection,
) {
  const { t } = useTranslation();
  const services = pageServices();
  const cache = useProductCache();
  const [checking, setChecking] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [confirmation, setConfirmation] = useState<PathConfirmation | null>(null);
  const toast = useCallback(
    (description: string, variant: "default" | "error" = "error") => services.toasts.show({ description, variant }),
    [services],
  );

  const askFolder = async (): Promise<string | null> => {
    const api = desktopAPI();
    const defaultPath = installRoot !== "" ? installRoot : undefined;
    try {
      if (api?.pickPath) return await api.pickPath({ kind: "directory", ...(defaultPath ? { defaultPath } : {}) });
      if (api?.openDirectoryDialog) return await api.openDirectoryDialog(defaultPath ? { defaultPath } : null);
    } catch (error) {
      console.error("Failed to pick install path:", error);
    }
    return null;
  };

  const change = async () => {
    if (!detail) return;
    const folder = await askFolder();
    if (!folder) return;
    setChecking(true);
    try {
      const vetted = await vetPath(desktopAPI(), folder, detail.product.slug ?? "");
      if (vetted.kind === "protected") return toast(t("duskline.error.install_root_forbidden.description"));
      if (vetted.kind === "error")
        return toast(
          t(vetted.messageKey === "path_non_empty_conflict" ? `${KEY}.change_non_empty_conflict` : `${KEY}.change_invalid_selection`),
        );
      const offeredIds = new Set(offered.map((module) => module.module_id));
      const found = await inspectInstallFolder(desktopAPI(), vetted.path, detail, offeredIds);
      if (found.kind === "wrong_product") return toast(t(`${KEY}.change_wrong_product`));
      const restored =
        found.kind === "relink" && found.restoredModuleIds ? normalizeSelection(offered, found.restoredModuleIds) : current;
      setConfirmation({ intent: found.kind, folder: vetted.path, selection: restored });
    } finally {
      setChecking(false);
    }
  };

  const toggle = (moduleId: string, on: boolean) =>
    setConfirmation((open) => (open ? { ...open, selection: toggleModule(offered, open.selection, moduleId, on) } : open));

  const confirm = async () => {
    if (!detail || !confirmation) return;
    if (confirmation.selection.size === 0) return toast(t("duskline.error.no_modules_selected.description"));
    const { folder, selection } = confirmation;
    setConfirmation(null);
    setInstalling(true);
    try {
      await services.agent.installProduct({
        productId: detail.product.id,
        installRoot: folder,
        moduleIds: [...selection],
        allowRelink: true,
      });
      void cache.mutate(detailKey(detail.product.id));
      toast(t(`${KEY}.change_success`, { path: folder }), "default");
    } catch (failure) {
      console.error("Failed to update install path:", failure);
      toast(errorCode(failure) ? failureDescription(t, failure) : t(`${KEY}.change_failed`));
    } finally {
      setInstalling(false);
    }
  };

  return {
    busy: checking || installing,
    checking,
    installing,
    confirmation,
    change,
    toggle,
    confirm,
    cancel: () => setConfirmation(null),
  };
}
