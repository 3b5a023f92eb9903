import type { TFunction } from "i18next";
import type { ToastStore } from "../../toasts/toast-store";
import { failureDescription } from "./agent-errors";

// A failed agent action: logged, and told as the description of its code.
export function reportAgentActionFailure(t: TFunction, toasts: ToastStore, failure: unknown): void {
  console.error("Duskline action failed:", failure);
  toasts.show({ description: failureDescription(t, failure), variant: "error" });
}
