#!/usr/bin/python3
"""A content endpoint that records the requests it receives, for wire-level tests.

Usage: wire_server.py CAPTURE_FILE
Every request is appended to CAPTURE_FILE as it arrives:
  request <peer port> <method> <path>
  header <lower-cased name>: <value>      (one line per header, in order)
  end
and when a body could not be sent to its end:
  aborted <peer port> <path> <bytes sent>
Paths:
  /bytes/<n>         n bytes of a fixed pattern (byte i = i * 7 mod 251);
                     honours one "bytes=first-last" range with 206
  /redirect/<path>   302 to <path>
  /trickle/<n>       like /bytes/<n>, but after the first 64 KiB sends 16 KiB
                     every 50 ms, so a client can stop in the middle
Connections are kept alive (HTTP/1.1). Prints the bound port on the first
line of standard output.
"""
import http.server
import os
import sys
import threading
import time

CAPTURE = sys.argv[1]
sys.stderr = open(os.devnull, "w")
LOCK = threading.Lock()
PATTERN = bytes((i * 7) % 251 for i in range(251 * 4096))


def record(lines):
    with LOCK:
        with open(CAPTURE, "a") as out:
            out.write("".join(line + "\n" for line in lines))


def pattern(start, length):
    out = bytearray()
    pos = start % 251
    while len(out) < length:
        take = min(len(PATTERN) - pos, length - len(out))
        out += PATTERN[pos:pos + take]
        pos = 0
    return bytes(out)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        port = self.client_address[1]
        lines = ["request %d GET %s" % (port, self.path)]
        for name, value in self.headers.items():
            lines.append("header %s: %s" % (name.lower(), value))
        lines.append("end")
        record(lines)
        parts = self.path.split("/")
        if len(parts) >= 3 and parts[1] == "redirect":
            self.send_response(302)
            self.send_header("Location", "/" + "/".join(parts[2:]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if len(parts) == 3 and parts[1] in ("bytes", "trickle"):
            self.send_bytes(int(parts[2]), parts[1] == "trickle", port)
            return
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def send_bytes(self, size, trickle, port):
        first, last = 0, size - 1
        status = 200
        spec = self.headers.get("Range", "")
        if spec.startswith("bytes=") and "," not in spec:
            a, _, b = spec[6:].partition("-")
            if a.isdigit() and b.isdigit() and int(a) <= int(b) < size:
                first, last, status = int(a), int(b), 206
        length = last - first + 1
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(length))
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
        self.end_headers()
        sent = 0
        try:
            while sent < length:
                step = 1 << 20
                if trickle and sent >= 65536:
                    step = 16384
                    time.sleep(0.05)
                elif trickle:
                    step = 65536 - sent
                step = min(step, length - sent)
                self.wfile.write(pattern(first + sent, step))
                self.wfile.flush()
                sent += step
        except OSError:
            record(["aborted %d %s %d" % (port, self.path, sent)])
            self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 256  # many clients may connect at once


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
