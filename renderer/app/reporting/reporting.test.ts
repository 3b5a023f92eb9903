import { describe, expect, it } from "vitest";
import { debugIdentifier, moduleStamp, releaseIdentifier } from "../../build-tools/release-ids";
import { signInFailureKey } from "../routes/login/sign-in";
import { dropsEvent, scrubEvent } from "./error-reporting";
import { isViewTransitionRejection } from "./view-transitions";

describe("view-transition rejections", () => {
  it.each([
    [new DOMException("Transition was skipped", "AbortError"), true],
    [new DOMException("Transition was aborted because of invalid state", "InvalidStateError"), true],
    [new DOMException("Transition was aborted because of timeout in DOM update", "TimeoutError"), true],
    ["Transition was skipped", true],
    [{ message: "Transition was skipped" }, true],
    [new TypeError("Transition was skipped"), false],
    [new DOMException("Something else", "AbortError"), false],
    [new Error("Transition was skipped"), false],
    [null, false],
    [42, false],
  ])("%j is one: %s", (reason, expected) => {
    expect(isViewTransitionRejection(reason)).toBe(expected);
  });

  it("drops such events whether the hint or the event names the exception, and strips request data", () => {
    const skipped = new DOMException("Transition was skipped", "AbortError");
    expect(dropsEvent({ type: undefined } as never, { originalException: skipped })).toBe(true);
    expect(
      dropsEvent({ exception: { values: [{ type: "AbortError", value: "Transition was skipped" }] } } as never, {}),
    ).toBe(true);
    expect(
      dropsEvent({ exception: { values: [{ type: "Error", value: "boom" }] } } as never, {
        originalException: new Error("boom"),
      }),
    ).toBe(false);
    const event = scrubEvent({
      request: { url: "x", headers: { Authorization: "Bearer t" }, cookies: {}, data: "d" },
      user: { id: "1" },
    } as never);
    expect(event).toEqual({ request: { url: "x" } });
  });
});

describe("build identifiers", () => {
  it("names the release with 40 hex characters and each module with a stable UUID", () => {
    expect(releaseIdentifier()).toMatch(/^[0-9a-f]{40}$/);
    const id = debugIdentifier("export const a = 1;");
    expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(debugIdentifier("export const a = 1;")).toBe(id);
    expect(debugIdentifier("export const a = 2;")).not.toBe(id);
    const scope: Record<string, unknown> = { Error };
    new Function("globalThis", moduleStamp("a".repeat(40), id))(scope);
    expect(scope.SENTRY_RELEASE).toEqual({ id: "a".repeat(40) });
    expect(Object.values(scope._sentryDebugIds as object)).toEqual([id]);
  });
});

describe("sign-in failure texts", () => {
  it.each([
    [new Error("error_timeout"), "login.oauth.error_timeout"],
    [new Error("error_invalid_token"), "login.oauth.error_invalid_token"],
    ["error_network", "login.oauth.error_network"],
    [new Error(""), "login.oauth.error_fallback"],
    [{}, "login.oauth.error_fallback"],
  ])("%j shows %s", (failure, key) => {
    expect(signInFailureKey(failure)).toBe(key);
  });
});
