import { describe, expect, it, vi } from "vitest";
import { MIGRATION_COMPLETED_KEY, AUTH_STATE_KEY, Session, TOKEN_KEY } from "../web-api/session";
import { commandError, createDesktopAPI, subscribe } from "./desktop-api";
import { importLegacySignIn } from "./legacy-import";
import { detectPlatform } from "./platform";
import { routedFetch, routesThroughBridge, type RoutedHosts } from "./request-routing";
import type { OrvalindeShell } from "./shell";

class MemoryStorage {
  readonly items = new Map<string, string>();
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.items.set(key, value);
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
}

function fakeShell(answers: Record<string, unknown> = {}, failures: Record<string, unknown> = {}) {
  const calls: [string, unknown][] = [];
  const shell: OrvalindeShell = {
    invoke: vi.fn(async (command: string, args?: Record<string, unknown>) => {
      calls.push([command, args]);
      if (command in failures) throw failures[command];
      return answers[command] ?? null;
    }),
    listen: vi.fn(async () => () => {}),
    startDragging: vi.fn(async () => {}),
  };
  return { shell, calls };
}

describe("desktopAPI", () => {
  it.each([
    ["getVersion", [], "get_version", {}],
    ["openExternal", ["https://x.example/"], "open_external", { targetUrl: "https://x.example/" }],
    ["paypalAbortCheckout", ["a1"], "paypal_abort_checkout", { attemptId: "a1" }],
    ["openDirectoryDialog", [undefined], "open_directory_dialog", { options: null }],
    ["pickPath", [{ kind: "file" }], "pick_path", { options: { kind: "file" } }],
    ["resolveInstallDirectory", ["/g", "game"], "resolve_install_directory", { requestedPath: "/g", productSlug: "game" }],
    ["openClientNewConfigPath", ["/g"], "open_client_new_config_path", { installRoot: "/g", productProfile: "Development" }],
    ["openClientNewConfigPath", [{ installRoot: "/g" }], "open_client_new_config_path", { installRoot: "/g", productProfile: null }],
    ["openClientNewConfigPath", [{ installRoot: null, productProfile: "Editor" }], "open_client_new_config_path", { installRoot: null, productProfile: "Editor" }],
    ["openPath", ["/x"], "open_path", { targetPath: "/x" }],
    ["checkFileExists", ["/a", "b", "c"], "check_file_exists", { segments: ["/a", "b", "c"] }],
    ["readTextFile", [], "read_text_file", { segments: [] }],
    ["authRevoke", ["t"], "auth_revoke", { accessToken: "t" }],
    ["authRefresh", ["r"], "auth_refresh", { refreshToken: "r" }],
    ["signalReady", ["ready"], "signal_ready", { status: "ready" }],
    ["confirmMigrationAuthentication", ["signed_out"], "confirm_migration_authentication", { status: "signed_out" }],
    ["setSettings", [{ zoomScale: 1.1 }], "set_settings", { partial: { zoomScale: 1.1 } }],
    ["getServicesApiToken", [], "get_services_api_token", {}],
  ])("%s(%j) calls %s with %j", async (method, args, command, sent) => {
    const { shell, calls } = fakeShell();
    const api = createDesktopAPI(shell, "linux") as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>;
    await api[method](...args);
    expect(calls).toEqual([[command, sent]]);
  });

  it("rejects with the command's error text", async () => {
    const { shell } = fakeShell({}, { get_services_api_url: "elevation_declined", get_settings: { code: 5 } });
    const api = createDesktopAPI(shell, "linux");
    await expect(api.getServicesApiUrl()).rejects.toThrow(/^elevation_declined$/);
    await expect(api.getSettings()).rejects.toThrow('{"code":5}');
    expect(commandError(42).message).toBe("42");
  });

  it("unsubscribes even before the registration completes", async () => {
    const unlisten = vi.fn();
    let complete!: (u: () => void) => void;
    const shell: OrvalindeShell = {
      invoke: vi.fn(),
      listen: vi.fn(() => new Promise<() => void>((resolve) => (complete = resolve))),
      startDragging: vi.fn(),
    };
    const stop = subscribe(shell, "services:status", () => {});
    stop();
    complete(unlisten);
    await Promise.resolve();
    await Promise.resolve();
    expect(unlisten).toHaveBeenCalledOnce();
    expect(shell.listen).toHaveBeenCalledWith("services:status", expect.any(Function), { target: "main" });
  });
});

