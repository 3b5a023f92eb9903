// The selected product with its list entry and (guarded) detail, and the
// shell's keeping of the selection in the launcher settings.
import { useAtom, useAtomValue, useSetAtom } from "jotai";
import { useCallback, useEffect, useRef } from "react";
import { useProductDetail, useProducts } from "../agent/queries";
import { desktopAPI } from "../shell/desktop";
import {
  installPromptTargetAtom,
  selectedProductIdAtom,
  selectedProductSlugAtom,
  selectionSettingsLoadedAtom,
} from "./shared-state";
import { autoOpenProduct, correctedSelection, resolvedSlug, selectionText, selectProduct } from "./selection";

export function useSelectedProduct() {
  const products = useProducts();
  const [selectedId, setSelectedId] = useAtom(selectedProductIdAtom);
  const [selectedSlug, setSelectedSlug] = useAtom(selectedProductSlugAtom);
  const list = products.data;
  const entry = selectedId === null ? undefined : list?.find((product) => product.id === selectedId);
  const detail = useProductDetail(selectedId, entry?.locked === true);
  const select = useCallback(
    (id: string) => {
      const next = selectProduct(list, id);
      setSelectedId(next.id);
      setSelectedSlug(next.slug);
    },
    [list, setSelectedId, setSelectedSlug],
  );
  return { products, list, entry, detail, selectedId, selectedSlug, select };
}

// Held by the application shell for the whole signed-in interface.
export function useProductSelectionKeeper() {
  const [selectedId, setSelectedId] = useAtom(selectedProductIdAtom);
  const [selectedSlug, setSelectedSlug] = useAtom(selectedProductSlugAtom);
  const [loaded, setLoaded] = useAtom(selectionSettingsLoadedAtom);
  const setInstallPrompt = useSetAtom(installPromptTargetAtom);
  const { list, detail } = useSelectedProduct();
  const prompted = useRef(false);

  useEffect(() => {
    if (loaded) return;
    let live = true;
    const api = desktopAPI();
    (async () => {
      try {
        const settings = api ? await api.getSettings() : {};
        if (!live) return;
        setSelectedId(selectionText(settings.selectedProductId));
        setSelectedSlug(selectionText(settings.selectedProductSlug));
      } catch (error) {
        console.error("[settings] failed to read the selected product:", error);
      } finally {
        if (live) setLoaded(true);
      }
    })();
    return () => {
      live = false;
    };
  }, [loaded, setLoaded, setSelectedId, setSelectedSlug]);

  useEffect(() => {
    if (!loaded || !list || list.length === 0) return;
    const corrected = correctedSelection({ id: selectedId, slug: selectedSlug }, list);
    if (corrected) {
      setSelectedId(corrected.id);
      setSelectedSlug(corrected.slug);
      return;
    }
    const slug = resolvedSlug({ id: selectedId, slug: selectedSlug }, list, detail.data);
    if (slug !== null && slug !== selectedSlug) setSelectedSlug(slug);
  }, [loaded, list, detail.data, selectedId, selectedSlug, setSelectedId, setSelectedSlug]);

  useEffect(() => {
    if (prompted.current || !loaded || !list || list.length === 0) return;
    if (!list.some((entry) => entry.id === selectedId)) return;
    prompted.current = true;
    setInstallPrompt(autoOpenProduct(list, selectedId));
  }, [loaded, list, selectedId, setInstallPrompt]);

  const written = useRef<string | null>(null);
  useEffect(() => {
    if (!loaded) return;
    const text = JSON.stringify([selectedId, selectedSlug]);
    if (written.current === null) {
      written.current = text;
      return;
    }
    if (written.current === text) return;
    written.current = text;
    desktopAPI()
      ?.setSettings({ selectedProductId: selectedId, selectedProductSlug: selectedSlug })
      .catch((error: unknown) => console.error("[settings] failed to save the selected product:", error));
  }, [loaded, selectedId, selectedSlug]);
}
