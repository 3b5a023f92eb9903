import * as Checkbox from "@radix-ui/react-checkbox";
import * as Collapsible from "@radix-ui/react-collapsible";
import * as Dialog from "@radix-ui/react-dialog";
import * as Tooltip from "@radix-ui/react-tooltip";
import { Check, ChevronDown, Lock } from "lucide-react";
import { useId, useState } from "react";
import { useTranslation } from "react-i18next";
import type { ProductDetail, ProductModule } from "../agent/types";
import { moduleListLayout } from "./list-layout";
import { moduleLocked, moduleTooltip, relationStates, type ModuleRelationState } from "./relations";
import type { Selection } from "./selection";
import { formatModuleSize } from "./size";
import { needsDxvkWarning } from "./warnings";

const KEY = "dashboard.install_dialog.module";

function ModuleRow({
  module,
  size,
  selected,
  state,
  onChange,
}: {
  module: ProductModule;
  size: number;
  selected: boolean;
  state: ModuleRelationState | undefined;
  onChange(on: boolean): void;
}) {
  const { t } = useTranslation();
  const id = useId();
  const tooltip = moduleTooltip(module, state);
  const row = (
    <div
      className="flex items-start gap-3 rounded px-2 py-1.5 hover:bg-white/5"
      data-testid="module-row"
      data-module-id={module.module_id}
    >
      <Checkbox.Root
        id={id}
        className="mt-1 flex h-4 w-4 shrink-0 items-center justify-center rounded border border-white/30 bg-black/40 data-[state=checked]:border-amber-500 data-[state=checked]:bg-amber-600 disabled:opacity-50"
        checked={selected}
        disabled={moduleLocked(module, state)}
        onCheckedChange={(checked) => onChange(checked === true)}
      >
        <Checkbox.Indicator>
          <Check size={12} aria-hidden="true" />
        </Checkbox.Indicator>
      </Checkbox.Root>
      {module.image_url && <img src={module.image_url} alt="" className="h-8 w-8 rounded object-cover" />}
      <label htmlFor={id} className="flex flex-1 flex-col">
        <span className="flex items-center gap-1 text-sm font-medium">
          {module.name}
          {module.access_mode === "Internal" && <Lock size={12} aria-hidden="true" />}
        </span>
        {module.description && <span className="text-xs text-neutral-400">{module.description}</span>}
      </label>
      {size > 0 && <span className="text-xs text-neutral-400">{formatModuleSize(size)}</span>}
    </div>
  );
  if (!tooltip) return row;
  const text = "name" in tooltip ? t(`${KEY}.${tooltip.key}`, { name: tooltip.name }) : t(`${KEY}.${tooltip.key}`);
  return (
    <Tooltip.Root delayDuration={100}>
      <Tooltip.Trigger asChild>
        <div>{row}</div>
      </Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content side="top" className="z-[60] rounded bg-neutral-800 px-2 py-1 text-xs text-neutral-100">
          {text}
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}

function Section({ label, children }: { label: string; children: React.ReactNode }) {
  const [open, setOpen] = useState(true);
  return (
    <Collapsible.Root open={open} onOpenChange={setOpen} className="flex flex-col">
      <Collapsible.Trigger className="flex items-center gap-1 px-2 py-1 text-left text-sm font-semibold">
        <ChevronDown size={14} className={open ? "" : "-rotate-90"} aria-hidden="true" />
        {label}
      </Collapsible.Trigger>
      <Collapsible.Content className="pl-4">{children}</Collapsible.Content>
    </Collapsible.Root>
  );
}

// A product's modules with their groups and relation locks; switching on a
// DXVK module asks first.
export function ModuleList({
  modules,
  groups,
  selection,
  onToggle,
  hiddenIds,
}: {
  modules: readonly ProductModule[];
  groups: NonNullable<ProductDetail["module_groups"]>;
  selection: Selection;
  onToggle(moduleId: string, on: boolean): void;
  hiddenIds?: ReadonlySet<string>;
}) {
  const { t } = useTranslation();
  const states = relationStates(modules, selection);
  const [warning, setWarning] = useState<ProductModule | null>(null);
  const change = (module: ProductModule, on: boolean) => {
    if (needsDxvkWarning(module, selection, on)) setWarning(module);
    else onToggle(module.module_id, on);
  };
  const row = (module: ProductModule, size: number) => (
    <ModuleRow
      key={module.module_id}
      module={module}
      size={size}
      selected={selection.has(module.module_id)}
      state={states.get(module.module_id)}
      onChange={(on) => change(module, on)}
    />
  );
  const name = warning?.name || "DXVK";
  return (
    <Tooltip.Provider>
      <div className="flex flex-col gap-1" data-testid="module-list">
        {moduleListLayout(modules, groups, hiddenIds).map((entry) =>
          entry.kind === "row" ? (
            row(entry.module, entry.size)
          ) : (
            <Section key={entry.groupId} label={entry.label}>
              {entry.modules.map((module) => row(module, module.download_size_compressed ?? 0))}
            </Section>
          ),
        )}
      </div>
      <Dialog.Root open={warning !== null} onOpenChange={(open) => (open ? undefined : setWarning(null))}>
        <Dialog.Portal>
          <Dialog.Overlay className="fixed inset-0 z-[70] bg-black/60" />
          <Dialog.Content className="fixed left-1/2 top-1/2 z-[70] flex w-[28rem] -translate-x-1/2 -translate-y-1/2 flex-col gap-3 rounded-lg border border-white/10 bg-neutral-900 p-6 text-neutral-100">
            <Dialog.Title className="text-lg font-bold">{t("dashboard.module_warnings.dxvk.title", { module: name })}</Dialog.Title>
            <Dialog.Description className="text-sm text-neutral-300">
              {t("dashboard.module_warnings.dxvk.description")}
            </Dialog.Description>
            <div className="flex justify-end gap-2">
              <button type="button" className="rounded bg-white/10 px-3 py-1.5" onClick={() => setWarning(null)}>
                {t("dashboard.module_warnings.dxvk.cancel")}
              </button>
              <button
                type="button"
                className="rounded bg-amber-600 px-3 py-1.5"
                onClick={() => {
                  if (warning) onToggle(warning.module_id, true);
                  setWarning(null);
                }}
              >
                {t("dashboard.module_warnings.dxvk.confirm")}
              </button>
            </div>
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
    </Tooltip.Provider>
  );
}
