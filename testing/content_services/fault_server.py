#!/usr/bin/python3
"""A content endpoint that misbehaves on purpose, for the download tests.

Serves the files of ROOT/bundles like a plain range-capable server, except that the
first path element picks a fault:
  /ok/<file>               normal answer (single ranges give 206)
  /status/<code>/<file>    that status with a short body
  /slow-headers/<s>/<file> waits s seconds before the status line
  /silent/<file>           sends the headers, then no body at all
  /reset/<file>            sends half of the body, then resets the connection
  /flip/<file>             flips one byte in the middle of the body
  /hits/<path>             how many requests <path> has had (text)
Prints the bound port on the first line of standard output.
"""
import http.server
import os
import socket
import struct
import sys
import threading
import time

ROOT = sys.argv[1]
# Hung-up clients are expected here; their tracebacks are noise.
sys.stderr = open(os.devnull, "w")
HITS = {}
LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body_for(self, name):
        path = os.path.realpath(os.path.join(ROOT, "bundles", name))
        if not path.startswith(os.path.realpath(ROOT) + os.sep) or not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def select(self, data):
        header = self.headers.get("Range", "")
        if header.startswith("bytes=") and "," not in header:
            first, _, last = header[6:].partition("-")
            first, last = int(first), min(int(last), len(data) - 1)
            return 206, data[first:last + 1], "bytes %d-%d/%d" % (first, last, len(data))
        return 200, data, None

    def send_head(self, status, length, content_range):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(length))
        if content_range:
            self.send_header("Content-Range", content_range)
        self.end_headers()

    def do_GET(self):
        parts = self.path.lstrip("/").split("/")
        with LOCK:
            HITS[self.path] = HITS.get(self.path, 0) + 1
        mode = parts[0]
        if mode == "hits":
            target = "/" + "/".join(parts[1:])
            with LOCK:
                text = str(HITS.get(target, 0)).encode()
            self.send_head(200, len(text), None)
            self.wfile.write(text)
            return
        if mode == "status":
            code = int(parts[1])
            self.send_head(code, 5, None)
            self.wfile.write(b"fault")
            return
        if mode == "slow-headers":
            time.sleep(float(parts[1]))
            parts = parts[1:]
        data = self.body_for("/".join(parts[1:]))
        if data is None:
            self.send_head(404, 0, None)
            return
        status, body, content_range = self.select(data)
        if mode == "flip" and body:
            middle = len(body) // 2
            body = body[:middle] + bytes([body[middle] ^ 0x01]) + body[middle + 1:]
        self.send_head(status, len(body), content_range)
        if mode == "silent":
            self.wfile.flush()
            time.sleep(60)
            return
        if mode == "reset":
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            # Closing the descriptor itself: the buffered file objects still
            # hold the socket, and only a real close with linger 0 sends RST.
            self.close_connection = True
            os.close(self.connection.fileno())
            return
        self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that hang up are part of the tests


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
