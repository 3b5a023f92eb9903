import { describe, expect, it, vi } from "vitest";
import { routeEntryPath } from "./entry-path";

function fakeWindow(pathname: string, search = "", hash = "") {
  const replaceState = vi.fn();
  const win = { location: { pathname, search, hash }, history: { state: { idx: 0 }, replaceState } };
  return { win: win as unknown as Window, replaceState };
}

describe("routeEntryPath", () => {
  it.each([
    ["/index.html", "", "", "/"],
    ["/index.html", "?from=splash", "#top", "/?from=splash#top"],
  ])("rewrites %s%s%s to %s, keeping the history state", (pathname, search, hash, expected) => {
    const { win, replaceState } = fakeWindow(pathname, search, hash);
    routeEntryPath(win);
    expect(replaceState).toHaveBeenCalledExactlyOnceWith({ idx: 0 }, "", expected);
  });

  it.each(["/", "/login", "/news/index.html", "/index.htm"])("leaves %s alone", (pathname) => {
    const { win, replaceState } = fakeWindow(pathname);
    routeEntryPath(win);
    expect(replaceState).not.toHaveBeenCalled();
  });
});
