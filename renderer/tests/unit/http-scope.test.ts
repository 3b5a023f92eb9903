import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { scopeAllows, webHosts } from "../../../testing/web_doubles/http_scope.js";

// The case table the launcher's own scope check is tested with: the stand-in
// must admit and refuse the same addresses.
const table = JSON.parse(
  readFileSync(new URL("../../../testing/web_doubles/http_scope_cases.json", import.meta.url), "utf8"),
) as { cases: { url: string; allowed: boolean; why: string }[] };

const values: Record<string, string> = { ...webHosts.maker, ...webHosts.third_party };

function expand(url: string): string {
  return url.replace(/\{([A-Za-z_]+)\}/g, (_, name: string) => {
    const value = values[name.toLowerCase()];
    if (value === undefined) throw new Error(`unknown name ${name}`);
    return name === name.toUpperCase() ? value.toUpperCase() : value;
  });
}

describe("the launcher stand-in's HTTP scope", () => {
  it.each(table.cases.map((c) => [expand(c.url), c.allowed, c.why] as const))("%s -> %s (%s)", (url, allowed) => {
    expect(scopeAllows(url)).toBe(allowed);
  });
});
