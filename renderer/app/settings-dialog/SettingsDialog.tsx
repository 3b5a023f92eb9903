import * as Dialog from "@radix-ui/react-dialog";
import * as ScrollArea from "@radix-ui/react-scroll-area";
import { ExternalLink, X } from "lucide-react";
import { startTransition, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useProducts } from "../agent/queries";
import { PRIVACY_URL, TERMS_URL } from "../config";
import { initials } from "../download-button/model";
import { GameSettingsContent } from "../game-settings/GameSettingsContent";
import { desktopAPI } from "../shell/desktop";
import { LauncherSettingsContent } from "./LauncherSettingsContent";
import { LAUNCHER_TAB, chosenTab, installedProducts } from "./settings-tabs";

function TabEntry({
  selected,
  onSelect,
  picture,
  label,
  testId,
}: {
  selected: boolean;
  onSelect(): void;
  picture: React.ReactNode;
  label: string;
  testId: string;
}) {
  return (
    <button
      type="button"
      role="tab"
      aria-selected={selected}
      data-testid={testId}
      onClick={onSelect}
      className={`flex items-center gap-3 rounded px-3 py-2 text-left text-sm ${selected ? "bg-white/10 font-semibold" : "hover:bg-white/5"}`}
    >
      {picture}
      <span className="min-w-0 flex-1 truncate">{label}</span>
    </button>
  );
}

// The launcher's settings and, per installed product, its game settings.
export function SettingsDialog({
  open,
  onClose,
  firstProductId,
}: {
  open: boolean;
  onClose(): void;
  firstProductId: string | null;
}) {
  const { t } = useTranslation();
  const products = useProducts();
  const installed = useMemo(() => installedProducts(products.data), [products.data]);
  const [tab, setTab] = useState(LAUNCHER_TAB);
  const [version, setVersion] = useState<string | null>(null);
  const [mounted, setMounted] = useState(false);
  const viewport = useRef<HTMLDivElement>(null);

  // The list's identity changes with every refetch; its ids decide.
  const installedIds = installed.map((product) => product.id).join("\n");
  const installedRef = useRef(installed);
  installedRef.current = installed;
  useEffect(() => {
    if (open) setTab(chosenTab(firstProductId, installedRef.current));
  }, [open, firstProductId, installedIds]);

  // The tabs are created only while open, so every opening fetches afresh.
  useEffect(() => {
    if (!open) {
      setMounted(false);
      return;
    }
    startTransition(() => setMounted(true));
  }, [open]);

  useEffect(() => {
    if (!open || version !== null) return;
    desktopAPI()
      ?.getVersion()
      .then(setVersion, (error: unknown) => console.error("[settings] failed to read the launcher version", error));
  }, [open, version]);

  useEffect(() => viewport.current?.scrollTo({ top: 0 }), [tab]);

  const product = installed.find((candidate) => candidate.id === tab);
  return (
    <Dialog.Root open={open} onOpenChange={(next) => (next ? undefined : onClose())}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/60" />
        <Dialog.Content
          data-testid="settings-dialog"
          aria-describedby={undefined}
          className="fixed inset-12 z-50 flex overflow-hidden rounded-lg border border-white/10 bg-neutral-900 text-neutral-100"
        >
          <nav className="flex w-60 shrink-0 flex-col gap-1 border-r border-white/10 p-4" role="tablist">
            <TabEntry
              selected={tab === LAUNCHER_TAB}
              onSelect={() => setTab(LAUNCHER_TAB)}
              testId="settings-tab-launcher"
              label={t("settings.sidebar.launcher_name")}
              picture={<img src="/splash-logo.png" alt="" className="h-7 w-7 rounded-full bg-black object-contain" />}
            />
            {installed.map((entry) => (
              <TabEntry
                key={entry.id}
                selected={tab === entry.id}
                onSelect={() => setTab(entry.id)}
                testId={`settings-tab-${entry.id}`}
                label={entry.name ?? ""}
                picture={
                  entry.icon_url ? (
                    <img src={entry.icon_url} alt="" className="h-7 w-7 rounded" />
                  ) : (
                    <span className="flex h-7 w-7 items-center justify-center rounded bg-white/10 text-[10px] font-bold" data-testid="product-initials">
                      {initials(entry.name)}
                    </span>
                  )
                }
              />
            ))}
            <div className="mt-auto flex flex-col gap-1 text-xs text-neutral-400">
              <a href={TERMS_URL} target="_blank" rel="noreferrer" className="flex items-center gap-1 hover:text-white">
                {t("settings.sidebar.terms_of_service")}
                <ExternalLink size={11} aria-hidden="true" />
              </a>
              <a href={PRIVACY_URL} target="_blank" rel="noreferrer" className="flex items-center gap-1 hover:text-white">
                {t("settings.sidebar.privacy_notice")}
                <ExternalLink size={11} aria-hidden="true" />
              </a>
              {version !== null && <span data-testid="launcher-version">{`V${version}`}</span>}
            </div>
          </nav>
          <div className="flex min-w-0 flex-1 flex-col">
            <div className="flex items-center justify-between px-8 pb-2 pt-6">
              <Dialog.Title className="text-xl font-bold">{t("settings.title")}</Dialog.Title>
              <Dialog.Close aria-label={t("common.dialog.close")} className="rounded p-1 hover:bg-white/10">
                <X size={18} aria-hidden="true" />
              </Dialog.Close>
            </div>
            <ScrollArea.Root className="min-h-0 flex-1 overflow-hidden">
              <ScrollArea.Viewport ref={viewport} className="h-full w-full px-8 pb-8">
                {mounted &&
                  (product ? (
                    <GameSettingsContent key={product.id} productId={product.id} onClose={onClose} />
                  ) : (
                    <LauncherSettingsContent key={LAUNCHER_TAB} />
                  ))}
              </ScrollArea.Viewport>
              <ScrollArea.Scrollbar orientation="vertical" className="flex w-2 p-0.5">
                <ScrollArea.Thumb className="flex-1 rounded bg-white/20" />
              </ScrollArea.Scrollbar>
            </ScrollArea.Root>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
