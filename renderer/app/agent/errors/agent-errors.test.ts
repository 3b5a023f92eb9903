import { HTTPError } from "ky";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createTranslator } from "../../i18n/runtime";
import { REMOVE_DELAY_MS, showErrorToasts, ToastStore } from "../../toasts/toast-store";
import {
  conflictSignature,
  errorBoxContent,
  errorCode,
  failureDescription,
  pathConflict,
  windowsPolicyBlock,
  type AgentErrorObject,
  type PathConflictContext,
} from "./agent-errors";
import { webApiFormErrors, webApiMessages } from "./web-api-messages";

const t = createTranslator().t;

function httpFailure(status: number, data?: unknown) {
  const request = new Request("http://127.0.0.1:1/v1/x");
  const error = new HTTPError(new Response(null, { status }), request, {} as never) as HTTPError & { data?: unknown };
  if (data !== undefined) error.data = data;
  return error;
}

const internalTitle = "Internal Error";
const internalDescription =
  "An unexpected error occurred. Please try again. If the issue persists, contact support, zip up the logs folder, and upload it.";

describe("error box", () => {
  const locked = {
    kind: "patch_target_file",
    path: "C:\\Games\\Orvalinde\\Game.exe",
    directory: "C:\\Games\\Orvalinde",
    locking_processes: [{ app_name: "Game.exe", pid: 4242 }, { service_name: "Indexer", pid: 7 }, { pid: 9 }],
  };
  it.each<[string, AgentErrorObject, string, string, string[] | null]>([
    [
      "file_locked with its file",
      { code: "file_locked", context: locked },
      "File In Use",
      "The launcher could not patch this file because another program is using it. Close anything using it, then try again.",
      ["Game.exe (PID 4242)", "Indexer (PID 7)", "PID 9"],
    ],
    [
      "permission_denied with its file",
      { code: "permission_denied", context: { ...locked, locking_processes: [] } },
      "Permission Denied",
      "The launcher could not patch this file because Windows denied access. Close anything using it, check its permissions, then try again.",
      [],
    ],
    [
      "disk_full with a file",
      { code: "disk_full", context: locked },
      "Disk Full",
      "The launcher could not patch this file because Windows returned an I/O error. Check the folder and try again.",
      ["Game.exe (PID 4242)", "Indexer (PID 7)", "PID 9"],
    ],
    ["an unknown code", { code: "quantum_flux" }, internalTitle, internalDescription, null],
    ["no code", {}, internalTitle, internalDescription, null],
    [
      "base_product_required",
      { code: "base_product_required" },
      "Orvalinde Install Required",
      "Install Orvalinde first, then switch back to this product. This product depends on Orvalinde base files and cannot be installed from a partial Orvalinde download.",
      null,
    ],
  ])("%s", (_name, error, title, description, processes) => {
    const box = errorBoxContent(t, error);
    expect(box.title).toBe(title);
    expect(box.description).toBe(description);
    expect(box.file?.processes ?? null).toEqual(processes);
    if (processes) expect(box.file?.path).toBe(locked.path);
  });
});

describe("failure codes and descriptions", () => {
  it.each<[string, unknown, string | null, string]>([
    [
      "an agent answer",
      httpFailure(422, { code: "patcher_busy", detail: "x" }),
      "patcher_busy",
      "Another operation is already in progress. Please wait for it to finish.",
    ],
    ["an unknown code", httpFailure(500, { code: "quantum_flux" }), "quantum_flux", internalDescription],
    ["a body that was not JSON", httpFailure(502), null, internalDescription],
    ["no response", new TypeError("Failed to fetch"), null, internalDescription],
    ["a code that is not text", httpFailure(500, { code: 5 }), null, internalDescription],
  ])("%s", (_name, failure, code, description) => {
    expect(errorCode(failure)).toBe(code);
    expect(failureDescription(t, failure)).toBe(description);
  });
});

describe("path conflicts", () => {
  const context: PathConflictContext = {
    kind: "path_conflict",
    conflicts: [
      { path: "b/x.pak", module_ids: ["m3", "m1"] },
      { path: "a/y.pak", module_ids: ["m2", "m1"] },
    ],
  };
  it("signs a conflict set whatever order it comes in", () => {
    expect(conflictSignature(context)).toBe("a/y.pak:m1,m2|b/x.pak:m1,m3");
    const reordered = {
      ...context,
      conflicts: [...context.conflicts].reverse().map((c) => ({ ...c, module_ids: [...c.module_ids].reverse() })),
    };
    expect(conflictSignature(reordered)).toBe(conflictSignature(context));
  });
  it.each<[AgentErrorObject, boolean]>([
    [{ code: "path_conflict", context }, true],
    [{ code: "file_locked", context }, false],
    [{ code: "path_conflict", context: { kind: "patch_target_file" } }, false],
    [{ code: "path_conflict" }, false],
  ])("%j is a conflict: %s", (error, expected) => {
    expect(pathConflict(error) !== null).toBe(expected);
  });
});

