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

// Products, details and states are scriptable: `setState` publishes a new
// state document to every socket of that product (a slow reader gets only
// the latest), and `script` overrides any route with a handler
// ({method, path, body, params}) → {status, body}.
export async function startAgentDouble({
  token,
  products = [],
  details = {},
  states = {},
  disk = { available_bytes: 500 * 1024 ** 3, total_bytes: 1000 * 1024 ** 3 },
  displays = { current: { width: 2560, height: 1440, refresh_rate: 144 }, resolutions: [] },
}) {
  const requests = [];
  // Per product: the game settings file's keys and the deletion exceptions.
  const settings = {};
  const settingsOf = (id) => (settings[id] ??= { file: "GameUserSettings.ini", current: {}, deletion_exceptions: [] });
  let registryToken = "";
  let port = 0;
  const current = { products, details, states, disk, displays };
  const script = new Map();
  const socketsByProduct = new Map();
  const socketLog = [];

  const stateOf = (id) => current.states[id] ?? { state: current.details[id]?.status ?? "not_installed" };
  const publish = (id) => {
    const frame = JSON.stringify(stateOf(id));
    for (const ws of socketsByProduct.get(id) ?? [])
      if (ws.readyState === ws.OPEN && ws.bufferedAmount === 0) ws.send(frame);
  };
  const setState = (id, state) => {
    current.states[id] = state;
    publish(id);
  };
  const error = (status, code, detail, context) => ({
    status,
    body: context ? { code, detail, context } : { code, detail },
  });

  const routes = [
    ["GET", /^\/v1\/health$/, () => ({ status: 200, body: { status: "ok" } })],
    [
      "POST",
      /^\/v1\/auth$/,
      ({ json }) => {
        if (!json || typeof json.registry_token !== "string") return error(422, "invalid_request", "invalid body");
        const trimmed = json.registry_token.trim();
        if (!trimmed) return error(422, "invalid_request", "registry_token must not be empty");
        registryToken = trimmed;
        return { status: 200, body: { success: true } };
      },
    ],
    ["GET", /^\/v1\/products$/, () => ({ status: 200, body: current.products })],
    [
      "GET",
      /^\/v1\/products\/([^/]+)$/,
      ({ params: [id] }) =>
        current.details[id]
          ? { status: 200, body: current.details[id] }
          : error(500, "registry_unavailable", "unknown product"),
    ],
    [
      "PUT",
      /^\/v1\/patch\/([^/]+)$/,
      ({ params: [id] }) => {
        setState(id, { ...stateOf(id), state: "checking_for_update", error: undefined });
        return { status: 202, body: stateOf(id) };
      },
    ],
    [
      "DELETE",
      /^\/v1\/patch\/([^/]+)$/,
      ({ params: [id] }) => {
        setState(id, { ...stateOf(id), state: "canceling" });
        return { status: 200, body: stateOf(id) };
      },
    ],
    ["PUT", /^\/v1\/patch\/([^/]+)\/background$/, () => ({ status: 200, body: {} })],
    ["DELETE", /^\/v1\/patch\/([^/]+)\/background$/, () => ({ status: 200, body: {} })],
    ["GET", /^\/v1\/patch\/([^/]+)\/state$/, ({ params: [id] }) => ({ status: 200, body: stateOf(id) })],
    [
      "POST",
      /^\/v1\/modules\/remove$/,
      ({ json }) => {
        const detail = current.details[json?.product_id];
        if (!detail)
          return error(422, "product_not_installed", `install metadata missing for product ${json?.product_id}`);
        const remove = new Set(json.module_ids ?? []);
        detail.selected_module_ids = (detail.selected_module_ids ?? []).filter((m) => !remove.has(m));
        return {
          status: 200,
          body: {
            product_id: json.product_id,
            product_slug: detail.product?.slug,
            selected_module_ids: detail.selected_module_ids,
          },
        };
      },
    ],
    [
      "POST",
      /^\/v1\/install$/,
      ({ json }) => {
        const detail = current.details[json?.product_id];
        if (!detail) return error(422, "invalid_request", `unknown product ${json?.product_id}`);
        if (!Array.isArray(json.module_ids) || json.module_ids.length === 0)
          return error(422, "no_modules_selected", "no modules selected");
        if (typeof json.install_root !== "string" || json.install_root.trim() === "")
          return error(422, "invalid_request", "install_root must not be empty");
        detail.install_root = json.install_root;
        detail.selected_module_ids = json.module_ids;
        detail.status = "out_of_date";
        return { status: 200, body: { install_root: json.install_root, selected_module_ids: json.module_ids } };
      },
    ],
    ["POST", /^\/v1\/available-disk-space$/, () => ({ status: 200, body: current.disk })],
    ["GET", /^\/v1\/displays$/, () => ({ status: 200, body: current.displays })],
    ["GET", /^\/v1\/products\/([^/]+)\/settings$/, ({ params: [id] }) => ({ status: 200, body: settingsOf(id) })],
    [
      "PATCH",
      /^\/v1\/products\/([^/]+)\/settings$/,
      ({ params: [id], json }) => {
        const document = settingsOf(id);
        Object.assign(document.current, json?.values ?? {});
        if (Array.isArray(json?.deletion_exceptions)) document.deletion_exceptions = json.deletion_exceptions;
        return { status: 200, body: document };
      },
    ],
    [
      "PUT",
      /^\/v1\/products\/([^/]+)\/settings$/,
      ({ params: [id], json }) => {
        const document = settingsOf(id);
        document.current = { ...(json?.values ?? {}) };
        return { status: 200, body: document };
      },
    ],
    ["POST", /^\/v1\/launch\/([^/]+)$/, () => ({ status: 200, body: { action: "launched" } })],
  ];

  const server = createServer((request, response) => {
    let body = "";
    request.on("data", (chunk) => (body += chunk));
    request.on("end", async () => {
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
      let json = null;
      try {
        json = body ? JSON.parse(body) : null;
      } catch {
        json = null;
      }
      record.json = json;
      for (const [method, pattern, handler] of routes) {
        const match = request.method === method ? pattern.exec(path) : null;
        if (!match) continue;
        const input = { method, path, body, json, params: match.slice(1).map(decodeURIComponent) };
        const scripted = script.get(`${method} ${path}`);
        const answer = await (scripted ?? handler)(input, handler);
        return reply(answer.status, answer.body);
      }
      reply(404, { code: "invalid_request", detail: "no such route", context: null });
    });
  });
  const sockets = new WebSocketServer({
    noServer: true,
    // The agent answers with the offered token as the chosen subprotocol.
    handleProtocols: (protocols) => [...protocols].find((p) => sameText(p, token)) ?? false,
  });
  server.on("upgrade", (request, socket, head) => {
    const offered = (request.headers["sec-websocket-protocol"] ?? "").split(",").map((p) => p.trim());
    const match = /^\/v1\/patch\/([^/]+)\/state\/ws$/.exec(new URL(request.url, "http://x").pathname);
    if (!hostAllowed(request.headers.host, port) || !offered.some((p) => sameText(p, token))) {
      socket.end("HTTP/1.1 401 Unauthorized\r\n\r\n");
      return;
    }
    if (!match) {
      socket.end("HTTP/1.1 404 Not Found\r\n\r\n");
      return;
    }
    const id = decodeURIComponent(match[1]);
    sockets.handleUpgrade(request, socket, head, (ws) => {
      socketLog.push({ productId: id, protocol: ws.protocol, at: Date.now() });
      if (!socketsByProduct.has(id)) socketsByProduct.set(id, new Set());
      socketsByProduct.get(id).add(ws);
      ws.on("close", () => socketsByProduct.get(id)?.delete(ws));
      ws.send(JSON.stringify(stateOf(id)));
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  port = server.address().port;
  return {
    port,
    baseUrl: `http://127.0.0.1:${port}`,
    requests,
    sockets: socketLog,
    current,
    settings,
    script,
    setState,
    // Sends a raw text frame to the product's sockets.
    sendRaw: (id, text) => {
      for (const ws of socketsByProduct.get(id) ?? []) ws.send(text);
    },
    openSockets: (id) => (socketsByProduct.get(id) ?? new Set()).size,
    requestsTo: (method, path) => requests.filter((r) => r.method === method && r.path === path),
    registryToken: () => registryToken,
    async stop() {
      for (const client of sockets.clients) client.terminate();
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
