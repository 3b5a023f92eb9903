// The bug tracker in chromium: the display-name gate, a report created
// through the Website & Launcher notice with the web API's form errors
// shown, a comment, votes, and the actions an author and staff are offered.
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { screenshot } from "./support";
import { pathOf, poll, startWebsite, visit, type Visit, type Website } from "./website";

let site: Website;
let current: Visit | undefined;

const player = (display_name: string, permissions: { id: number; name: string }[] = []) => ({
  id: 7,
  username: "player-one",
  email: "player@orvalinde.example",
  user_profile: { display_name },
  permissions,
  roles: [],
});
const closedReport = {
  id: 50,
  title: "Old crash",
  description: "It crashed.",
  description_markdown: "<p>It crashed.</p>",
  status: 1,
  status_optional: 6,
  priority: 2,
  category: 0,
  public: true,
  score: 12345,
  vote_state: 0,
  staff_comments_count: 1,
  user_id: 7,
  character: { realm_id: 1, character: 9 },
  character_name: "Ayla",
  created_at: "2026-12-01T10:00:00Z",
  updated_at: "2026-12-02T10:00:00Z",
  subscribed: false,
  status_history: [],
};

beforeAll(async () => {
  site = await startWebsite();
  site.webApi.state.realms = [{ id: 1, slug: "silverleaf", name: "Silverleaf" }];
  site.webApi.state.characters = {
    active_characters: [
      { guid: 9, name: "Ayla", realm_id: 1, active: true, class: "Mage" },
      { guid: 4, name: "Bram", realm_id: 3, active: true },
    ],
    deleted_characters: [],
  };
});

afterEach(async () => {
  await current?.context.close();
  current = undefined;
});

afterAll(async () => {
  await site?.stop();
});

const bodies = (path: string, method: string) => site.webApi.requestsTo(`/api/${path}`, method).map((r) => r.json);

describe("bug tracker", () => {
  it("asks for a display name, then creates a report, comments and votes on it", async () => {
    site.webApi.state.user = player("  ");
    site.webApi.state.bugReports = [];
    current = await visit(site, "/bugtracker");
    const { page } = current;
    await poll(() => pathOf(page)).toBe("/bugtracker/welcome");
    const start = page.getByRole("button", { name: "Let's get started!" });
    await start.click();
    await poll(() => page.getByTestId("field-error").textContent()).toBe("The display name field is required.");
    await page.getByPlaceholder("Enter a Display Name").fill("Ayla Player");
    await start.click();
    await poll(() => page.getByTestId("toast").textContent()).toContain("Your display name has been updated!");
    await poll(() => pathOf(page)).toBe("/bugtracker");
    expect(bodies("v3/user/profile/display-name", "PATCH").at(-1)).toEqual({ display_name: "Ayla Player" });

    await page.getByRole("link", { name: "New Report" }).click();
    const form = page.getByTestId("report-form");
    await form.waitFor();
    expect(await form.getByRole("option").allTextContents()).toContain("Unknown Realm - Bram");
    await form.locator('input[name="title"]').fill("Launcher freezes");
    await form.locator('select[name="category"]').selectOption({ label: "Website and Launcher" });
    await form.locator('select[name="character"]').selectOption({ label: "Silverleaf - Ayla (Mage)" });
    await form.locator('textarea[name="description"]').fill("It freezes on start.");

    // The web API refuses the first send: its field error on the field, the
    // rest in the warning box.
    site.webApi.script.set("POST /api/v3/bug-tracker", () => {
      site.webApi.script.delete("POST /api/v3/bug-tracker");
      return { status: 422, body: { message: "Invalid.", errors: { title: ["That subject is taken."], captcha: ["Slow down."] } } };
    });
    const dialog = page.getByTestId("submit-dialog");
    const submit = async () => {
      await form.getByRole("button", { name: "Submit Report" }).click();
      await dialog.getByTestId("website-notice").waitFor();
      const confirm = dialog.getByRole("button", { name: "Confirm" });
      expect(await confirm.isDisabled()).toBe(true);
      await dialog.getByRole("checkbox").check();
      await confirm.click();
    };
    await submit();
    await poll(() => form.getByTestId("field-error").textContent()).toBe("That subject is taken.");
    expect(await form.getByTestId("form-warning").textContent()).toBe("Slow down.");
    await screenshot(page, "bugtracker-form-errors");
    await submit();
    await poll(() => pathOf(page)).toMatch(/^\/bugtracker\/view\/\d+$/);
    expect(bodies("v3/bug-tracker", "POST").at(-1)).toEqual({
      title: "Launcher freezes",
      public: true,
      category: 8,
      priority: 0,
      character: { realm_id: 1, character: 9 },
      description: "It freezes on start.",
    });

    const entry = page.getByTestId("bugtracker-entry");
    await entry.waitFor();
    await entry.getByPlaceholder("Write your comment...").fill("Still happens.");
    await entry.getByRole("button", { name: "Submit Comment" }).click();
    await poll(() => entry.getByTestId("comment").textContent()).toContain("Still happens.");
    expect(await entry.getByRole("heading", { name: "1 Comment" }).count()).toBe(1);

    const up = entry.getByRole("button", { name: "Vote up" }).first();
    await up.click();
    await poll(() => up.getAttribute("aria-pressed")).toBe("true");
    await up.click();
    await poll(() => up.getAttribute("aria-pressed")).toBe("false");
    expect(bodies("v3/bug-tracker/score", "PUT").map((b) => (b as { value: number }).value)).toEqual([1, 0]);
    await screenshot(page, "bugtracker-report");
  });

  it("offers a closed report's author Reopen and Delete, not Change Bug Status", async () => {
    site.webApi.state.user = player("Ayla Player");
    site.webApi.state.bugReports = [structuredClone(closedReport)];
    current = await visit(site, "/bugtracker/view/50");
    const actions = current.page.getByTestId("report-actions");
    await actions.getByRole("button").first().waitFor();
    expect(await actions.getByRole("button").allTextContents()).toEqual(["Reopen Bug Report", "Delete Bug Report"]);
    expect(await actions.getByText("Change Bug Status").count()).toBe(0);
    expect(await current.page.getByTestId("score").first().textContent()).toBe("12.3k");
    await actions.getByRole("button", { name: "Reopen Bug Report" }).click();
    await current.page.getByTestId("confirm-dialog").getByRole("button", { name: "Confirm" }).click();
    await poll(() => bodies("v3/bug-tracker/status", "PUT").at(-1)).toEqual({ id: 50, value: 0, status_optional: -1 });
    // The report is loaded again after the change.
    await poll(() => current?.page.getByTestId("status-chip").textContent()).toBe("Open");
  });

  it("offers staff Change Bug Status on an open report", async () => {
    site.webApi.state.bugReports = [{ ...structuredClone(closedReport), id: 51, status: 0, user_id: 3 }];
    site.webApi.state.user = player("Staff", [{ id: 1, name: "bug-tracker" }]);
    current = await visit(site, "/bugtracker/view/51");
    const actions = current.page.getByTestId("report-actions");
    await actions.getByRole("combobox").waitFor();
    expect(await actions.textContent()).toContain("Change Bug Status");
    expect(await actions.getByRole("button").count()).toBe(0);
    await actions.getByRole("combobox").selectOption({ label: "Fixed" });
    const confirm = current.page.getByTestId("confirm-dialog");
    expect(await confirm.textContent()).toContain("Would you like to change this report's status from Fixed to Fixed?");
  });
});
