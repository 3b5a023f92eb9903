import { describe, expect, it } from "vitest";
import { AUTH_STATE_KEY, MIGRATION_COMPLETED_KEY, Session, TOKEN_KEY } from "./session";

function storage(initial: Record<string, string> = {}) {
  const items = new Map(Object.entries(initial));
  return {
    items,
    getItem: (k: string) => items.get(k) ?? null,
    setItem: (k: string, v: string) => void items.set(k, v),
    removeItem: (k: string) => void items.delete(k),
  };
}

const token = JSON.stringify({ access_token: "a", refresh_token: "r" });

describe("session", () => {
  it.each([
    [token, "a"],
    ['{"access_token":" "}', null],
    ['{"access_token":1}', null],
    ["not json", null],
    ["null", null],
  ])("reads the stored token %s", (text, expected) => {
    expect(new Session(storage({ [TOKEN_KEY]: text })).accessToken()).toBe(expected);
  });

  it("counts generations for store, sign-out and clear, not for a refresh", () => {
    const store = storage();
    const session = new Session(store);
    session.storeSession({ access_token: "a" });
    session.replaceToken({ access_token: "b" });
    expect(session.generation).toBe(1);
    expect(session.accessToken()).toBe("b");
    session.signOut();
    expect(Object.fromEntries(store.items)).toEqual({ [MIGRATION_COMPLETED_KEY]: "1", [AUTH_STATE_KEY]: "signed_out" });
    expect(session.signedOutExplicitly()).toBe(true);
    session.clearSession();
    expect(session.generation).toBe(3);
    expect(store.items.get(AUTH_STATE_KEY)).toBe("signed_out");
  });

  it.each([
    [{ [TOKEN_KEY]: token }, "credentials_required"],
    [{ [AUTH_STATE_KEY]: "credentials_required" }, "credentials_required"],
    [{ [AUTH_STATE_KEY]: "signed_out" }, "signed_out"],
    [{}, undefined],
  ])("clearing %j leaves the state %s", (initial, state) => {
    const store = storage(initial);
    new Session(store).clearSession();
    expect(store.items.get(AUTH_STATE_KEY)).toBe(state);
    expect(store.items.has(TOKEN_KEY)).toBe(false);
    expect(store.items.get(MIGRATION_COMPLETED_KEY)).toBe("1");
  });

  it("reads any other stored state as credentials_required", () => {
    expect(new Session(storage({ [AUTH_STATE_KEY]: "odd" })).storedState()).toBe("credentials_required");
  });
});