describe("platform", () => {
  it.each([
    ["Win32", "", "win32"],
    ["", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "win32"],
    ["MacIntel", "", "darwin"],
    ["", "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "darwin"],
    ["Linux x86_64", "Mozilla/5.0 (X11; Linux x86_64)", "linux"],
    ["", "", "win32"],
    ["FreeBSD", "Mozilla/5.0 (X11; FreeBSD amd64)", "win32"],
  ])("%j / %j is %s", (platform, agent, expected) => {
    expect(detectPlatform(platform, agent)).toBe(expected);
  });
});

describe("legacy sign-in import", () => {
  const token = { access_token: "a", refresh_token: "r" };
  it.each([
    {
      name: "already completed, signed out",
      before: { [MIGRATION_COMPLETED_KEY]: "1", [AUTH_STATE_KEY]: "signed_out" },
      answer: undefined,
      after: { [MIGRATION_COMPLETED_KEY]: "1", [AUTH_STATE_KEY]: "signed_out" },
      commands: ["complete_legacy_oauth_migration"],
    },
    {
      name: "a stored token",
      before: { [TOKEN_KEY]: JSON.stringify(token) },
      answer: undefined,
      after: { [TOKEN_KEY]: JSON.stringify(token), [MIGRATION_COMPLETED_KEY]: "1", [AUTH_STATE_KEY]: "credentials_required" },
      commands: ["complete_legacy_oauth_migration"],
    },
    {
      name: "pending with a token",
      before: {},
      answer: { kind: "pending", token: JSON.stringify(token) },
      after: { [TOKEN_KEY]: JSON.stringify(token), [MIGRATION_COMPLETED_KEY]: "1", [AUTH_STATE_KEY]: "credentials_required" },
      commands: ["get_legacy_oauth_migration", "complete_legacy_oauth_migration"],
    },
    {
      name: "pending without a token",
      before: {},
      answer: { kind: "pending", token: null },
      after: { [MIGRATION_COMPLETED_KEY]: "1", [AUTH_STATE_KEY]: "signed_out" },
      commands: ["get_legacy_oauth_migration", "complete_legacy_oauth_migration"],
    },
    {
      name: "completed elsewhere",
      before: { [AUTH_STATE_KEY]: "credentials_required" },
      answer: { kind: "completed" },
      after: { [MIGRATION_COMPLETED_KEY]: "1", [AUTH_STATE_KEY]: "credentials_required" },
      commands: ["get_legacy_oauth_migration", "complete_legacy_oauth_migration"],
    },
  ])("$name", async ({ before, answer, after, commands }) => {
    const storage = new MemoryStorage();
    for (const [k, v] of Object.entries(before)) storage.setItem(k, v);
    const { shell, calls } = fakeShell({ get_legacy_oauth_migration: answer });
    await importLegacySignIn(shell, new Session(storage));
    expect(Object.fromEntries(storage.items)).toEqual(after);
    expect(calls.map(([c]) => c)).toEqual(commands);
  });

  it.each(['{"access_token":""}', '{"access_token":"  "}', '{"access_token":5}', "[1]", "not json", '"text"'])(
    "refuses the pending token %s",
    async (text) => {
      const storage = new MemoryStorage();
      const { shell, calls } = fakeShell({ get_legacy_oauth_migration: { kind: "pending", token: text } });
      await expect(importLegacySignIn(shell, new Session(storage))).rejects.toThrow(/^legacy_oauth_invalid_token$/);
      expect(storage.items.size).toBe(0);
      expect(calls.map(([c]) => c)).toEqual(["get_legacy_oauth_migration"]);
    },
  );

  it("fails with the completion command's error", async () => {
    const { shell } = fakeShell({ get_legacy_oauth_migration: { kind: "completed" } }, {
      complete_legacy_oauth_migration: "legacy_oauth_marker_write_failed",
    });
    await expect(importLegacySignIn(shell, new Session(new MemoryStorage()))).rejects.toThrow(
      /^legacy_oauth_marker_write_failed$/,
    );
  });
});

describe("request routing", () => {
  const hosts: RoutedHosts = {
    apiHost: "api.orvalinde.example",
    webHost: "www.orvalinde.example",
    webDomain: "orvalinde.example",
    contentDomain: "orvalinde-content.example",
    discord: "discord.com",
  };
  it.each([
    ["http://127.0.0.1:49152/v1/products", true],
    ["http://LOCALHOST:5174/x", true],
    ["https://api.orvalinde.example/api/v3/user", true],
    ["https://news.orvalinde.example/", true],
    ["https://cdn.orvalinde-content.example/a", true],
    ["https://orvalinde-content.example/a", false],
    ["https://discord.com/api/guilds/1/widget.json", true],
    ["https://www.youtube.com/", false],
    ["https://evilorvalinde.example/", false],
    ["ws://127.0.0.1:1/", false],
  ])("%s through the bridge: %s", (url, expected) => {
    expect(routesThroughBridge(new URL(url), hosts)).toBe(expected);
  });

  it("sends listed hosts to the bridge and the rest to the page's fetch", async () => {
    const bridge = vi.fn(
      async (input: RequestInfo | URL, init?: RequestInit) =>
        new Response(`bridge ${input instanceof Request ? input.url : String(input)} ${init?.method ?? "GET"}`),
    );
    const page = vi.fn(async (input: RequestInfo | URL) => new Response(`page ${String(input)}`));
    const shell: OrvalindeShell = { invoke: vi.fn(), listen: vi.fn(), startDragging: vi.fn(), fetch: bridge };
    const routed = routedFetch(shell, page as unknown as typeof fetch, hosts, "http://127.0.0.1:9/index.html");
    expect(await (await routed("/v1/health")).text()).toBe("bridge http://127.0.0.1:9/v1/health GET");
    const signal = new AbortController().signal;
    expect(await (await routed("http://127.0.0.1:5/v1/patch/a", { method: "PUT", signal })).text()).toBe(
      "bridge http://127.0.0.1:5/v1/patch/a PUT",
    );
    expect(bridge).toHaveBeenLastCalledWith("http://127.0.0.1:5/v1/patch/a", { method: "PUT", signal });
    const request = new Request("https://discord.com/api/guilds/1/widget.json");
    await routed(request);
    expect(bridge).toHaveBeenLastCalledWith(request, undefined);
    expect(await (await routed("https://www.youtube.com/x")).text()).toBe("page https://www.youtube.com/x");
    expect(await (await routed("http://[bad")).text()).toBe("page http://[bad");
    const withoutPage = routedFetch(shell, undefined, hosts, "http://127.0.0.1:9/");
    await expect(withoutPage("https://www.youtube.com/")).rejects.toThrow("fetch is unavailable");
  });
});
