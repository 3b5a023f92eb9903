// The maker's web API on 127.0.0.1 over HTTPS: the user record and the
// registry token for accepted access tokens, with switches for the failures
// the interface must survive. Every request's method, path and headers are
// recorded.
import { createServer } from "node:https";
import { makeCertificates } from "./tls.js";
import { webHosts } from "./http_scope.js";

export const apiHost = new URL(webHosts.maker.api_origin).hostname;

export async function startWebApiDouble() {
  const tls = makeCertificates([apiHost]);
  const accepted = new Set();
  const seen401 = new Set();
  const requests = [];
  const state = {
    user: { username: "player-one", email: "player@orvalinde.example", permissions: [], roles: [] },
    // null | "401-once" | "403" | "500" | "503" | "413" | "silent"
    userFault: null,
    retryAfter: null,
    announcements: [],
    discord: { launcher: true, show_online_numbers: true },
    // Text answered to POST v3/auth/game/token; null refuses it with 500.
    gameToken: "game-token-1",
    articles: [],
  };

  const server = createServer({ key: tls.key, cert: tls.cert }, (request, response) => {
    const path = new URL(request.url, "https://x").pathname;
    requests.push({ method: request.method, path, headers: { ...request.headers } });
    const reply = (status, body, headers = {}) => {
      response.writeHead(status, { "content-type": "application/json", ...headers });
      response.end(body === undefined ? "" : JSON.stringify(body));
    };
    const match = /^bearer +(.*)$/i.exec(request.headers.authorization ?? "");
    const token = match ? match[1] : null;
    const signedIn = token !== null && accepted.has(token);
    request.resume();
    request.on("end", () => {
      if (path === "/api/v3/user") {
        const fault = state.userFault;
        if (fault === "silent") return request.socket.destroy();
        // The account is refused once it is known.
        if (fault === "403" && signedIn) return reply(403, { message: "This account may not use the launcher." });
        if (fault === "500") return reply(500, { message: "down" });
        if (fault === "413") return reply(413, { message: "too large" });
        if (fault === "503")
          return reply(503, { message: "busy" }, state.retryAfter ? { "retry-after": state.retryAfter } : {});
        if (fault === "401-once" && token && !seen401.has(token)) {
          seen401.add(token);
          return reply(401, { message: "Unauthenticated." });
        }
        return signedIn ? reply(200, state.user) : reply(401, { message: "Unauthenticated." });
      }
      if (path === "/api/v3/registry/auth/token") {
        return signedIn
          ? reply(200, { registry_token: `registry-for-${token}` })
          : reply(401, { message: "Unauthenticated." });
      }
      if (path === "/api/v3/content/launcher/announcements") return reply(200, { data: state.announcements });
      if (path === "/api/v3/discord/metadata") return reply(200, state.discord);
      if (path === "/api/v3/article")
        return reply(200, {
          data: state.articles,
          current_page: 1,
          last_page: 1,
          per_page: 10,
          total: state.articles.length,
        });
      if (path === "/api/v3/auth/game/token" && request.method === "POST") {
        if (!signedIn) return reply(401, { message: "Unauthenticated." });
        if (state.gameToken === null) return reply(500, { message: "down" });
        response.writeHead(200, { "content-type": "text/plain" });
        return response.end(state.gameToken);
      }
      reply(404, { message: "no such route" });
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    host: apiHost,
    port,
    ca: tls.ca,
    state,
    requests,
    accept: (token) => accepted.add(token),
    reject: (token) => accepted.delete(token),
    requestsTo: (path) => requests.filter((r) => r.path === path),
    async stop() {
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
