#!/usr/bin/env python3
"""Answers every GET with a fixed status after a delay, for the health probe's tests.

    health_double.py STATUS DELAY_SECONDS

Prints its port on the first line of standard output, then one line per
request with the path and the Authorization header.
"""
import http.server
import sys
import time

STATUS = int(sys.argv[1])
DELAY = float(sys.argv[2])


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        print(self.path, self.headers.get("Authorization", ""), flush=True)
        time.sleep(DELAY)
        try:
            self.send_response(STATUS)
            self.send_header("Content-Length", "0")
            self.end_headers()
        except OSError:
            pass

    def log_message(self, *_):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
try:
    server.serve_forever()
except KeyboardInterrupt:
    pass
