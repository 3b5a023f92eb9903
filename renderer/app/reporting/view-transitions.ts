// A view transition the browser skipped or cut short is not a fault of the
// page: such rejections are neither reported nor shown as unhandled.
const MESSAGES = [
  "Transition was skipped",
  "Transition was aborted because of invalid state",
  "Transition was aborted because of timeout in DOM update",
];
const NAMES = ["AbortError", "InvalidStateError", "TimeoutError"];

export function isViewTransitionRejection(reason: unknown): boolean {
  let message: unknown;
  let name: unknown;
  if (typeof reason === "string") {
    message = reason;
  } else if (typeof reason === "object" && reason !== null) {
    message = (reason as { message?: unknown }).message;
    name = (reason as { name?: unknown }).name;
  }
  if (typeof message !== "string" || !MESSAGES.some((m) => message.includes(m))) return false;
  return name === undefined || name === null || name === "" || NAMES.includes(String(name));
}

export function installViewTransitionFilter(win: Window): void {
  const flagged = win as Window & { __orvalindeTransitionFilter?: boolean };
  if (flagged.__orvalindeTransitionFilter) return;
  flagged.__orvalindeTransitionFilter = true;
  win.addEventListener("unhandledrejection", (event) => {
    if (isViewTransitionRejection(event.reason)) event.preventDefault();
  });
}
