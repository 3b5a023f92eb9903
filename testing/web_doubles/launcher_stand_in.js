// Stand-in for the launcher around its main window, for browser journeys:
// an init script defines window.__orvalindeShell as the launcher's bridge
// does (invoke, listen, monitor and window operations, and the HTTP bridge's
// fetch), and a page binding carries every call to Node. Here each command
// has a scriptable answer and lands in a call log; events are pushed with
// emit(); fetch is made in Node within the launcher's scope, with the maker's
// host names mapped to the local doubles.
import { request as httpRequest } from "node:http";
import { request as httpsRequest } from "node:https";
import { scopeAllows, scopeRefusal } from "./http_scope.js";

const pageScript = () => {
  const call = (message) => window.__orvalindeStandIn(message);
  const listeners = new Map();
  const toBase64 = (buffer) => {
    let text = "";
    for (const byte of new Uint8Array(buffer)) text += String.fromCharCode(byte);
    return btoa(text);
  };
  const fromBase64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  window.__orvalindeStandInEmit = (event, payload) => {
    for (const entry of listeners.get(event) ?? []) entry.handler(payload);
  };
  const shell = {
    invoke(command, args = {}) {
      return call({ kind: "invoke", command, args }).then((answer) =>
        answer.ok ? answer.value : Promise.reject(answer.error),
      );
    },
    listen(event, handler, options) {
      const entry = { handler };
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(entry);
      void call({ kind: "listen", event, target: options?.target ?? null });
      return Promise.resolve(() => {
        const list = listeners.get(event) ?? [];
        list.splice(list.indexOf(entry), 1);
      });
    },
    startDragging: () => call({ kind: "startDragging" }),
    label: "main",
    window: Object.freeze({
      currentMonitor: () => call({ kind: "monitor" }),
      setSize: (size) => call({ kind: "setSize", size }),
      center: () => call({ kind: "center" }),
      startDragging: () => call({ kind: "startDragging" }),
    }),
    // As the launcher's bridge: the page fetch's arguments, a standard
    // Response, a TypeError with the launcher's text, an AbortError once the
    // signal aborts.
    async fetch(input, init) {
      const request = new Request(input, init);
      const abortError = () => new DOMException("The operation was aborted.", "AbortError");
      if (request.signal.aborted) throw abortError();
      const hasBody = request.method !== "GET" && request.method !== "HEAD";
      const body = hasBody ? toBase64(await request.arrayBuffer()) : null;
      const pending = call({
        kind: "fetch",
        url: request.url,
        method: request.method,
        headers: [...request.headers],
        body,
      });
      const aborted = new Promise((_, reject) => {
        request.signal.addEventListener("abort", () => reject(abortError()));
      });
      const answer = await Promise.race([pending, aborted]);
      if (answer.error) throw new TypeError(answer.error);
      const empty = answer.status === 204 || answer.status === 304;
      return new Response(empty ? null : fromBase64(answer.body), {
        status: answer.status,
        statusText: answer.statusText,
        headers: answer.headers,
      });
    },
  };
  Object.defineProperty(window, "__orvalindeShell", {
    value: Object.freeze(shell),
    writable: false,
    configurable: false,
  });
};

function defaultAnswers(options) {
  return {
    get_version: "1.0.128",
    minimize_window: null,
    close_window: null,
    get_app_path: "C:\\Program Files\\Orvalinde Launcher",
    open_external: true,
    open_path: true,
    open_directory_dialog: null,
    pick_path: null,
    check_file_exists: false,
    read_text_file: null,
    get_agent_logs_path: "C:\\ProgramData\\Orvalinde\\Logs",
    get_default_install_directory: ({ productSlug }) =>
      `C:\\Program Files\\Orvalinde Launcher\\resources\\${productSlug}`,
    resolve_install_directory: ({ requestedPath }) => ({
      ok: true,
      resolvedPath: requestedPath,
      adjustedToSlug: false,
    }),
    open_client_new_config_path: true,
    splash_ready: null,
    splash_retry: null,
    splash_quit: null,
    signal_ready: null,
    confirm_migration_authentication: null,
    get_legacy_oauth_migration: { kind: "completed" },
    complete_legacy_oauth_migration: null,
    migration_failed: null,
    get_services_api_url: () => options.agentUrl(),
    get_services_api_token: () => options.agentToken(),
    restart_services: () => options.agentUrl(),
    check_update: { status: "not_available" },
    install_update: null,
    append_desktop_log: null,
    auth_login: { access_token: "stand-in-access", refresh_token: "stand-in-refresh", token_type: "Bearer" },
    auth_register: { access_token: "stand-in-access", refresh_token: "stand-in-refresh", token_type: "Bearer" },
    auth_refresh: () => Promise.reject("error_refresh_rejected"),
    auth_reopen: { success: true },
    auth_open_in_app: null,
    auth_revoke: { success: true },
    paypal_prepare_checkout: {
      attemptId: "attempt-1",
      returnUrl: "http://127.0.0.1:1/checkout/return",
      cancelUrl: "http://127.0.0.1:1/checkout/cancel",
    },
    paypal_abort_checkout: null,
  };
}

