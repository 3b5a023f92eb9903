// The agent on 127.0.0.1 (HTTP and WebSocket) with the checks the real agent
// makes before any route: the Host must name this server, and the run token
// must come as a bearer token (a WebSocket offers it as its subprotocol).
import { createServer } from "node:http";
import { timingSafeEqual } from "node:crypto";
import { WebSocketServer } from "ws";

function sameText(a, b) {
  const left = Buffer.from(a);
  const right = Buffer.from(b);
  return left.length === right.length && timingSafeEqual(left, right);
}

function hostAllowed(host, port) {
  const value = (host ?? "").trim().toLowerCase();
  return value === `127.0.0.1:${port}` || value === `localhost:${port}`;
}

function tokenOffered(headers, token) {
  const value = (headers.authorization ?? "").trim();
  if (value.length < 7 || value.slice(0, 7).toLowerCase() !== "bearer ") return false;
  return sameText(value.slice(7).trim(), token);
}

export async function startAgentDouble({ token, products = [] }) {
  const requests = [];
  let registryToken = "";
  let port = 0;
  const server = createServer((request, response) => {
    let body = "";
    request.on("data", (chunk) => (body += chunk));
    request.on("end", () => {
      const path = new URL(request.url, "http://x").pathname;
      const record = { method: request.method, path, headers: { ...request.headers }, body, status: 0 };
      requests.push(record);
      const reply = (status, value) => {
        record.status = status;
        response.writeHead(status, { "content-type": "application/json" });
        response.end(JSON.stringify(value));
      };
      if (!hostAllowed(request.headers.host, port))
        return reply(421, {
          code: "invalid_request",
          detail: "the Host header does not name this server",
          context: null,
        });
      if (!tokenOffered(request.headers, token))
        return reply(401, { code: "auth_required", detail: "missing or invalid token", context: null });
      if (request.method === "GET" && path === "/v1/health") return reply(200, { status: "ok" });
      if (request.method === "POST" && path === "/v1/auth") {
        let parsed;
        try {
          parsed = JSON.parse(body);
        } catch {
          parsed = null;
        }
        if (!parsed || typeof parsed.registry_token !== "string")
          return reply(422, { code: "invalid_request", detail: "invalid body", context: null });
        const trimmed = parsed.registry_token.trim();
        if (!trimmed)
          return reply(422, { code: "invalid_request", detail: "registry_token must not be empty", context: null });
        registryToken = trimmed;
        return reply(200, { success: true });
      }
      if (request.method === "GET" && path === "/v1/products") return reply(200, products);
      reply(404, { code: "invalid_request", detail: "no such route", context: null });
    });
  });
  const sockets = new WebSocketServer({ noServer: true });
  server.on("upgrade", (request, socket, head) => {
    const offered = (request.headers["sec-websocket-protocol"] ?? "").split(",").map((p) => p.trim());
    if (!hostAllowed(request.headers.host, port) || !offered.some((p) => sameText(p, token))) {
      socket.end("HTTP/1.1 401 Unauthorized\r\n\r\n");
      return;
    }
    sockets.handleUpgrade(request, socket, head, (ws) => ws.send(JSON.stringify({ state: "up_to_date" })));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  port = server.address().port;
  return {
    port,
    baseUrl: `http://127.0.0.1:${port}`,
    requests,
    registryToken: () => registryToken,
    async stop() {
      for (const client of sockets.clients) client.terminate();
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
