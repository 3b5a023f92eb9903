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

const ACTIVE = new Set(["installing_dependencies", "updating", "canceling", "repairing", "checking_for_update"]);

const isAbsoluteRoot = (root) => /^[A-Za-z]:[\\/]/.test(root) || root.startsWith("/") || root.startsWith("\\\\");
const segments = (path) => path.split(/[\\/]+/);
const folded = (path) => path.replaceAll("\\", "/").replace(/\/+$/, "").toLowerCase();
const inside = (root, folder) => folded(root) === folded(folder) || folded(root).startsWith(`${folded(folder)}/`);

// The agent's checks of a requested selection: every id known, every
// required module present.
function selectionRefusal(detail, moduleIds) {
  const modules = detail.modules ?? [];
  const unknown = moduleIds.find((id) => !modules.some((module) => module.module_id === id));
  if (unknown !== undefined) return ["module_not_found", `unknown module_id ${unknown}`];
  const missing = modules.find((module) => module.required && !moduleIds.includes(module.module_id));
  if (missing)
    return ["invalid_request", `required module ${missing.module_slug ?? missing.module_id} (${missing.module_id}) must be selected`];
  return null;
}

// Deletion-exception patterns as the agent checks them before storing any.
export function exceptionRefusal(patterns) {
  for (const raw of patterns) {
    const pattern = String(raw).replaceAll("\\", "/");
    if (pattern.trim() === "") return "deletion exception pattern must not be empty";
    if (pattern.startsWith("/") || pattern.includes(":")) return `deletion exception pattern must be relative: ${pattern}`;
    if (pattern.split("/").some((part) => part === "." || part === ".."))
      return `deletion exception pattern contains traversal segment: ${pattern}`;
    const open = (pattern.match(/\[/g) ?? []).length !== (pattern.match(/\]/g) ?? []).length;
    const braces = (pattern.match(/\{/g) ?? []).length !== (pattern.match(/\}/g) ?? []).length;
    if (open || braces) return `invalid deletion exception glob pattern: ${pattern}`;
  }
  return null;
}