// The launcher's folder commands over a scripted folder map, keyed by the
// folder as the page sends it: {code} refuses it with that policy code
// ("protected_directory_not_allowed", "fallback_non_empty_without_markers",
// ...), {resolvedPath} settles on another folder, {marker} is the text of its
// "Orvalinde.ok", {files} lists the relative paths (segments joined by "/")
// that exist in it. A folder not in the map is accepted as it is and empty.
export function folderCommands(folders) {
  const entry = (path) => folders[path] ?? {};
  return {
    resolve_install_directory: ({ requestedPath }) => {
      const folder = entry(requestedPath);
      if (folder.code) return { ok: false, errorCode: folder.code };
      const resolvedPath = folder.resolvedPath ?? requestedPath.trim();
      return { ok: true, resolvedPath, adjustedToSlug: resolvedPath !== requestedPath.trim() };
    },
    read_text_file: ({ segments }) =>
      segments.length === 2 && segments[1] === "Orvalinde.ok" ? (entry(segments[0]).marker ?? null) : null,
    check_file_exists: ({ segments }) =>
      segments.length > 1 && (entry(segments[0]).files ?? []).includes(segments.slice(1).join("/")),
  };
}

export async function attachLauncher(page, options) {
  const calls = [];
  const settings = { ...(options.settings ?? {}) };
  const answers = { ...defaultAnswers(options), ...(options.answers ?? {}) };
  const hosts = options.hosts ?? {};
  const stand = {
    calls,
    settings,
    answers,
    // currentMonitor()'s answer, physical pixels.
    monitor: options.monitor ?? {
      name: "stand-in",
      position: { x: 0, y: 0 },
      size: { width: 1920, height: 1080 },
      workArea: { x: 0, y: 0, width: 1920, height: 1040 },
      scaleFactor: 1,
    },
    windowSize: null,
    settingsHold: null,
    fetches: [],
    commands: () => calls.filter((c) => c.kind === "invoke").map((c) => c.command),
    callsOf: (command) => calls.filter((c) => c.kind === "invoke" && c.command === command),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__orvalindeStandInEmit(e, p), [event, payload]),
  };

  const command = async (name, args) => {
    if (name === "get_settings") return { ok: true, value: { ...settings } };
    if (name === "set_settings") {
      // A journey may hold writes back to see what the page does meanwhile.
      if (stand.settingsHold) await stand.settingsHold;
      Object.assign(settings, args.partial ?? {});
      return { ok: true, value: { ...settings } };
    }
    if (!(name in answers)) return { ok: false, error: `unknown command ${name}` };
    try {
      const answer = answers[name];
      const value = typeof answer === "function" ? await answer(args, stand) : answer;
      return { ok: true, value: value === undefined ? null : value };
    } catch (error) {
      return { ok: false, error: typeof error === "string" ? error : String(error?.message ?? error) };
    }
  };

  await page.exposeBinding("__orvalindeStandIn", async (_source, message) => {
    const entry = { ...message, at: calls.length };
    if (message.kind === "fetch") delete entry.body;
    calls.push(entry);
    switch (message.kind) {
      case "invoke":
        return command(message.command, message.args ?? {});
      case "monitor":
        return stand.monitor;
      case "setSize":
        stand.windowSize = { width: message.size?.width, height: message.size?.height };
        return null;
      case "fetch":
        return bridgeFetch(message, hosts, stand);
      default:
        return null;
    }
  });
  await page.addInitScript(pageScript);
  return stand;
}

// The launcher's HTTP bridge: refused outside its scope; the maker's hosts
// go to the doubles named in `hosts` ({hostname: {port, ca}}).
function bridgeFetch(message, hosts, stand) {
  if (!scopeAllows(message.url)) return { error: scopeRefusal(message.url) };
  const url = new URL(message.url);
  const target = hosts[url.hostname];
  const headers = Object.fromEntries(message.headers);
  const record = {
    url: message.url,
    method: message.method,
    headers,
    requestBody: message.body ? Buffer.from(message.body, "base64").toString("utf8") : null,
  };
  stand.fetches.push(record);
  const secure = url.protocol === "https:";
  if (secure && !target) return { error: `no double for ${url.hostname}` };
  const send = secure ? httpsRequest : httpRequest;
  return new Promise((resolve) => {
    const request = send(
      {
        host: "127.0.0.1",
        port: secure ? target.port : url.port || 80,
        servername: secure ? url.hostname : undefined,
        ca: secure ? target.ca : undefined,
        method: message.method,
        path: url.pathname + url.search,
        headers: { ...headers, host: url.host },
      },
      (response) => {
        const chunks = [];
        response.on("data", (chunk) => chunks.push(chunk));
        response.on("end", () => {
          const list = [];
          for (let i = 0; i < response.rawHeaders.length; i += 2)
            list.push([response.rawHeaders[i], response.rawHeaders[i + 1]]);
          const body = Buffer.concat(chunks);
          record.status = response.statusCode;
          record.responseBody = body.toString("utf8");
          resolve({
            status: response.statusCode,
            statusText: response.statusMessage ?? "",
            headers: list,
            body: body.toString("base64"),
          });
        });
      },
    );
    request.on("error", (error) => resolve({ error: `error sending request: ${error.message}` }));
    if (message.body) request.write(Buffer.from(message.body, "base64"));
    request.end();
  });
}
