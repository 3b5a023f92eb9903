import * as RadixToast from "@radix-ui/react-toast";
import { X } from "lucide-react";
import { useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { pageServices } from "../page-services";

// The page's toast container, held by the root beside the routed page.
export function Toaster() {
  const { t } = useTranslation();
  const store = pageServices().toasts;
  const toasts = useSyncExternalStore(store.subscribe, store.list);
  return (
    <RadixToast.Provider swipeDirection="right">
      {toasts.map((toast) => (
        <RadixToast.Root
          key={toast.id}
          open={toast.open}
          onOpenChange={(open) => (open ? undefined : store.dismiss(toast.id))}
          data-testid="toast"
          data-variant={toast.variant ?? "default"}
          className={`relative flex w-full flex-col gap-1 rounded-md border p-4 pr-8 shadow-lg ${
            toast.variant === "error"
              ? "border-red-800 bg-red-950 text-red-50"
              : "border-white/10 bg-neutral-900 text-neutral-100"
          }`}
        >
          {toast.title && <RadixToast.Title className="text-sm font-semibold">{toast.title}</RadixToast.Title>}
          {toast.description && (
            <RadixToast.Description className="text-sm opacity-90">{toast.description}</RadixToast.Description>
          )}
          {toast.action && (
            <RadixToast.Action altText={toast.action.label} asChild>
              <button
                type="button"
                className="self-start rounded bg-white/10 px-2 py-1 text-xs"
                onClick={toast.action.onSelect}
              >
                {toast.action.label}
              </button>
            </RadixToast.Action>
          )}
          <RadixToast.Close
            aria-label={t("common.close")}
            className="absolute right-2 top-2 opacity-70 hover:opacity-100"
          >
            <X size={14} />
          </RadixToast.Close>
        </RadixToast.Root>
      ))}
      <RadixToast.Viewport className="fixed bottom-6 right-6 z-[100] flex w-96 max-w-[calc(100vw-3rem)] flex-col gap-2 outline-none" />
    </RadixToast.Provider>
  );
}
