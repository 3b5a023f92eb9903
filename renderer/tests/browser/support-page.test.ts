// The support page in chromium: its three cards, the bug tracker inside the
// interface, and the mail address handed out as a new-window request.
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { screenshot } from "./support";
import { pathOf, poll, startWebsite, visit, type Visit, type Website } from "./website";

let site: Website;
let current: Visit | undefined;

beforeAll(async () => {
  site = await startWebsite();
  site.webApi.state.user = { ...site.webApi.state.user, user_profile: { display_name: "Player One" } };
});

afterEach(async () => {
  await current?.context.close();
  current = undefined;
});

afterAll(async () => {
  await site?.stop();
});

describe("support page", () => {
  it("shows three cards; Discord opens outside, e-mail as a mailto window, the bug tracker inside", async () => {
    current = await visit(site, "/support");
    const { page, stand } = current;
    await page.evaluate(() => {
      const opened: unknown[][] = [];
      (window as unknown as { __opened: unknown[][] }).__opened = opened;
      window.open = (...args: unknown[]) => {
        opened.push(args);
        return null;
      };
    });
    await poll(() => page.getByTestId("support-card").count()).toBe(3);
    await screenshot(page, "support");

    await page.getByRole("button", { name: "Open Discord" }).click();
    await poll(() => stand.callsOf("open_external").map((c) => c.args?.targetUrl)).toEqual([
      "https://discord.com/invite/orvalinde",
    ]);

    await page.getByRole("button", { name: "Email Support" }).click();
    await poll(() => page.evaluate(() => (window as unknown as { __opened: unknown[][] }).__opened)).toEqual([
      ["mailto:support@orvalinde.example", "_blank", "noopener,noreferrer"],
    ]);
    expect(stand.callsOf("open_external")).toHaveLength(1);

    await page.getByRole("button", { name: "Open Bugtracker" }).click();
    await poll(() => pathOf(page)).toBe("/bugtracker");
  });
});
