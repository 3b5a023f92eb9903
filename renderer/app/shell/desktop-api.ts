// window.desktopAPI: the pages' one way to the launcher's commands and
// events. Each method wraps one command; a failing command rejects with an
// Error whose message is the command's error text.
import { invoke, subscribe, type Unsubscribe } from "./commands";
import type { Platform } from "./platform";
import type { OrvalindeShell } from "./shell";
import { UpdatePolling } from "./update-polling";
import { WindowZoom } from "./zoom";

export { commandError, invoke, subscribe, type Unsubscribe } from "./commands";
type Listener<T> = (callback: (payload: T) => void) => Unsubscribe;

export interface PathPickerOptions {
  kind?: "file" | "directory";
  defaultPath?: string;
}

export interface ClientConfigTarget {
  installRoot: string | null;
  productProfile?: string | null;
}

export interface DesktopAPI {
  getVersion(): Promise<string>;
  minimize(): Promise<null>;
  close(): Promise<null>;
  getAppPath(): Promise<string>;
  openExternal(url: string): Promise<boolean>;
  paypalPrepareCheckout(): Promise<{ attemptId: string; returnUrl: string; cancelUrl: string }>;
  paypalAbortCheckout(attemptId: string): Promise<null>;
  onPaypalCheckout: Listener<unknown>;
  openDirectoryDialog(options?: { defaultPath?: string } | null): Promise<string | null>;
  pickPath(options: PathPickerOptions): Promise<string | null>;
  getDefaultInstallDirectory(productSlug: string): Promise<string>;
  resolveInstallDirectory(requestedPath: string, productSlug: string): Promise<unknown>;
  getAgentLogsPath(): Promise<string>;
  openClientNewConfigPath(target: string | ClientConfigTarget): Promise<boolean>;
  openPath(path: string): Promise<boolean>;
  checkFileExists(...segments: string[]): Promise<boolean>;
  readTextFile(...segments: string[]): Promise<string | null>;
  authLogin(): Promise<unknown>;
  authRegister(): Promise<unknown>;
  authRevoke(accessToken: string): Promise<{ success: boolean; message?: string }>;
  authRefresh(refreshToken: string): Promise<unknown>;
  authReopen(): Promise<{ success: boolean; message?: string }>;
  authOpenInApp(): Promise<null>;
  onAuthStatus: Listener<string>;
  signalReady(status: "ready" | "error"): Promise<null>;
  confirmMigrationAuthentication(status: "authenticated" | "signed_out"): Promise<null>;
  getServicesApiUrl(): Promise<string>;
  // The agent's per-run token (main window only); kept in memory, never
  // stored, logged or shown.
  getServicesApiToken(): Promise<string>;
  restartServices(): Promise<string>;
  onServicesStatus: Listener<unknown>;
  getSettings(): Promise<Record<string, unknown>>;
  setSettings(partial: Record<string, unknown>): Promise<Record<string, unknown>>;
  onUpdateAvailable(callback: (version: string) => void): Unsubscribe;
  acceptUpdate(): void;
  zoomIn(): Promise<void>;
  zoomOut(): Promise<void>;
  resetZoom(): Promise<void>;
  readonly platform: Platform;
}

export function createDesktopAPI(
  shell: OrvalindeShell,
  platform: Platform,
  zoom: WindowZoom = new WindowZoom(shell),
  updates: UpdatePolling = new UpdatePolling(shell),
): DesktopAPI {
  const call = <T>(command: string, args?: Record<string, unknown>) => invoke<T>(shell, command, args);
  return {
    getVersion: () => call("get_version"),
    minimize: () => call("minimize_window"),
    close: () => call("close_window"),
    getAppPath: () => call("get_app_path"),
    openExternal: (url) => call("open_external", { targetUrl: url }),
    paypalPrepareCheckout: () => call("paypal_prepare_checkout"),
    paypalAbortCheckout: (attemptId) => call("paypal_abort_checkout", { attemptId }),
    onPaypalCheckout: (callback) => subscribe(shell, "paypal:checkout", callback),
    openDirectoryDialog: (options) => call("open_directory_dialog", { options: options ?? null }),
    pickPath: (options) => call("pick_path", { options }),
    getDefaultInstallDirectory: (productSlug) => call("get_default_install_directory", { productSlug }),
    resolveInstallDirectory: (requestedPath, productSlug) =>
      call("resolve_install_directory", { requestedPath, productSlug }),
    getAgentLogsPath: () => call("get_agent_logs_path"),
    openClientNewConfigPath: (target) =>
      call(
        "open_client_new_config_path",
        typeof target === "string"
          ? { installRoot: target, productProfile: "Development" }
          : { installRoot: target.installRoot, productProfile: target.productProfile ?? null },
      ),
    openPath: (path) => call("open_path", { targetPath: path }),
    checkFileExists: (...segments) => call("check_file_exists", { segments }),
    readTextFile: (...segments) => call("read_text_file", { segments }),
    authLogin: () => call("auth_login"),
    authRegister: () => call("auth_register"),
    authRevoke: (accessToken) => call("auth_revoke", { accessToken }),
    authRefresh: (refreshToken) => call("auth_refresh", { refreshToken }),
    authReopen: () => call("auth_reopen"),
    authOpenInApp: () => call("auth_open_in_app"),
    onAuthStatus: (callback) => subscribe(shell, "auth:status", callback),
    signalReady: (status) => call("signal_ready", { status }),
    confirmMigrationAuthentication: (status) => call("confirm_migration_authentication", { status }),
    getServicesApiUrl: () => call("get_services_api_url"),
    getServicesApiToken: () => call("get_services_api_token"),
    restartServices: () => call("restart_services"),
    onServicesStatus: (callback) => subscribe(shell, "services:status", callback),
    getSettings: () => call("get_settings"),
    setSettings: (partial) => call("set_settings", { partial }),
    onUpdateAvailable: (callback) => updates.subscribe(callback),
    acceptUpdate: () => updates.accept(),
    zoomIn: () => zoom.zoomIn(),
    zoomOut: () => zoom.zoomOut(),
    resetZoom: () => zoom.reset(),
    platform,
  };
}
