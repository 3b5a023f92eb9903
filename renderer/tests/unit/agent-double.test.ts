// The agent double's refusals, as the interface's journeys rely on them.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { exceptionRefusal, startAgentDouble, type AgentDouble } from "../../../testing/web_doubles/index.js";

const TOKEN = "t";
let agent: AgentDouble;

beforeAll(async () => {
  agent = await startAgentDouble({
    token: TOKEN,
    details: {
      p: {
        product: { id: "p", slug: "game" },
        install_root: "C:\\Games\\Game",
        config_defaults: [{ key: "K", value: "1" }],
        modules: [{ module_id: "base", module_slug: "base", required: true }, { module_id: "hd" }],
      },
      n: { product: { id: "n", slug: "new" }, modules: [{ module_id: "core", required: true }] },
    },
    markers: { "D:\\Taken": "other" },
  });
});
afterAll(() => agent.stop());

async function send(method: string, path: string, json?: unknown) {
  const response = await fetch(`${agent.baseUrl}${path}`, {
    method,
    headers: { authorization: `Bearer ${TOKEN}`, "content-type": "application/json" },
    body: json === undefined ? undefined : JSON.stringify(json),
  });
  return { status: response.status, body: (await response.json()) as Record<string, unknown> };
}

describe("agent double", () => {
  const install = (install_root: string, module_ids = ["core"]) => send("POST", "/v1/install", { product_id: "n", install_root, module_ids });

  it("refuses install roots and selections as the agent does", async () => {
    const cases: [string, string[], string, string | undefined][] = [
      [" ", ["core"], "invalid_request", "install_root is empty"],
      ["Games\\New", ["core"], "invalid_request", "install_root must be an absolute path"],
      ["D:\\Games\\..\\New", ["core"], "invalid_request", "install_root must not contain '..' path segments"],
      ["C:\\Windows\\System32\\New", ["core"], "install_root_forbidden", undefined],
      ["d:\\taken\\", ["core"], "install_root_wrong_product", "install_root d:\\taken\\ already belongs to product other"],
      ["D:\\New", [], "no_modules_selected", undefined],
      ["D:\\New", ["core", "ghost"], "module_not_found", "unknown module_id ghost"],
    ];
    for (const [root, modules, code, detail] of cases) {
      const answer = await install(root, modules);
      expect([root, answer.status, answer.body.code]).toEqual([root, 422, code]);
      if (detail) expect(answer.body.detail).toBe(detail);
    }
    const accepted = await install("D:\\New");
    expect(accepted.status).toBe(200);
    expect(accepted.body.selected_module_ids).toEqual(["core"]);
  });

  it("replaces modules only with a valid selection", async () => {
    expect((await send("POST", "/v1/modules/replace", { product_id: "p", module_ids: ["hd"] })).body.code).toBe("invalid_request");
    expect((await send("POST", "/v1/modules/replace", { product_id: "p", module_ids: [] })).body.code).toBe("no_modules_selected");
    expect((await send("POST", "/v1/modules/replace", { product_id: "x", module_ids: ["a"] })).body.code).toBe("product_not_installed");
    const done = await send("POST", "/v1/modules/replace", { product_id: "p", module_ids: ["base", "hd"] });
    expect(done.body.selected_module_ids).toEqual(["base", "hd"]);
  });

  it("keeps settings per product: PATCH merges, PUT replaces, exceptions are checked first", async () => {
    await send("PATCH", "/v1/products/p/settings", { values: { A: "1", B: "2" }, deletion_exceptions: ["Saved\\Keep"] });
    const refused = await send("PATCH", "/v1/products/p/settings", { values: { C: "3" }, deletion_exceptions: ["../x"] });
    expect(refused.status).toBe(500);
    expect(refused.body.detail).toBe("deletion exception pattern contains traversal segment: ../x");
    const replaced = await send("PUT", "/v1/products/p/settings", { values: { D: "4" } });
    expect(replaced.body).toEqual({
      file: "Windows/GameUserSettings.ini",
      defaults: { K: "1" },
      current: { D: "4" },
      deletion_exceptions: ["Saved/Keep"],
    });
  });

  it("checks every exception pattern", () => {
    expect(exceptionRefusal(["a\\b/**", "c/*.ini"])).toBe(null);
    expect(exceptionRefusal([""])).toBe("deletion exception pattern must not be empty");
    expect(exceptionRefusal(["/abs"])).toBe("deletion exception pattern must be relative: /abs");
    expect(exceptionRefusal(["C:\\x"])).toBe("deletion exception pattern must be relative: C:/x");
    expect(exceptionRefusal(["a/{b"])).toBe("invalid deletion exception glob pattern: a/{b");
  });
});
