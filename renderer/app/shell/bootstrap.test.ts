import { describe, expect, it, vi } from "vitest";
import { Session, TOKEN_KEY } from "../web-api/session";
import { runDesktopBootstrap } from "./bootstrap";
import type { OrvalindeShell } from "./shell";

const hosts = {
  apiHost: "api.orvalinde.example",
  webHost: "www.orvalinde.example",
  webDomain: "orvalinde.example",
  contentDomain: "orvalinde-content.example",
  discord: "discord.com",
};

function storage() {
  const items = new Map<string, string>();
  return {
    items,
    getItem: (k: string) => items.get(k) ?? null,
    setItem: (k: string, v: string) => void items.set(k, v),
    removeItem: (k: string) => void items.delete(k),
  };
}

function fakeWindow(shell?: OrvalindeShell) {
  const pageFetch = vi.fn(async () => new Response("page"));
  const win = {
    fetch: pageFetch,
    location: { href: "http://127.0.0.1:1/index.html" },
    navigator: { platform: "Linux x86_64", userAgent: "Mozilla/5.0 (X11; Linux x86_64)" },
    __orvalindeShell: shell,
  } as unknown as Window & { desktopAPI?: { platform: string } };
  return { win, pageFetch };
}

function fakeShell(answers: Record<string, unknown>, failures: Record<string, unknown> = {}) {
  const calls: string[] = [];
  const shell: OrvalindeShell = {
    invoke: vi.fn(async (command: string) => {
      calls.push(command);
      if (command in failures) throw failures[command];
      return answers[command] ?? null;
    }),
    listen: vi.fn(async () => () => {}),
    startDragging: vi.fn(async () => {}),
    fetch: vi.fn(async () => new Response("bridge")),
  };
  return { shell, calls };
}

describe("desktop bootstrap", () => {
  it("does nothing outside the launcher", async () => {
    const { win, pageFetch } = fakeWindow();
    await runDesktopBootstrap(win, new Session(storage()), hosts);
    expect(win.fetch).toBe(pageFetch);
    expect(win.desktopAPI).toBeUndefined();
  });

  it("routes requests, defines desktopAPI and imports the sign-in, once", async () => {
    const { shell, calls } = fakeShell({ get_legacy_oauth_migration: { kind: "completed" } });
    const { win } = fakeWindow(shell);
    const session = new Session(storage());
    await runDesktopBootstrap(win, session, hosts);
    await runDesktopBootstrap(win, session, hosts);
    // After the import: the zoom reads its saved step, the update polling checks at once.
    expect(calls).toEqual([
      "get_legacy_oauth_migration",
      "complete_legacy_oauth_migration",
      "get_settings",
      "check_update",
    ]);
    expect(win.desktopAPI?.platform).toBe("linux");
    expect(await (await win.fetch("http://127.0.0.1:5/v1/health")).text()).toBe("bridge");
    expect(await (await win.fetch("https://www.youtube.com/")).text()).toBe("page");
  });

  it("reports a failed import to the launcher and fails with the import's error", async () => {
    const { shell, calls } = fakeShell({ get_legacy_oauth_migration: { kind: "pending", token: '{"access_token":""}' } });
    const { win } = fakeWindow(shell);
    const store = storage();
    await expect(runDesktopBootstrap(win, new Session(store), hosts)).rejects.toThrow(/^legacy_oauth_invalid_token$/);
    expect(calls).toEqual(["get_legacy_oauth_migration", "migration_failed"]);
    expect(store.items.has(TOKEN_KEY)).toBe(false);
  });

  it("fails with migration_failed's own error when that call fails too", async () => {
    const { shell } = fakeShell(
      { get_legacy_oauth_migration: { kind: "pending", token: "x" } },
      { migration_failed: "migration_state_lock_failed" },
    );
    const { win } = fakeWindow(shell);
    await expect(runDesktopBootstrap(win, new Session(storage()), hosts)).rejects.toThrow(
      /^migration_state_lock_failed$/,
    );
  });
});
