"""A page driver for orvalinde_launcher_test_pages (standard library only).

The variant's pages, given ORV_PAGE_DRIVER=http://127.0.0.1:<port>, post
/hello {window}, every event they receive to /event {window, event, payload},
and run each step {id, call, args} (or {id, call, bytes: true}) that
GET /next?window=<label> hands them, answering with /result {id, ok, value or
error}. PageDriver serves that on 127.0.0.1 with a free port, keeps what the
pages said, and lets a test queue steps and wait for their results.
"""
import http.server
import json
import queue
import threading
import time
import urllib.parse


class PageDriver:
    def __init__(self):
        self._lock = threading.Condition()
        self._steps = {}
        self._results = {}
        self.hellos = []
        self.events = []
        self._next_id = 1
        driver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _answer(self, status, body=b""):
                try:
                    self.send_response(status)
                    self.send_header("Access-Control-Allow-Origin", "*")
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                except OSError:
                    pass  # the page went away (its window closed)

            def do_GET(self):
                url = urllib.parse.urlparse(self.path)
                if url.path == "/frame":
                    return self._frame()
                if url.path != "/next":
                    return self._answer(404)
                label = urllib.parse.parse_qs(url.query).get("window", [""])[0]
                try:
                    step = driver._queue(label).get(timeout=1.0)
                except queue.Empty:
                    return self._answer(204)
                self._answer(200, json.dumps(step).encode())

            def _frame(self):
                # A page of another origin that tries the launcher's channel
                # directly and reports what it got as the event "frame:answer".
                body = (
                    "<!doctype html><script>"
                    "function report(p){fetch('/event',{method:'POST',headers:{'Content-Type':'text/plain'},"
                    "body:JSON.stringify({window:'frame',event:'frame:answer',payload:p})});}"
                    "try{window.webkit.messageHandlers.orvalinde.postMessage(JSON.stringify({kind:'invoke',"
                    "command:'get_version',args:{}})).then(function(r){report(String(r));},"
                    "function(e){report('rejected: '+e);});}catch(e){report('unavailable: '+e);}"
                    "</script>"
                ).encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = json.loads(self.rfile.read(length) or b"null")
                with driver._lock:
                    if self.path == "/hello":
                        driver.hellos.append(body["window"])
                    elif self.path == "/event":
                        driver.events.append(body)
                    elif self.path == "/result":
                        driver._results[body["id"]] = body
                    driver._lock.notify_all()
                self._answer(204)

        class Server(http.server.ThreadingHTTPServer):
            # Pages post in bursts (every event, every poll): a deep backlog
            # keeps a busy machine from refusing any of them.
            request_queue_size = 128

        self._server = Server(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def close(self):
        self._server.shutdown()
        self._server.server_close()

    def _queue(self, label):
        with self._lock:
            return self._steps.setdefault(label, queue.Queue())

    def wait_for(self, predicate, timeout=20.0):
        """Waits until predicate() (called under the lock) is true."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._lock.wait(left)
            return True

    def wait_hello(self, label, timeout=20.0):
        return self.wait_for(lambda: label in self.hellos, timeout)

    def call(self, label, command, args=None, bytes_payload=False, timeout=20.0):
        """Runs one step in the window's page; its {ok, value|error} result."""
        with self._lock:
            step_id = self._next_id
            self._next_id += 1
        step = {"id": step_id, "call": command}
        if bytes_payload:
            step["bytes"] = True
        else:
            step["args"] = {} if args is None else args
        self._queue(label).put(step)
        if not self.wait_for(lambda: step_id in self._results, timeout):
            raise TimeoutError("no result for %s in %s" % (command, label))
        with self._lock:
            return self._results.pop(step_id)

    def send(self, label, command, args=None):
        """Queues one step without waiting for its result (the page may go away)."""
        with self._lock:
            step_id = self._next_id
            self._next_id += 1
        self._queue(label).put({"id": step_id, "call": command, "args": {} if args is None else args})

    def events_of(self, event):
        with self._lock:
            return [e["payload"] for e in self.events if e["event"] == event]
