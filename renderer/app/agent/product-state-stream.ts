// The live state of one product: one WebSocket per product however many
// screens watch it, an HTTP snapshot until the first frame, reconnects with
// a capped back-off that never gives up, and a fresh connection when the
// window wakes (focus, network back, page visible again).
import type { ProductState } from "./types";

export const PARSE_ERROR = "Failed to parse PatchState";
export const WAKE_INTERVAL_MS = 2000;

export function reconnectDelay(attempts: number): number {
  return Math.min(1000 * 2 ** attempts, 5000);
}

// "http://127.0.0.1:5" → "ws://127.0.0.1:5/v1/patch/<id>/state/ws".
export function stateSocketUrl(baseUrl: string, productId: string): string {
  if (!/^https?:\/\//i.test(baseUrl)) throw new Error(`not an agent address: ${baseUrl}`);
  return `${baseUrl.replace(/^http/i, "ws").replace(/\/+$/, "")}/v1/patch/${encodeURIComponent(productId)}/state/ws`;
}

export interface StreamEnvironment {
  baseUrl(): string;
  // The agent's run token, offered as the socket's subprotocol.
  token(): string | null;
  snapshot(productId: string): Promise<ProductState>;
  createSocket(url: string, protocols?: string[]): WebSocket;
  window: Pick<Window, "addEventListener" | "removeEventListener">;
  document: Pick<Document, "addEventListener" | "removeEventListener" | "visibilityState">;
  now(): number;
}

export interface StreamValue {
  state: ProductState | undefined;
  error: string | null;
}

class ProductStateStream {
  value: StreamValue = { state: undefined, error: null };
  readonly listeners = new Set<() => void>();
  private socket: WebSocket | null = null;
  private generation = 0;
  private attempts = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private closed = false;
  private messageArrived = false;
  private lastWake = Number.NEGATIVE_INFINITY;

  constructor(
    private readonly productId: string,
    private readonly env: StreamEnvironment,
  ) {}

  private readonly onWake = () => this.wake();
  private readonly onVisibility = () => {
    if (this.env.document.visibilityState === "visible") this.wake();
  };

  open(): void {
    this.env.window.addEventListener("focus", this.onWake);
    this.env.window.addEventListener("online", this.onWake);
    this.env.document.addEventListener("visibilitychange", this.onVisibility);
    this.connect();
  }

  close(): void {
    this.closed = true;
    this.cancelTimer();
    this.env.window.removeEventListener("focus", this.onWake);
    this.env.window.removeEventListener("online", this.onWake);
    this.env.document.removeEventListener("visibilitychange", this.onVisibility);
    this.dropSocket();
  }

  private wake(): void {
    const now = this.env.now();
    if (now - this.lastWake < WAKE_INTERVAL_MS) return;
    this.lastWake = now;
    this.attempts = 0;
    this.connect();
  }

  private connect(): void {
    if (this.closed) return;
    this.cancelTimer();
    this.dropSocket();
    this.generation += 1;
    const generation = this.generation;
    this.messageArrived = false;
    this.env.snapshot(this.productId).then(
      (state) => {
        if (!this.closed && generation === this.generation && !this.messageArrived) this.deliver(state);
      },
      () => {
        // The stream's first frame covers for a failed snapshot.
      },
    );
    let socket: WebSocket;
    try {
      const token = this.env.token();
      socket = this.env.createSocket(stateSocketUrl(this.env.baseUrl(), this.productId), token ? [token] : undefined);
    } catch {
      this.scheduleReconnect();
      return;
    }
    this.socket = socket;
    const current = () => socket === this.socket && generation === this.generation;
    socket.onopen = () => {
      if (current()) this.attempts = 0;
    };
    socket.onmessage = (event: MessageEvent) => {
      if (!current()) return;
      this.messageArrived = true;
      let state: ProductState;
      try {
        state = JSON.parse(String(event.data)) as ProductState;
      } catch {
        this.fail(PARSE_ERROR);
        return;
      }
      this.deliver(state);
    };
    socket.onerror = () => {
      if (current()) this.scheduleReconnect();
    };
    socket.onclose = () => {
      if (socket === this.socket) this.socket = null;
      if (generation === this.generation) this.scheduleReconnect();
    };
  }

  private scheduleReconnect(): void {
    if (this.closed || this.timer !== null) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.attempts += 1;
      this.connect();
    }, reconnectDelay(this.attempts));
  }

  private cancelTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private dropSocket(): void {
    const socket = this.socket;
    this.socket = null;
    if (!socket) return;
    socket.onopen = socket.onmessage = socket.onerror = socket.onclose = null;
    try {
      socket.close();
    } catch {
      // Closing a socket that never opened may throw; it is gone either way.
    }
  }

  private deliver(state: ProductState): void {
    this.value = { state, error: null };
    this.notify();
  }

  private fail(error: string): void {
    this.value = { state: this.value.state, error };
    this.notify();
  }

  private notify(): void {
    for (const listener of this.listeners) listener();
  }
}

const EMPTY: StreamValue = { state: undefined, error: null };

// The page's streams by product id: the first watcher opens one, the last
// one to leave closes it.
export class ProductStateStreams {
  private readonly streams = new Map<string, ProductStateStream>();

  constructor(private readonly env: () => StreamEnvironment) {}

  watch(productId: string, listener: () => void): () => void {
    if (!productId) return () => {};
    let stream = this.streams.get(productId);
    if (!stream) {
      stream = new ProductStateStream(productId, this.env());
      this.streams.set(productId, stream);
      stream.listeners.add(listener);
      stream.open();
    } else {
      stream.listeners.add(listener);
    }
    const owner = stream;
    return () => {
      owner.listeners.delete(listener);
      if (owner.listeners.size === 0 && this.streams.get(productId) === owner) {
        this.streams.delete(productId);
        owner.close();
      }
    };
  }

  current(productId: string): StreamValue {
    return this.streams.get(productId)?.value ?? EMPTY;
  }
}
