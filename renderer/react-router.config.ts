import type { Config } from "@react-router/dev/config";

// The launcher embeds the built files and serves /index.html for every
// interface route, so the interface is a single page without a server.
export default {
  appDirectory: "app",
  buildDirectory: "build",
  ssr: false,
  routeDiscovery: { mode: "initial" },
} satisfies Config;
