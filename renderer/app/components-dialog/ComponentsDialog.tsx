import * as Dialog from "@radix-ui/react-dialog";
import { LoaderCircle, Search, X } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useProductCache } from "../agent/queries";
import type { ProductDetail } from "../agent/types";
import { ModuleList } from "../modules/ModuleList";
import { toggleModule, type Selection } from "../modules/selection";
import { pageServices } from "../page-services";
import { desktopAPI } from "../shell/desktop";
import { canSave, componentModules, searchModules, startingSelection } from "./components";

// Changes the modules of an installed product and starts the update that
// applies the change.
export function ComponentsDialog({
  detail,
  open,
  onClose,
}: {
  detail: ProductDetail;
  open: boolean;
  onClose(): void;
}) {
  const { t } = useTranslation();
  const services = pageServices();
  const cache = useProductCache();
  const productId = detail.product.id;
  const { offered, shown } = useMemo(() => componentModules(detail, desktopAPI()?.platform), [detail]);
  const start = useMemo(() => startingSelection(offered, detail), [offered, detail]);
  const [working, setWorking] = useState<Selection>(start);
  const [query, setQuery] = useState("");
  const [saving, setSaving] = useState(false);

  // Every opening starts again from the installed selection (copied once
  // per opening, not on each refetch while open).
  const startRef = useRef(start);
  startRef.current = start;
  useEffect(() => {
    if (!open) return;
    setWorking(startRef.current);
    setQuery("");
  }, [open]);

  // The search hides rows; the relation locks still come from every shown
  // module, so a requirement of a hidden selected module keeps its lock.
  const matches = searchModules(shown, query);
  const matched = new Set(matches.map((module) => module.module_id));
  const hidden = new Set(shown.filter((module) => !matched.has(module.module_id)).map((module) => module.module_id));

  const save = async () => {
    setSaving(true);
    try {
      const replaced = await services.agent.replaceModules(productId, [...working]);
      const state = await services.agent.startPatch(productId);
      onClose();
      cache.applyProductUpdate(productId, {
        detail: (current) => ({
          ...current,
          selected_module_ids: replaced.selected_module_ids,
          ...(state?.state ? { status: state.state } : {}),
        }),
        entry: (current) => (state?.state ? { ...current, status: state.state } : current),
      });
      void cache.revalidateProduct(productId);
    } catch (error) {
      console.error("Failed to save component changes:", error);
    } finally {
      setSaving(false);
    }
  };

  return (
    <Dialog.Root open={open} onOpenChange={(next) => (next ? undefined : onClose())}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/60" />
        <Dialog.Content
          data-testid="components-dialog"
          aria-describedby={undefined}
          className="fixed left-1/2 top-1/2 z-50 flex max-h-[calc(100vh-4rem)] w-[40rem] max-w-[calc(100vw-2rem)] -translate-x-1/2 -translate-y-1/2 flex-col gap-4 rounded-lg border border-white/10 bg-neutral-900 p-6 text-neutral-100"
        >
          <div className="flex items-center justify-between gap-4">
            <Dialog.Title className="text-lg font-bold">
              {t("components_dialog.title", { productName: detail.product.name ?? "" })}
            </Dialog.Title>
            <Dialog.Close aria-label={t("common.dialog.close")} className="rounded p-1 hover:bg-white/10">
              <X size={16} aria-hidden="true" />
            </Dialog.Close>
          </div>
          <label className="flex items-center gap-2 rounded bg-black/40 px-3 py-2">
            <Search size={14} aria-hidden="true" />
            <input
              type="search"
              className="flex-1 bg-transparent text-sm outline-none"
              placeholder={t("components_dialog.search_placeholder")}
              value={query}
              onChange={(event) => setQuery(event.currentTarget.value)}
            />
          </label>
          <div className="min-h-0 flex-1 overflow-y-auto">
            {matches.length === 0 ? (
              <p className="py-6 text-center text-sm text-neutral-400">{t("components_dialog.no_modules")}</p>
            ) : (
              <ModuleList
                modules={shown}
                hiddenIds={hidden}
                groups={detail.module_groups ?? []}
                selection={working}
                onToggle={(id, on) => setWorking(toggleModule(offered, working, id, on))}
              />
            )}
          </div>
          <div className="flex justify-end">
            <button
              type="button"
              data-testid="components-save"
              disabled={!canSave(start, working, saving)}
              onClick={() => void save()}
              className="flex items-center gap-2 rounded bg-amber-600 px-4 py-2 font-semibold disabled:opacity-50"
            >
              {saving && <LoaderCircle className="animate-spin" size={14} aria-hidden="true" />}
              {t("components_dialog.save")}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
