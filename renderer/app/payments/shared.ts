import { atom } from "jotai";
import type { TFunction } from "i18next";
import useSWR from "swr";
import { webApiMessages } from "../agent/errors/web-api-messages";
import { pageServices } from "../page-services";
import { desktopAPI } from "../shell/desktop";
import { showErrorToasts } from "../toasts/toast-store";
import { PAYMENT_METADATA_KEY, type PaymentMetadata } from "./gateways";

// The chosen price option (its original_price text), shared by every
// gateway page while the interface runs.
export const selectedTopUpPriceAtom = atom("15");

export function usePaymentMetadata() {
  return useSWR<PaymentMetadata>(PAYMENT_METADATA_KEY);
}

// A provider's page in the system browser; a new window when the launcher
// cannot open it.
export async function openProvider(url: string): Promise<void> {
  const api = desktopAPI();
  let opened = false;
  if (api?.openExternal) {
    try {
      opened = (await api.openExternal(url)) === true;
    } catch (error) {
      console.error("[payment] open_external failed:", error);
    }
  }
  if (!opened) window.open(url, "_blank", "noopener,noreferrer");
}

export function showFailure(t: TFunction, failure: unknown, title?: string): void {
  showErrorToasts(pageServices().toasts, webApiMessages(t, failure), title);
}

export function postJson<T>(path: string, json: unknown): Promise<T> {
  return pageServices().webApi.post(path, { json }).json<T>();
}
