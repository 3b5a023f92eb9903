// Calling the launcher's commands and hearing its events through the shell
// object.
import type { OrvalindeShell } from "./shell";

export type Unsubscribe = () => void;

// A string error becomes the message as it is; anything else its text.
export function commandError(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  if (typeof reason === "string") return new Error(reason);
  let text: string;
  try {
    text = typeof reason === "object" && reason !== null ? JSON.stringify(reason) : String(reason);
  } catch {
    text = String(reason);
  }
  return new Error(text);
}

export function invoke<T>(shell: OrvalindeShell, command: string, args: Record<string, unknown> = {}): Promise<T> {
  let pending: Promise<unknown>;
  try {
    pending = shell.invoke(command, args);
  } catch (error) {
    return Promise.reject(commandError(error));
  }
  return pending.then(
    (value) => value as T,
    (reason: unknown) => {
      throw commandError(reason);
    },
  );
}

// The returned function may be called at once, before the registration is
// in place: the registration is then undone as soon as it completes.
export function subscribe<T>(shell: OrvalindeShell, event: string, callback: (payload: T) => void): Unsubscribe {
  let cancelled = false;
  let undo: (() => void) | null = null;
  shell
    .listen(event, (payload) => callback(payload as T), { target: "main" })
    .then((unlisten) => {
      if (cancelled) unlisten();
      else undo = unlisten;
    })
    .catch((error: unknown) => console.error(`[desktop] failed to listen for ${event}:`, error));
  return () => {
    cancelled = true;
    undo?.();
    undo = null;
  };
}
