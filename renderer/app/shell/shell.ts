// The desktop shell's object in the launcher's windows. Its presence means
// the page runs inside the launcher; this folder is the only code that
// touches it.
export interface ShellListenOptions {
  target?: string;
}

export interface Point {
  x: number;
  y: number;
}

export interface Rect extends Point {
  width: number;
  height: number;
}

// Physical pixels.
export interface MonitorInfo {
  name?: string | null;
  position?: Point;
  size?: { width: number; height: number };
  workArea: Rect;
  scaleFactor: number;
}

export interface ShellWindow {
  // The monitor that holds the window, or null when none is known.
  currentMonitor(): Promise<MonitorInfo | null>;
  // Logical pixels.
  setSize(size: { width: number; height: number }): Promise<void>;
  center(): Promise<void>;
  startDragging(): Promise<void>;
}

export interface OrvalindeShell {
  // Resolves with the command's JSON result, rejects with its error string.
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void, options?: ShellListenOptions): Promise<() => void>;
  startDragging(): Promise<void>;
  readonly label?: string;
  readonly window?: ShellWindow;
  // The HTTP bridge: the launcher makes the request within its scope. It
  // takes the page fetch's arguments, resolves with a standard Response and
  // rejects with a TypeError carrying the launcher's error text (an
  // AbortError once the signal aborts).
  fetch?(input: RequestInfo | URL, init?: RequestInit): Promise<Response>;
}

export function shellOf(win: Window): OrvalindeShell | undefined {
  return (win as unknown as { __orvalindeShell?: OrvalindeShell }).__orvalindeShell;
}
