import type { TFunction } from "i18next";
import type { ToastStore } from "../../toasts/toast-store";
import { failureDescription } from "./agent-errors";

// A failed agent action: logged, and told as the description of its code.
export function reportAgentActionFailure(t: TFunction, toasts: ToastStore, failure: unknown): void {
  console.error("Duskline action failed:", failure);
  toasts.show({ description: failureDescription(t, failure), variant: "error" });
}

interface FolderOpener {
  getAgentLogsPath?(): Promise<string>;
  openPath?(path: string): Promise<boolean>;
}

// "Open Logs Folder" beside an internal error; offered only when the
// launcher has both calls. A failure is only logged.
export function canOpenAgentLogs(api: FolderOpener | undefined): boolean {
  return Boolean(api?.getAgentLogsPath && api.openPath);
}

export async function openAgentLogs(api: FolderOpener | undefined): Promise<void> {
  if (!api?.getAgentLogsPath || !api.openPath) return;
  try {
    await api.openPath(await api.getAgentLogsPath());
  } catch (error) {
    console.error("Failed to open agent logs path:", error);
  }
}