// Products, details and states are scriptable: `setState` publishes a new
// state document to every socket of that product (a slow reader gets only
// the latest), and `script` overrides any route with a handler
// ({method, path, body, params}) → {status, body}. Install roots are
// checked against `protectedRoots` and the product `markers` ({root: id}).
export async function startAgentDouble({
  token,
  products = [],
  details = {},
  states = {},
  disk = { available_bytes: 500 * 1024 ** 3, total_bytes: 1000 * 1024 ** 3 },
  displays = { current: { width: 2560, height: 1440, refresh_rate: 144 }, resolutions: [] },
  protectedRoots = ["C:\\Windows", "C:\\Program Files\\WindowsApps"],
  markers = {},
}) {
  const requests = [];
  // Per product: the game settings file's keys and the deletion exceptions.
  const settings = {};
  const settingsOf = (id) =>
    (settings[id] ??= {
      file:
        current.details[id]?.product?.product_profile === "Editor"
          ? "WindowsEditor/GameUserSettings.ini"
          : "Windows/GameUserSettings.ini",
      current: {},
      deletion_exceptions: [],
    });
  // The settings document: the registry's defaults beside the file's keys.
  const settingsDocument = (id) => {
    const document = settingsOf(id);
    const defaults = {};
    for (const { key, value } of current.details[id]?.config_defaults ?? []) defaults[key] = value;
    return { ...document, defaults, current: { ...document.current }, deletion_exceptions: [...document.deletion_exceptions] };
  };
  const installed = (id) => Boolean(current.details[id]?.install_root);
  const busy = (id) => ACTIVE.has(stateOf(id).state);
  let registryToken = "";
  let port = 0;
  const current = { products, details, states, disk, displays, protectedRoots, markers };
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

  const cacheClears = [];
  // PATCH changes the given keys; PUT writes the file anew with only them.
  // Exceptions are checked before anything is stored.
  const writeSettings = ({ params: [id], json }, replace) => {
    if (!installed(id)) return error(500, "internal_error", `install metadata missing for product ${id}`);
    const exceptions = Array.isArray(json?.deletion_exceptions) ? json.deletion_exceptions : undefined;
    const refused = exceptions ? exceptionRefusal(exceptions) : null;
    if (refused) return error(500, "internal_error", refused);
    const document = settingsOf(id);
    const values = json?.values ?? {};
    document.current = replace ? { ...values } : { ...document.current, ...values };
    if (exceptions) document.deletion_exceptions = exceptions.map((pattern) => String(pattern).replaceAll("\\", "/"));
    return { status: 200, body: settingsDocument(id) };
  };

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
        const id = json?.product_id;
        const detail = current.details[id];
        if (!detail) return error(422, "invalid_request", `unknown product ${id}`);
        if (busy(id)) return error(422, "patcher_busy", "cannot modify product while an operation is in progress");
        const root = typeof json.install_root === "string" ? json.install_root.trim() : "";
        if (root === "") return error(422, "invalid_request", "install_root is empty");
        if (!isAbsoluteRoot(root)) return error(422, "invalid_request", "install_root must be an absolute path");
        if (segments(root).includes("..")) return error(422, "invalid_request", "install_root must not contain '..' path segments");
        if (current.protectedRoots.some((folder) => inside(root, folder)))
          return error(422, "install_root_forbidden", `install_root ${root} is inside a protected folder`);
        const owner = Object.entries(current.markers).find(([marked]) => folded(marked) === folded(root))?.[1];
        if (owner !== undefined && owner !== id)
          return error(422, "install_root_wrong_product", `install_root ${root} already belongs to product ${owner}`);
        if (!Array.isArray(json.module_ids) || json.module_ids.length === 0)
          return error(422, "no_modules_selected", "no modules selected");
        const refused = selectionRefusal(detail, json.module_ids);
        if (refused) return error(422, ...refused);
        current.markers[root] = id;
        detail.install_root = root;
        detail.selected_module_ids = json.module_ids;
        detail.status = "out_of_date";
        return {
          status: 200,
          body: {
            product_id: id,
            product_slug: detail.product?.slug,
            install_root: root,
            selected_module_ids: json.module_ids,
            selected_module_slugs: json.module_ids.map(
              (moduleId) => detail.modules?.find((module) => module.module_id === moduleId)?.module_slug ?? moduleId,
            ),
          },
        };
      },
    ],
    [
      "POST",
      /^\/v1\/modules\/replace$/,
      ({ json }) => {
        const id = json?.product_id;
        const detail = current.details[id];
        if (!detail || !installed(id)) return error(422, "product_not_installed", `install metadata missing for product ${id}`);
        if (busy(id)) return error(422, "patcher_busy", "cannot modify product while an operation is in progress");
        const moduleIds = Array.isArray(json.module_ids) ? json.module_ids : [];
        if (moduleIds.length === 0) return error(422, "no_modules_selected", "selected_module_ids would be empty after update");
        const refused = selectionRefusal(detail, moduleIds);
        if (refused) return error(422, ...refused);
        detail.selected_module_ids = [...moduleIds];
        return {
          status: 200,
          body: { product_id: id, product_slug: detail.product?.slug, selected_module_ids: detail.selected_module_ids },
        };
      },
    ],
    ["POST", /^\/v1\/available-disk-space$/, () => ({ status: 200, body: current.disk })],
    ["GET", /^\/v1\/displays$/, () => ({ status: 200, body: current.displays })],
    ["GET", /^\/v1\/products\/([^/]+)\/settings$/, ({ params: [id] }) => ({ status: 200, body: settingsDocument(id) })],
    ["PATCH", /^\/v1\/products\/([^/]+)\/settings$/, (input) => writeSettings(input, false)],
    ["PUT", /^\/v1\/products\/([^/]+)\/settings$/, (input) => writeSettings(input, true)],
    [
      "POST",
      /^\/v1\/products\/([^/]+)\/clear_cache$/,
      ({ params: [id] }) => {
        if (!installed(id)) return error(422, "product_not_installed", `install metadata missing for product ${id}`);
        if (stateOf(id).game_running === true) return error(422, "patcher_busy", "cannot clear cache while the game is running");
        cacheClears.push(id);
        return { status: 200, body: { success: true } };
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
    cacheClears,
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