describe("Windows policy blocks", () => {
  it.each<[string, number | null]>([
    ["failed to start game: An Application Control policy has blocked this file. (OS Error 4551)", 4551],
    ["This program is blocked by group policy. (os error 1260)", 1260],
    ["Access is denied. (os error 5)", null],
    ["(os error 45510)", null],
    ["no number", null],
  ])("%j → %s", (detail, code) => {
    expect(windowsPolicyBlock(httpFailure(500, { code: "internal_error", detail }))?.osErrorCode ?? null).toBe(code);
  });
  it("needs a detail text in the answer", () => {
    expect(windowsPolicyBlock(new Error("(os error 4551)"))).toBeNull();
    expect(windowsPolicyBlock(httpFailure(500, { detail: 4551 }))).toBeNull();
  });
});

describe("web API messages", () => {
  const general = "Something went wrong. Please try again.";
  it.each<[string, unknown, string[]]>([
    [
      "validation lists, in order",
      httpFailure(422, { errors: { a: ["one", "two"], b: ["three"] }, detail: "d" }),
      ["one", "two", "three"],
    ],
    ["the detail", httpFailure(400, { detail: "Bad code", message: "m" }), ["Bad code"]],
    ["the message", httpFailure(400, { message: "Nope" }), ["Nope"]],
    ["a thrown text", "plain text", ["plain text"]],
    ["an aborted request", new DOMException("aborted", "AbortError"), []],
    ["anything else", new Error("boom"), [general]],
    ["a body that is a list", httpFailure(400, ["x"]), [general]],
  ])("%s", (_name, failure, messages) => {
    expect(webApiMessages(t, failure)).toEqual(messages);
  });

  it("sets the form's own fields and answers the rest to the page", () => {
    const failure = httpFailure(422, { errors: { title: ["Too short", "Too plain"], realm: ["Unknown realm"] } });
    expect(webApiFormErrors(t, failure, ["title", "body"])).toEqual({
      fields: { title: { message: "Too short", messages: ["Too short", "Too plain"] } },
      page: ["Unknown realm"],
    });
    const spy = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(webApiFormErrors(t, new Error("x"), ["title"])).toEqual({ fields: {}, page: [general] });
    expect(spy).toHaveBeenCalledTimes(1);
    spy.mockRestore();
  });
});

describe("toasts", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("keeps one notice, closes a dismissed one at once and removes it 1,000,000 ms later", async () => {
    const store = new ToastStore();
    const first = store.show({ title: "one" });
    const second = store.show({ title: "two" });
    expect(store.list().map((toast) => [toast.id, toast.title, toast.open])).toEqual([[second, "two", true]]);
    expect(first).not.toBe(second);
    store.dismiss(second);
    expect(store.list()[0].open).toBe(false);
    await vi.advanceTimersByTimeAsync(REMOVE_DELAY_MS - 1);
    expect(store.list()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(store.list()).toEqual([]);
  });

  it("a new notice during a dismissed one's wait is not removed by it", async () => {
    const store = new ToastStore();
    store.dismiss(store.show({ title: "one" }));
    const kept = store.show({ title: "two" });
    await vi.advanceTimersByTimeAsync(REMOVE_DELAY_MS);
    expect(store.list().map((toast) => toast.id)).toEqual([kept]);
  });

  it("titles error toasts with the page's title, else with the message", () => {
    const store = new ToastStore();
    showErrorToasts(store, ["Bad code"], "Redeem");
    expect(store.list()[0]).toMatchObject({ title: "Redeem", description: "Bad code", variant: "error" });
    showErrorToasts(store, ["Bad code"]);
    expect(store.list()[0]).toMatchObject({ title: "Bad code", variant: "error" });
    expect(store.list()[0].description).toBeUndefined();
  });
});

describe("agent logs folder", () => {
  it("opens the folder the launcher names, and only logs a failure", async () => {
    const { canOpenAgentLogs, openAgentLogs } = await import("./report");
    const opened: string[] = [];
    const api = {
      getAgentLogsPath: async () => "C:\\ProgramData\\Orvalinde\\Logs\\Agents",
      openPath: async (path: string) => (opened.push(path), true),
    };
    expect(canOpenAgentLogs(api)).toBe(true);
    expect(canOpenAgentLogs({ openPath: api.openPath })).toBe(false);
    await openAgentLogs(api);
    expect(opened).toEqual(["C:\\ProgramData\\Orvalinde\\Logs\\Agents"]);
    const spy = vi.spyOn(console, "error").mockImplementation(() => {});
    await openAgentLogs({ ...api, getAgentLogsPath: () => Promise.reject(new Error("no folder")) });
    expect(spy.mock.calls[0][0]).toBe("Failed to open agent logs path:");
    spy.mockRestore();
  });
});
