import { defineConfig } from "vitest/config";

export default defineConfig({
  resolve: {
    alias: {
      "@web-hosts": new URL("../launcher/context/web_hosts.json", import.meta.url).pathname,
    },
  },
  test: {
    include: ["app/**/*.test.ts", "tests/unit/**/*.test.ts"],
    environment: "node",
  },
});
