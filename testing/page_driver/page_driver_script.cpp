// The test-pages variant's extra page script: with ORV_PAGE_DRIVER set to a
// driver's address, every page of ours says hello, forwards the events it
// receives, and carries out the steps the driver hands it, one at a time,
// answering each with its result. It calls nothing on its own.

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "launcher/app/launcher_app.hpp"

namespace launcher::app {

namespace {

// After hello, loop() asks /next, runs the step, posts its result and only then asks again, so a
// page takes no new step while one is pending. A status other than 200 counts as no step and the
// page asks again at once; a failed fetch or unreadable JSON waits 200 ms first. post() swallows
// its errors, so a lost result is not sent again. Events are chained on one promise instead: each
// gets up to 10 tries with 200 ms between them, and holds back the later ones until it is taken or
// given up.
constexpr const char* kScript = R"JS((function () {
  "use strict";
  var base = __DRIVER__;
  var shell = window.__orvalindeShell;
  if (!shell) return;
  var label = shell.label;
  function post(path, body) {
    return fetch(base + path, { method: "POST", headers: { "Content-Type": "text/plain" }, body: JSON.stringify(body) })
      .catch(function () {});
  }
  // One event after another, so that the driver sees them in the order
  // sent; one the driver did not take is sent again.
  var events = Promise.resolve();
  function postEvent(body, tries) {
    return fetch(base + "/event", { method: "POST", headers: { "Content-Type": "text/plain" }, body: JSON.stringify(body) })
      .then(function (response) { if (!response.ok) throw new Error("status " + response.status); })
      .catch(function () {
        if (tries <= 1) return;
        return new Promise(function (resolve) { setTimeout(resolve, 200); }).then(function () { return postEvent(body, tries - 1); });
      });
  }
  ["splash:state", "splash:version", "splash:progress", "splash:error", "services:status", "auth:status",
   "paypal:checkout"].forEach(function (event) {
    shell.listen(event, function (payload) {
      events = events.then(function () { return postEvent({ window: label, event: event, payload: payload }, 10); });
    });
  });
  function hex(buffer) {
    return Array.prototype.map.call(new Uint8Array(buffer), function (b) { return ("0" + b.toString(16)).slice(-2); }).join("");
  }
  // A fetch through the shell's bridge: {url, method, headers, body, read:
  // "text" | "digest", abortAfter: bytes, abortBefore: true}; the response's
  // status, texts, headers and body (or its length and SHA-256), or the
  // error's name and message.
  function bridgeFetch(a) {
    var controller = new AbortController();
    var init = { method: a.method || "GET", headers: a.headers || {}, signal: controller.signal };
    if (a.body !== undefined) init.body = a.body;
    var pending = shell.fetch(a.url, init);
    if (a.abortBefore) controller.abort();
    return pending.then(function (response) {
      var result = { status: response.status, statusText: response.statusText, url: response.url, headers: {} };
      response.headers.forEach(function (value, name) { result.headers[name] = value; });
      if (a.abortAfter !== undefined) {
        var reader = response.body.getReader();
        var got = 0;
        var pump = function () {
          return reader.read().then(function (chunk) {
            if (chunk.done) { result.bytes = got; return result; }
            got += chunk.value.length;
            if (got < a.abortAfter) return pump();
            controller.abort();
            return reader.read().then(function () { result.bytes = got; result.aborted = "no"; return result; },
                                      function (error) { result.bytes = got; result.aborted = error.name; return result; });
          });
        };
        return pump();
      }
      if (a.read === "digest") {
        return response.arrayBuffer().then(function (bytes) {
          result.bytes = bytes.byteLength;
          return crypto.subtle.digest("SHA-256", bytes).then(function (d) { result.sha256 = hex(d); return result; });
        });
      }
      return response.text().then(function (text) { result.body = text; return result; });
    }).catch(function (error) { throw error.name + ": " + error.message; });
  }
  // {url, count}: each bridged GET's milliseconds, its whole body read.
  function fetchRepeat(a) {
    var times = [];
    function one() {
      if (times.length >= a.count) return Promise.resolve(times);
      var start = performance.now();
      return shell.fetch(a.url)
        .then(function (response) { return response.arrayBuffer(); })
        .then(function () { times.push(performance.now() - start); return one(); });
    }
    return one().catch(function (error) { throw error.name + ": " + error.message; });
  }
  function run(step) {
    if (step.call === "fetch") return bridgeFetch(step.args);
    if (step.call === "fetchRepeat") return fetchRepeat(step.args);
    if (step.call === "window.setSize") return shell.window.setSize(step.args);
    if (step.call === "window.center") return shell.window.center();
    if (step.call === "window.currentMonitor") return shell.window.currentMonitor();
    if (step.call === "window.open") { window.open(step.args.url, "_blank"); return Promise.resolve(null); }
    if (step.call === "websocket") {
      return new Promise(function (resolve, reject) {
        var socket = new WebSocket(step.args.url);
        socket.onopen = function () { socket.close(); resolve("open"); };
        socket.onerror = function () { reject("websocket failed"); };
      });
    }
    if (step.call === "frame.invoke") {
      // A frame of another origin tries the channel directly.
      return new Promise(function (resolve) {
        var frame = document.createElement("iframe");
        frame.src = step.args.url;
        frame.onload = function () { resolve(null); };
        document.body.appendChild(frame);
      });
    }
    return shell.invoke(step.call, step.bytes ? new Uint8Array([1, 2, 3]).buffer : step.args);
  }
  function loop() {
    fetch(base + "/next?window=" + encodeURIComponent(label))
      .then(function (response) { return response.status === 200 ? response.json() : null; })
      .then(function (step) {
        if (!step) return;
        return Promise.resolve()
          .then(function () { return run(step); })
          .then(function (value) { return post("/result", { id: step.id, ok: true, value: value === undefined ? null : value }); },
                function (error) { return post("/result", { id: step.id, ok: false, error: typeof error === "string" ? error : String(error) }); });
      })
      .then(loop, function () { setTimeout(loop, 200); });
  }
  function hello() {
    post("/hello", { window: label }).then(loop);
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", hello); else hello();
})();
)JS";

}  // namespace

// Returns nullopt when no driver is set. The environment is read on each call, so a changed value
// shows only in scripts built afterwards; a page already loaded keeps the address written into its
// script. The script leaves at once where window.__orvalindeShell is missing and reads the label
// once at its start, so it has to run after the shell object is set up. It may run before the DOM
// is ready, because hello() then waits for DOMContentLoaded.
std::optional<std::string> extra_page_script() {
  const char* driver = std::getenv("ORV_PAGE_DRIVER");
  // The null test must come first, since the second test reads through the pointer. An empty value
  // counts as unset; otherwise the script's requests would become bare paths on the page's own
  // origin.
  if (driver == nullptr || *driver == '\0') return std::nullopt;
  // Works on a copy: kScript keeps its placeholder, so every call can fill in the current address.
  std::string script(kScript);
  // 10 is the length of __DRIVER__ (2 + 6 + 2 characters), so the two change together. The
  // placeholder stands without quotes in the script because dump() adds them and escapes what
  // would end the literal: a"b becomes "a\"b". Only the first occurrence is replaced, and the
  // script has just one; without it find() would give npos and replace() would throw
  // std::out_of_range. dump() throws as well when the value is not valid UTF-8.
  script.replace(script.find("__DRIVER__"), 10, nlohmann::json(std::string(driver)).dump());
  return script;
}

}  // namespace launcher::app
