#!/usr/bin/python3
"""A local stand-in for the product registry, for tests.

Listens on 127.0.0.1 with a port the system picks and writes the port to the
file named by its only argument. Two ways to answer:

  POST /_script     body: JSON list of {"status": n, "body": text, "gzip": bool}
                    answers for the next requests, in order. While a script
                    lasts it answers every request; then the catalogue does.
  POST /_catalogue  body: JSON object
                      {"products": [{"id": uuid text,
                                     "summary": obj, "detail": obj,
                                     "manifest_state": obj or list of obj,
                                     "etag": text or list of text,
                                     "resolve": obj or list of obj}],
                       "rejected_tokens": [text],
                       "routes": {"/v1/...": {"status": n, "body": text,
                                              "etag": text, "delay_ms": n}}}
                    GET /v1/products gives the summaries in order;
                    GET /v1/products/<id> the detail;
                    GET /v1/products/<id>/manifest-state the manifest state
                    with its ETag, and 304 with an empty body when
                    If-None-Match equals that tag;
                    POST /v1/products/<id>/resolve the resolve answer.
                    A list is served in turn, its last entry repeating. Every
                    catalogue request needs "Authorization: Bearer <token>"
                    with a token not in rejected_tokens, else 401. A route
                    entry replaces the status, the body (raw text) or the
                    ETag of that path's answers, or delays them.
  GET  /_requests   JSON list of the requests seen: method, path, headers
                    (names lower-cased) and body (text). Setting a script or
                    a catalogue clears it.
  POST /_hold       body: {"path": "/v1/...", "held": bool}. While a path is
                    held its requests wait (already listed in /_requests)
                    until it is released.
"""
import gzip
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
script = []
seen = []
held = set()  # paths whose requests wait
released = threading.Condition(lock)
catalogue = None
turns = {}  # (product id, what) -> answers served so far


def in_turn(key, value):
    """The next entry of a list (the last one repeating), or the value itself."""
    if not isinstance(value, list):
        return value
    n = turns.get(key, 0)
    turns[key] = n + 1
    return value[min(n, len(value) - 1)] if value else None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in two writes, so a kept-alive client's
    # delayed acknowledgement holds every answer's body for 40 ms. Some tests
    # time their steps by that pace; a benchmark turns it off with
    # REGISTRY_DOUBLE_NO_DELAY=1.
    disable_nagle_algorithm = os.environ.get("REGISTRY_DOUBLE_NO_DELAY") == "1"

    def log_message(self, *args):
        pass

    def _body(self):
        n = int(self.headers.get("content-length") or 0)
        return self.rfile.read(n) if n else b""

    def _send(self, status, body, encoded=False, etag=None):
        self.send_response(status)
        self.send_header("content-type", "application/json")
        if encoded:
            self.send_header("content-encoding", "gzip")
        if etag is not None:
            self.send_header("etag", etag)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _catalogue_answer(self, path):
        """(status, body bytes, etag or None) from the catalogue."""
        auth = self.headers.get("authorization")
        if auth is None or not auth.startswith("Bearer ") or len(auth) == 7:
            return 401, b'{"error":"unauthorized"}', None
        if auth[7:] in catalogue.get("rejected_tokens", []):
            return 401, b'{"error":"token rejected"}', None
        products = catalogue.get("products", [])
        parts = path.split("?")[0].strip("/").split("/")
        if parts[:2] != ["v1", "products"]:
            return 404, b'{"error":"not found"}', None
        if len(parts) == 2 and self.command == "GET":
            return 200, json.dumps([p.get("summary") for p in products]).encode(), None
        product = next((p for p in products if len(parts) > 2 and p.get("id") == parts[2]), None)
        if product is None:
            return 404, b'{"error":"unknown product"}', None
        if len(parts) == 3 and self.command == "GET":
            return 200, json.dumps(product.get("detail")).encode(), None
        if len(parts) == 4 and parts[3] == "manifest-state" and self.command == "GET":
            state = in_turn((parts[2], "state"), product.get("manifest_state"))
            etag = in_turn((parts[2], "etag"), product.get("etag"))
            if etag is not None and self.headers.get("if-none-match") == etag:
                return 304, b"", etag
            return 200, json.dumps(state).encode(), etag
        if len(parts) == 4 and parts[3] == "resolve" and self.command == "POST":
            return 200, json.dumps(in_turn((parts[2], "resolve"), product.get("resolve"))).encode(), None
        return 404, b'{"error":"not found"}', None

    def _answer(self):
        global catalogue
        body = self._body()
        if self.path == "/_script" and self.command == "POST":
            with lock:
                script[:] = json.loads(body)
                seen.clear()
            return self._send(200, b"{}")
        if self.path == "/_catalogue" and self.command == "POST":
            with lock:
                catalogue = json.loads(body)
                turns.clear()
                seen.clear()
            return self._send(200, b"{}")
        if self.path == "/_hold" and self.command == "POST":
            order = json.loads(body)
            with lock:
                if order["held"]:
                    held.add(order["path"])
                else:
                    held.discard(order["path"])
                    released.notify_all()
            return self._send(200, b"{}")
        if self.path == "/_requests":
            with lock:
                return self._send(200, json.dumps(seen).encode())
        with lock:
            seen.append({"method": self.command, "path": self.path,
                         "headers": {k.lower(): v for k, v in self.headers.items()},
                         "body": body.decode("utf-8", "replace")})
            released.wait_for(lambda: self.path.split("?")[0] not in held)
            step = script.pop(0) if script else None
            if step is None and catalogue is not None:
                status, data, etag = self._catalogue_answer(self.path)
                route = catalogue.get("routes", {}).get(self.path.split("?")[0], {})
            else:
                step = step or {"status": 200, "body": "{}"}
                status, data, etag, route = step.get("status", 200), step.get("body", "").encode(), None, {}
        if route.get("delay_ms"):
            time.sleep(route["delay_ms"] / 1000.0)
        status = route.get("status", status)
        if "body" in route:
            data = route["body"].encode()
        if "etag" in route:
            etag = route["etag"]
        if status in (204, 304) or status < 200:
            data = b""  # these answers carry no body on the wire
        encoded = bool(step and step.get("gzip"))
        if encoded:
            data = gzip.compress(data)
        self._send(status, data, encoded, etag)

    do_GET = _answer
    do_POST = _answer
    do_PUT = _answer


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    import os
    os.replace(sys.argv[1] + ".tmp", sys.argv[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
