import { describe, expect, it } from "vitest";
import { autoLoginOn, deletionSetupApplies, maintenanceDisabled, type MaintenanceInput } from "./quick-actions";

const ready: MaintenanceInput = { installed: true, hasDetail: true, repairing: false, clearing: false };

describe("quick actions", () => {
  it.each([
    ["ready", ready, false, false],
    ["not installed", { ...ready, installed: false }, true, true],
    ["no detail", { ...ready, hasDetail: false }, true, false],
    ["a repair runs", { ...ready, repairing: true }, true, true],
    ["a clean-up runs", { ...ready, clearing: true }, true, true],
  ])("%s: repair disabled %s, clear cache disabled %s", (_, input, repair, clear) => {
    expect(maintenanceDisabled("repair", input)).toBe(repair);
    expect(maintenanceDisabled("clear_cache", input)).toBe(clear);
  });

  it.each([
    [null, true],
    [{}, true],
    [{ autoLogin: true }, true],
    [{ autoLogin: false }, false],
    [{ autoLogin: "false" }, true],
  ])("auto-login of %j is %s", (settings, on) => expect(autoLoginOn(settings)).toBe(on));

  const superUser = { roles: [{ name: "super" }] };
  it.each([
    ["a super user on a test build without exceptions", "Test", superUser, [], true],
    ["exceptions not loaded yet", "Editor", superUser, undefined, true],
    ["once one exists", "Test", superUser, ["Saved/**"], false],
    ["a live product", "Live", superUser, [], false],
    ["a player without the permission", "Development", { roles: [{ name: "player" }] }, [], false],
    ["the permission through a role", "Development", { roles: [{ name: "qa", permissions: [{ id: 7, name: "dev.launcher" }] }] }, [], true],
  ])("set-up before an update: %s", (_, profile, user, exceptions, applies) => {
    expect(deletionSetupApplies(profile, user, exceptions)).toBe(applies);
  });
});
