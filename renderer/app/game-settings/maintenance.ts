// Repair and cache clean-up of an installed product, from the settings tab
// and from the download button's menu.
import { useCallback, useState } from "react";
import { useTranslation } from "react-i18next";
import { reportAgentActionFailure } from "../agent/errors/report";
import { settingsKey, useDisplays, useProductCache } from "../agent/queries";
import type { ProductDetail } from "../agent/types";
import { pageServices } from "../page-services";
import { clearAccountDataCache } from "../web-api/account-cache";
import { buildDefaultGameSettings, type DisplayDocument } from "./builders";

// `texts` is the key prefix of the caller's "Repair started" and "Cache has
// been cleared" toasts.
export function useMaintenance(productId: string | null, detail: ProductDetail | undefined, texts: string) {
  const { t } = useTranslation();
  const services = pageServices();
  const cache = useProductCache();
  const displays = useDisplays<DisplayDocument>();
  const [repairing, setRepairing] = useState(false);
  const [clearing, setClearing] = useState(false);

  // The game settings file is rewritten with the registry defaults only
  // (the deletion exceptions stay), the caches are cleared, then a repair
  // pass starts.
  const repair = useCallback(async (): Promise<boolean> => {
    if (!productId) return false;
    setRepairing(true);
    try {
      const values = buildDefaultGameSettings(detail?.config_defaults, displays.data);
      const [document] = await Promise.all([
        services.agent.putProductSettings(productId, { values }),
        services.agent.clearProductCache(productId),
        clearAccountDataCache(services.webApi),
      ]);
      void cache.mutate(settingsKey(productId), document, { revalidate: false });
      const state = await services.agent.startPatch(productId, { repair: true });
      if (state?.state) {
        const status = state.state;
        cache.applyProductUpdate(productId, {
          detail: (current) => ({ ...current, status }),
          entry: (current) => ({ ...current, status }),
        });
      }
      void cache.revalidateProduct(productId);
      services.toasts.show({ description: t(`${texts}.repair.toast`) });
      return true;
    } catch (failure) {
      reportAgentActionFailure(t, services.toasts, failure);
      return false;
    } finally {
      setRepairing(false);
    }
  }, [productId, detail?.config_defaults, displays.data, services, cache, t, texts]);

  const clearCache = useCallback(async (): Promise<boolean> => {
    if (!productId) return false;
    setClearing(true);
    try {
      await services.agent.clearProductCache(productId);
      void clearAccountDataCache(services.webApi);
      services.toasts.show({ description: t(`${texts}.clear_cache.toast`) });
      return true;
    } catch (failure) {
      reportAgentActionFailure(t, services.toasts, failure);
      return false;
    } finally {
      setClearing(false);
    }
  }, [productId, services, t, texts]);

  return { repair, clearCache, repairing, clearing };
}
