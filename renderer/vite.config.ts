import { reactRouter } from "@react-router/dev/vite";
import tailwindcss from "@tailwindcss/vite";
import { defineConfig } from "vite";
import { releaseIds } from "./build-tools/release-ids";

export default defineConfig({
  plugins: [tailwindcss(), reactRouter(), releaseIds()],
  resolve: {
    alias: {
      // The launcher's build reads the same host settings for its policy
      // and its bridge scope, so both sides name the same domains.
      "@web-hosts": new URL("../launcher/context/web_hosts.json", import.meta.url).pathname,
    },
  },
  server: { port: 5174, strictPort: true },
  build: { assetsInlineLimit: 0 },
});
