#!/usr/bin/python3
"""A local stand-in for the product registry, for tests.

Listens on 127.0.0.1 with a port the system picks and writes the port to the
file named by its only argument. Answers come from a script set by the test:

  POST /_script   body: JSON list of {"status": n, "body": text, "gzip": bool}
                  answers for the next requests, in order; when the list is
                  used up every request gets 200 with the body "{}".
  GET  /_requests JSON list of the requests seen: method, path and headers
                  (names lower-cased).
"""
import gzip
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
script = []
seen = []


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _body(self):
        n = int(self.headers.get("content-length") or 0)
        return self.rfile.read(n) if n else b""

    def _send(self, status, body, encoded=False):
        self.send_response(status)
        self.send_header("content-type", "application/json")
        if encoded:
            self.send_header("content-encoding", "gzip")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _answer(self):
        body = self._body()
        if self.path == "/_script" and self.command == "POST":
            with lock:
                script[:] = json.loads(body)
                seen.clear()
            return self._send(200, b"{}")
        if self.path == "/_requests":
            with lock:
                return self._send(200, json.dumps(seen).encode())
        with lock:
            seen.append({"method": self.command, "path": self.path,
                         "headers": {k.lower(): v for k, v in self.headers.items()}})
            step = script.pop(0) if script else {"status": 200, "body": "{}"}
        data = step.get("body", "").encode()
        if step.get("gzip"):
            data = gzip.compress(data)
        self._send(step.get("status", 200), data, bool(step.get("gzip")))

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
