// The product's deletion exceptions as stored in its settings document, and
// the saves that change them (each sends the whole new list).
import { useCallback, useState } from "react";
import { useTranslation } from "react-i18next";
import { errorDetail } from "../agent/errors/agent-errors";
import { settingsKey, useProductCache, useProductSettings } from "../agent/queries";
import { pageServices } from "../page-services";
import { desktopAPI } from "../shell/desktop";
import { relativePathInsideRoot, withException } from "./exceptions";
import type { SettingsDocument } from "./product-tab";

// `texts` is the key prefix of the caller's toasts; `revalidate` refetches
// the document after a save.
export function useDeletionExceptions(productId: string, installRoot: string, texts: string, revalidate = false) {
  const { t } = useTranslation();
  const services = pageServices();
  const cache = useProductCache();
  const settings = useProductSettings<SettingsDocument>(productId);
  const list = settings.data?.deletion_exceptions ?? [];
  const [saving, setSaving] = useState(false);

  const save = useCallback(
    async (next: string[]) => {
      setSaving(true);
      try {
        const document = await services.agent.patchProductSettings(productId, { values: {}, deletionExceptions: next });
        await cache.mutate(settingsKey(productId), document, { revalidate: false });
        if (revalidate) void cache.mutate(settingsKey(productId));
        services.toasts.show({ description: t(`${texts}.toast_saved`) });
      } catch (failure) {
        console.error("Failed to save deletion exceptions:", failure);
        const detail = errorDetail(failure);
        services.toasts.show(
          detail
            ? { title: t(`${texts}.toast_failed`), description: detail, variant: "error" }
            : { description: t(`${texts}.toast_failed`), variant: "error" },
        );
      } finally {
        setSaving(false);
      }
    },
    [productId, services, cache, revalidate, t, texts],
  );

  const add = useCallback(
    async (input: string) => {
      const next = withException(list, input);
      if (next) await save(next);
    },
    [list, save],
  );

  const remove = useCallback((pattern: string) => save(list.filter((entry) => entry !== pattern)), [list, save]);

  const pick = useCallback(
    async (kind: "file" | "directory") => {
      const api = desktopAPI();
      if (!api?.pickPath) return;
      let picked: string | null;
      try {
        picked = await api.pickPath({ kind, defaultPath: installRoot });
      } catch (failure) {
        console.error("Failed to pick deletion exception path:", failure);
        services.toasts.show({ description: t(`${texts}.toast_pick_failed`), variant: "error" });
        return;
      }
      if (!picked) return;
      const relative = relativePathInsideRoot(installRoot, picked);
      if (relative === undefined) {
        services.toasts.show({ description: t(`${texts}.toast_pick_outside_root`), variant: "error" });
        return;
      }
      await add(relative);
    },
    [installRoot, services, t, texts, add],
  );

  return { list, loaded: settings.data !== undefined, saving, add, remove, pick };
}
