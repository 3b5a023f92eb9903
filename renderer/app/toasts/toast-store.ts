// The page's notices: at most one is kept, a new one replaces it. A
// dismissed notice closes at once and leaves the store much later, so its
// closing animation never races a removal.
export interface ToastAction {
  label: string;
  onSelect(): void;
}

export interface Toast {
  id: string;
  title?: string;
  description?: string;
  action?: ToastAction;
  variant?: "default" | "error";
  open: boolean;
}

export type ToastInput = Omit<Toast, "id" | "open">;

export const REMOVE_DELAY_MS = 1_000_000;

export class ToastStore {
  private toasts: Toast[] = [];
  private counter = 0;
  private readonly listeners = new Set<() => void>();
  private readonly removals = new Map<string, ReturnType<typeof setTimeout>>();

  list = (): readonly Toast[] => this.toasts;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  show(input: ToastInput): string {
    this.counter += 1;
    const id = String(this.counter);
    for (const toast of this.toasts) this.cancelRemoval(toast.id);
    this.set([{ ...input, id, open: true }]);
    return id;
  }

  dismiss(id: string): void {
    if (!this.toasts.some((toast) => toast.id === id && toast.open)) return;
    this.set(this.toasts.map((toast) => (toast.id === id ? { ...toast, open: false } : toast)));
    this.cancelRemoval(id);
    this.removals.set(
      id,
      setTimeout(() => {
        this.removals.delete(id);
        this.set(this.toasts.filter((toast) => toast.id !== id));
      }, REMOVE_DELAY_MS),
    );
  }

  private cancelRemoval(id: string): void {
    const timer = this.removals.get(id);
    if (timer !== undefined) clearTimeout(timer);
    this.removals.delete(id);
  }

  private set(next: Toast[]): void {
    this.toasts = next;
    for (const listener of this.listeners) listener();
  }
}

// One error toast per message, titled with the page's title when given.
export function showErrorToasts(store: ToastStore, messages: string[], title?: string): void {
  for (const message of messages)
    store.show(title ? { title, description: message, variant: "error" } : { title: message, variant: "error" });
}
