// The community server's public widget over HTTPS for the discord host
// (instant_invite, presence_count), with a switch for a failing status.
import { createServer } from "node:https";
import { makeCertificates } from "./tls.js";
import { webHosts } from "./http_scope.js";

export async function startCommunityDouble() {
  const host = webHosts.third_party.discord;
  const tls = makeCertificates([host]);
  const requests = [];
  const state = {
    widget: { instant_invite: "https://discord.com/invite/double", presence_count: 1234 },
    failStatus: null,
  };
  const server = createServer({ key: tls.key, cert: tls.cert }, (request, response) => {
    const path = new URL(request.url, "https://x").pathname;
    requests.push({ method: request.method, path });
    request.resume();
    if (!/^\/api\/guilds\/[^/]+\/widget\.json$/.test(path)) {
      response.writeHead(404);
      return response.end();
    }
    if (state.failStatus) {
      response.writeHead(state.failStatus, { "content-type": "application/json" });
      return response.end(JSON.stringify({ message: "Unknown Guild" }));
    }
    response.writeHead(200, { "content-type": "application/json" });
    response.end(JSON.stringify(state.widget));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    host,
    port: server.address().port,
    ca: tls.ca,
    state,
    requests,
    async stop() {
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
