import { defineConfig } from "vitest/config";

// Journeys in Debian's chromium against the launcher's own asset server;
// each file starts its servers and browser itself.
export default defineConfig({
  test: {
    include: ["tests/browser/**/*.test.ts"],
    environment: "node",
    testTimeout: 30_000,
    hookTimeout: 30_000,
    fileParallelism: false,
  },
});
