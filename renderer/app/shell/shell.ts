// The desktop shell's object in the launcher's windows. Its presence means
// the page runs inside the launcher; this folder is the only code that
// touches it.
export interface ShellListenOptions {
  target?: string;
}

export interface MonitorInfo {
  workArea: { width: number; height: number };
  scaleFactor: number;
}

export interface OrvalindeShell {
  // Resolves with the command's JSON result, rejects with its error string.
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void, options?: ShellListenOptions): Promise<() => void>;
  startDragging(): Promise<void>;
  // The monitor that holds the window (physical work area and scale), or
  // null when none is known.
  currentMonitor?(): Promise<MonitorInfo | null>;
  // Logical pixels.
  setSize?(width: number, height: number): Promise<void>;
  center?(): Promise<void>;
  // The HTTP bridge: the request is made by the launcher within its scope.
  fetch?(input: Request): Promise<Response>;
}

export function shellOf(win: Window): OrvalindeShell | undefined {
  return (win as unknown as { __orvalindeShell?: OrvalindeShell }).__orvalindeShell;
}
