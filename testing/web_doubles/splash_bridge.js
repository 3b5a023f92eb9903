// Stand-in for the launcher's splash bridge, run in the page before its own
// scripts (Playwright's addInitScript). It defines window.splashAPI as the
// launcher's bridge script does: a non-writable, non-configurable property
// whose listeners hear events aimed at the target "splash". Tests push events
// with window.__splashDouble.emit(name, payload) and read what the page did
// from window.__splashDouble.calls. The shell's object
// window.__orvalindeShell records startDragging() the same way.
//
// Options come from window.__splashDoubleOptions when a test sets it first:
// { failListen: ["splash:version", ...] } makes those registrations fail;
// { pendingListen: true } leaves every registration pending.
(() => {
  const options = window.__splashDoubleOptions || {};
  const calls = [];
  const listeners = new Map();
  const record = (name, args) => calls.push({ name, args, at: calls.length });

  const listen = (event) => (callback) => {
    record("listen", [event]);
    if ((options.failListen || []).includes(event)) {
      return Promise.reject(new Error(`event.listen not allowed for ${event}`)).catch((error) => {
        console.error("[splash] failed to listen:", error);
      });
    }
    if (!listeners.has(event)) listeners.set(event, []);
    listeners.get(event).push({ target: "splash", callback });
    // pendingListen: registrations that never complete (the page must not wait).
    if (options.pendingListen) return new Promise(() => {});
    return Promise.resolve(() => {});
  };
  const command = (name) => () => {
    record("invoke", [name, {}]);
    return Promise.resolve(null);
  };

  const api = Object.freeze({
    onState: listen("splash:state"),
    onVersion: listen("splash:version"),
    onProgress: listen("splash:progress"),
    onError: listen("splash:error"),
    ready: command("splash_ready"),
    retry: command("splash_retry"),
    quit: command("splash_quit"),
  });
  Object.defineProperty(window, "splashAPI", { value: api, writable: false, configurable: false, enumerable: false });

  Object.defineProperty(window, "__orvalindeShell", {
    value: Object.freeze({
      startDragging: () => {
        record("startDragging", []);
        return Promise.resolve();
      },
    }),
    writable: false,
    configurable: false,
  });

  window.__splashDouble = {
    calls,
    // Delivers an event to the splash target's listeners with its payload only.
    emit(event, payload) {
      for (const { target, callback } of listeners.get(event) || []) {
        if (target === "splash") callback(payload);
      }
    },
    listenerCount(event) {
      return (listeners.get(event) || []).length;
    },
  };
})();
