// The splash window only shows what the launcher tells it through
// window.splashAPI; it keeps no state of its own.
(function () {
  "use strict";
  var api = window.splashAPI;
  var statusLine = document.getElementById("status");
  var spinner = document.getElementById("spinner");
  var progress = document.getElementById("progress-container");
  var bar = document.getElementById("progress-bar");
  var actions = document.getElementById("error-actions");
  var version = document.getElementById("version");

  // A left press directly on a marked element moves the window; presses on
  // its unmarked children (the spinner's ring, the buttons) do not.
  document.addEventListener("mousedown", function (event) {
    var target = event.target;
    if (event.button !== 0 || !target || !target.hasAttribute || !target.hasAttribute("data-drag-region")) return;
    var shell = window.__orvalindeShell;
    if (shell && typeof shell.startDragging === "function") {
      Promise.resolve(shell.startDragging()).catch(function () {});
    }
  });

  function show(element, shown) {
    element.classList.toggle("hidden", !shown);
  }

  api.onState(function (text) {
    statusLine.textContent = text;
    if (String(text).indexOf("Downloading") === 0) {
      show(spinner, false);
      progress.classList.add("visible");
      actions.classList.remove("visible");
    } else {
      progress.classList.remove("visible");
    }
    if (text === "Checking for updates...") {
      show(spinner, true);
      actions.classList.remove("visible");
    }
  });
  api.onVersion(function (value) {
    version.textContent = "v" + value;
  });
  api.onProgress(function (value) {
    bar.style.width = value + "%";
  });
  api.onError(function () {
    show(spinner, false);
    actions.classList.add("visible");
  });

  document.getElementById("btn-retry").addEventListener("click", function () {
    show(spinner, true);
    actions.classList.remove("visible");
    api.retry();
  });
  document.getElementById("btn-quit").addEventListener("click", function () {
    api.quit();
  });

  api.ready();
})();
