import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

const renderer = fileURLToPath(new URL("../../renderer/", import.meta.url));

// Run from renderer/: npx vitest run --config ../bench/web_stream/vitest.config.ts
export default defineConfig({
  root: renderer,
  resolve: { alias: { "playwright-core": `${renderer}node_modules/playwright-core/index.mjs` } },
  test: {
    include: ["../bench/web_stream/*.bench.ts"],
    environment: "node",
    testTimeout: 600_000,
    hookTimeout: 60_000,
  },
});
