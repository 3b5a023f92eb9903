/*
 * Builds the JavaScript that gives a page its connection to the launcher. A call from the page
 * becomes a JSON message carrying the view's secret, and the JSON reply settles its promise; fetch
 * goes to an address on the page origin instead, with the secret in a header. Events come the
 * other way: the launcher runs __emit, which hands the payload to the matching listeners. The C++
 * part only fills the placeholders in the template, so the secret and label are fixed when the
 * script is built.
 */
#include "launcher/shell/gtk/bridge_script.hpp"

#include <nlohmann/json.hpp>

namespace launcher::shell::gtk {

namespace {

// Every call is one JSON text posted to the channel; the launcher answers
// with {"ok":true,"value":...} or {"ok":false,"error":"..."}. The secret stays
// in this closure: frames of other sites cannot read it, and a message
// without it is not answered.
constexpr std::string_view kBridge = R"JS((function () {
  "use strict";
  if (window.__orvalindeShell) return;
  var secret = __SECRET__;
  var label = __LABEL__;
  var channel = window.webkit.messageHandlers.__CHANNEL__;
  // Taken before any script of the page runs.
  var nativeFetch = window.fetch.bind(window);
  var NativeRequest = window.Request;
  var NativeResponse = window.Response;
  var fetchEndpoint = __ORIGIN__ + "__orvalinde/fetch";
  var noBody = [101, 103, 204, 205, 304];
  var listeners = new Map();
  var next = 1;
  function post(message) {
    message.secret = secret;
    return channel.postMessage(JSON.stringify(message)).then(function (reply) {
      var answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }
  function isBytes(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  }
  function windowOp(op, value) {
    return post({ kind: "window", op: op, value: value === undefined ? null : value });
  }
  var shell = {
    invoke: function (command, args) {
      if (isBytes(args)) return post({ kind: "invoke", command: String(command), bytes: true });
      return post({ kind: "invoke", command: String(command), args: args === undefined ? {} : args });
    },
    listen: function (event, handler, options) {
      var id = next++;
      var target = options && options.target ? String(options.target) : null;
      listeners.set(id, { event: String(event), handler: handler, target: target });
      return Promise.resolve(function () { listeners.delete(id); });
    },
    // The page's request, sent on by the launcher within the page's scope:
    // a standard Response with its body streamed, or a TypeError with the
    // launcher's text; the request's signal aborts it (AbortError).
    fetch: function (input, init) {
      var request;
      try { request = new NativeRequest(input, init); } catch (error) { return Promise.reject(error); }
      var headers = [];
      request.headers.forEach(function (value, name) { headers.push([name, value]); });
      var method = request.method;
      var body = method === "GET" || method === "HEAD" ? Promise.resolve(null) : request.arrayBuffer();
      return body.then(function (bytes) {
        var meta = JSON.stringify({ secret: secret, url: request.url, method: method, headers: headers });
        return nativeFetch(fetchEndpoint, {
          method: "POST", headers: { "X-Orvalinde-Fetch": encodeURIComponent(meta) }, body: bytes,
          signal: request.signal, cache: "no-store", credentials: "omit"
        });
      }).then(function (response) {
        var failure = response.headers.get("X-Orvalinde-Fetch-Error");
        if (failure !== null) throw new TypeError(decodeURIComponent(failure));
        var answer = new NativeResponse(noBody.indexOf(response.status) >= 0 ? null : response.body, {
          status: response.status, statusText: response.statusText, headers: response.headers
        });
        Object.defineProperty(answer, "url", { value: request.url });
        return answer;
      });
    },
    startDragging: function () { return windowOp("startDragging"); },
    label: label,
    window: {
      currentMonitor: function () { return windowOp("currentMonitor"); },
      setSize: function (size) { return windowOp("setSize", size); },
      center: function () { return windowOp("center"); },
      startDragging: function () { return windowOp("startDragging"); }
    }
  };
  Object.defineProperty(shell, "__emit", {
    value: function (event, payload, target) {
      listeners.forEach(function (entry) {
        if (entry.event !== event) return;
        if (target !== null && entry.target !== null && entry.target !== target) return;
        try { entry.handler(payload); } catch (error) { console.error(error); }
      });
    }
  });
  Object.freeze(shell.window);
  Object.freeze(shell);
  Object.defineProperty(window, "__orvalindeShell", { value: shell, writable: false, configurable: false });
})();
)JS";

// Has to be injected after the bridge, because it reads window.__orvalindeShell as soon as it
// runs. Each on... function registers its callback with the target "splash", so __emit skips
// events aimed at another window but still delivers those without a target. The function that
// would remove a listener is not handed to the page. ready, retry and quit are ordinary commands
// with empty arguments, and pass through the dispatcher like those of other pages.
constexpr std::string_view kSplash = R"JS((function () {
  "use strict";
  var shell = window.__orvalindeShell;
  function on(event) {
    return function (callback) {
      shell.listen(event, function (payload) { callback(payload); }, { target: "splash" })
        .catch(function (error) { console.error("[splash] failed to listen:", error); });
    };
  }
  var api = Object.freeze({
    onState: on("splash:state"),
    onVersion: on("splash:version"),
    onProgress: on("splash:progress"),
    onError: on("splash:error"),
    ready: function () { return shell.invoke("splash_ready", {}); },
    retry: function () { return shell.invoke("splash_retry", {}); },
    quit: function () { return shell.invoke("splash_quit", {}); }
  });
  Object.defineProperty(window, "splashAPI", { value: api, writable: false, configurable: false });
})();
)JS";

// Replaces each occurrence. The search goes on behind the inserted text, so a replacement that
// contains `from` does not loop: "a" to "aa" in "a-a" gives "aa-a", then "aa-aa", and ends. `from`
// must not be empty.
void replace(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// Dumping a value as JSON gives a quoted and escaped literal that JavaScript can read as it
// stands. The channel name goes in bare, since it follows a dot in the template, and so must be a
// valid identifier. Each step also searches the values put in before it, so a label must not
// contain the name of a later placeholder.
std::string bridge_script(std::string_view label, std::string_view secret) {
  std::string out(kBridge);
  replace(out, "__SECRET__", nlohmann::json(std::string(secret)).dump());
  replace(out, "__LABEL__", nlohmann::json(std::string(label)).dump());
  replace(out, "__CHANNEL__", kMessageChannel);
  replace(out, "__ORIGIN__", nlohmann::json(std::string(kPageOrigin)).dump());
  return out;
}

std::string splash_script() { return std::string(kSplash); }

}  // namespace launcher::shell::gtk
