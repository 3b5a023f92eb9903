import * as Dialog from "@radix-ui/react-dialog";
import { LoaderCircle } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import type { PathConflictContext } from "../agent/errors/agent-errors";
import type { ProductDetail } from "../agent/types";

const KEY = "dashboard.download_button.path_conflict_resolution";

// Components that write the same files: the player removes one of them.
export function PathConflictDialog({
  conflict,
  detail,
  open,
  onClose,
  onRemove,
}: {
  conflict: PathConflictContext | null;
  detail?: ProductDetail | null;
  open: boolean;
  onClose(): void;
  onRemove(moduleId: string, moduleName: string): Promise<void>;
}) {
  const { t } = useTranslation();
  const [removing, setRemoving] = useState<string | null>(null);
  const name = (id: string) =>
    detail?.modules?.find((module) => module.module_id === id)?.name || t(`${KEY}.unknown_module_with_id`, { id });
  const selected = new Set(detail?.selected_module_ids ?? []);
  const remove = async (id: string) => {
    setRemoving(id);
    try {
      await onRemove(id, name(id));
    } finally {
      setRemoving(null);
    }
  };
  return (
    <Dialog.Root open={open && conflict !== null} onOpenChange={(next) => (next || removing ? undefined : onClose())}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/60" />
        <Dialog.Content className="fixed left-1/2 top-1/2 z-50 flex w-[32rem] max-w-[calc(100vw-2rem)] -translate-x-1/2 -translate-y-1/2 flex-col gap-3 rounded-lg border border-white/10 bg-neutral-900 p-6 text-neutral-100">
          <Dialog.Title className="text-lg font-bold">{t(`${KEY}.title`)}</Dialog.Title>
          <Dialog.Description className="text-sm text-neutral-300">{t(`${KEY}.description`)}</Dialog.Description>
          {conflict?.conflicts.map((entry) => (
            <div key={entry.path} className="flex flex-col gap-1 rounded bg-black/30 p-2">
              <code className="break-all font-mono text-xs">{entry.path}</code>
              <span className="text-xs text-neutral-400">{t(`${KEY}.modules_label`)}</span>
              <div className="flex flex-wrap gap-2">
                {entry.module_ids.map((id) => {
                  const isSelected = selected.has(id);
                  return (
                    <button
                      key={id}
                      type="button"
                      disabled={!isSelected || removing !== null}
                      className="flex items-center gap-1 rounded bg-white/10 px-2 py-1 text-sm hover:bg-white/20 disabled:opacity-50"
                      onClick={() => remove(id)}
                    >
                      {removing === id && <LoaderCircle className="animate-spin" size={14} aria-hidden="true" />}
                      {isSelected
                        ? t(`${KEY}.remove_button`, { module: name(id) })
                        : t(`${KEY}.module_not_selected`, { module: name(id) })}
                    </button>
                  );
                })}
              </div>
            </div>
          ))}
          <div className="flex justify-end">
            <button
              type="button"
              disabled={removing !== null}
              className="rounded bg-white/10 px-3 py-1.5 hover:bg-white/20 disabled:opacity-50"
              onClick={onClose}
            >
              {t(`${KEY}.close_button`)}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
