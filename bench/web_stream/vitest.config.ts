import { fileURLToPath } from "node:url";

// Run from renderer/: npx vitest run --config ../bench/web_stream/vitest.config.ts
// The packages come from the interface's own install.
const renderer = fileURLToPath(new URL("../../renderer/", import.meta.url));

export default {
  root: renderer,
  resolve: {
    alias: {
      "playwright-core": `${renderer}node_modules/playwright-core/index.mjs`,
      vitest: `${renderer}node_modules/vitest/dist/index.js`,
    },
  },
  server: { fs: { allow: [fileURLToPath(new URL("../../", import.meta.url))] } },
  test: {
    include: ["../bench/web_stream/*.bench.ts"],
    environment: "node",
    testTimeout: 600_000,
    hookTimeout: 60_000,
  },
};
