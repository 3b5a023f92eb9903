import { describe, expect, it } from "vitest";
import { shopRedirects } from "../routes/_app-shell";
import { communityBox, fetchCommunityWidget } from "../routes/dashboard/community";
import { claimAutoOpen, mapAnnouncement } from "../routes/dashboard/announcement";
import { itemActive } from "./NavigationBar";

describe("shell layout", () => {
  it.each<[string, boolean]>([
    ["/shop", true],
    ["/shop/cart", true],
    ["/shop/realm-1", true],
    ["/shop/realm-1/5/sword", true],
    ["/shop/payment", false],
    ["/shop/payment/paypal", false],
    ["/shopping", false],
    ["/", false],
  ])("%s leads home: %s", (path, redirects) => expect(shopRedirects(path)).toBe(redirects));

  it.each<[string, string, boolean]>([
    ["/", "/", true],
    ["/", "/news", false],
    ["/news", "/news/board", true],
    ["/shop/payment", "/shop/payment/paypal", true],
    ["/bugtracker", "/news", false],
  ])("item %s on %s is active: %s", (to, path, active) => expect(itemActive(to, path)).toBe(active));
});

describe("dashboard parts", () => {
  it.each<[unknown, string]>([
    ["critical", "critical"],
    ["maintenance", "maintenance"],
    ["urgent", "info"],
    [undefined, "info"],
  ])("severity %j shows as %s", (severity, shown) => {
    expect(mapAnnouncement({ id: 7, title: "T", severity }).severity).toBe(shown);
  });

  it("opens an announcement by itself once per id and session, and always without storage", () => {
    const items = new Map<string, string>();
    const storage = {
      getItem: (k: string) => items.get(k) ?? null,
      setItem: (k: string, v: string) => void items.set(k, v),
    };
    expect(claimAutoOpen(storage, "7")).toBe(true);
    expect(items.get("launcher-announcement-auto-opened-v4:7")).toBe("true");
    expect(claimAutoOpen(storage, "7")).toBe(false);
    expect(claimAutoOpen(storage, "8")).toBe(true);
    expect(claimAutoOpen(null, "7")).toBe(true);
    const broken = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {},
    };
    expect(claimAutoOpen(broken, "7")).toBe(true);
  });

  it.each<[string, Parameters<typeof communityBox>[0], { shown: boolean; showOnline: boolean }]>([
    [
      "allowed",
      {
        metadata: { launcher: true, show_online_numbers: false },
        metadataFailed: false,
        widget: {},
        widgetFailed: false,
      },
      { shown: true, showOnline: false },
    ],
    [
      "not for the launcher",
      {
        metadata: { launcher: false, show_online_numbers: true },
        metadataFailed: false,
        widget: {},
        widgetFailed: false,
      },
      { shown: false, showOnline: true },
    ],
    [
      "metadata failed: everything",
      { metadata: undefined, metadataFailed: true, widget: undefined, widgetFailed: false },
      { shown: true, showOnline: true },
    ],
    [
      "widget failed: hidden",
      { metadata: { launcher: true }, metadataFailed: false, widget: undefined, widgetFailed: true },
      { shown: false, showOnline: false },
    ],
  ])("community box: %s", (_name, input, expected) => expect(communityBox(input)).toEqual(expected));
});

describe("community widget", () => {
  it("reads the widget and fails a non-success status with it", async () => {
    const answer = (status: number) =>
      (async () => new Response(JSON.stringify({ presence_count: 3 }), { status })) as unknown as typeof fetch;
    expect(await fetchCommunityWidget("https://x/widget.json", answer(200))).toEqual({ presence_count: 3 });
    await expect(fetchCommunityWidget("https://x/widget.json", answer(404))).rejects.toThrow(
      "Failed to fetch Discord widget data: 404",
    );
  });
});
