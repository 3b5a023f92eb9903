#!/usr/bin/python3
"""A content endpoint that misbehaves on purpose, for the download tests.

Serves the files of ROOT/bundles (and, for paths below manifests/ or bundles/,
those of ROOT/manifests and ROOT/bundles, as release_builder lays them out) like a
plain range-capable server, except that the first path element picks a fault:
  /ok/<file>               normal answer: no Range 200 with the whole file, one
                           range 206 with Content-Range, two or more ranges 206
                           multipart/byteranges (one part per range, in order)
  /status/<code>/<file>    that status with a short body
  /slow-headers/<s>/<file> waits s seconds before the status line
  /silent/<file>           sends the headers, then no body at all
  /reset/<file>            sends half of the body, then resets the connection
  /reset-parts/<n>/<file>  for two or more ranges: announces the whole multipart
                           body, sends its first n complete parts (no closing
                           delimiter), then resets the connection; otherwise
                           like /reset
  /flip/<file>             flips one byte in the middle of the body (of the
                           first part's bytes in a multipart answer, so that
                           the framing stays readable)
  /cut-once/<file>         the first request of this path: the headers and
                           half of the body, then the connection is closed
                           (a partial transfer); later ones: normal answers
  /reset-once/<file>       the same, reset instead of closed
  /silent-once/<s>/<file>  the first request: the headers, then s seconds of
                           silence (a stalled body); later ones: normal
  /status-once/<code>/<file>  the first request: that status; later: normal
  /reset-first/<k>/<file>  the first k requests of this path: half of the
                           body, then a reset; later ones: normal answers
  /no-length/<file>        a normal GET; a HEAD answers without Content-Length
  /gate/<name>/<file>      a normal answer once gate <name> is open (a
                           closed gate holds the request until it opens; the
                           request counts as a hit when it arrives)
  /close/<name>            closes gate <name>; /open/<name> opens it (gates
                           start open; both answer "ok")
  /hits/<path>             how many GET requests <path> has had (text)
  /head-hits/<path>        how many HEAD requests <path> has had (text)
  /hits-below/<prefix>     how many GET requests all paths that start with
                           /<prefix> have had together (text)
A HEAD request answers with the status and headers a GET of the same path
would get (for /ok/, /status/ and /no-length/), and no body.
A Range header that is not "bytes=" with first-last, first- or -suffix specs is
ignored (200, whole file); when no spec lies inside the file the answer is 416.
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
HEAD_HITS = {}
GATES = {}  # name -> Event, set while the gate is open
LOCK = threading.Lock()


def gate(name):
    with LOCK:
        if name not in GATES:
            GATES[name] = threading.Event()
            GATES[name].set()
        return GATES[name]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body_for(self, name):
        # What release_builder writes: ROOT/manifests/<ID>.manifest and
        # ROOT/bundles/<ID>.bundle; any other name is a file of ROOT/bundles.
        folder = "bundles"
        for prefix in ("manifests/", "bundles/"):
            if name.startswith(prefix):
                folder, name = prefix[:-1], name[len(prefix):]
                break
        path = os.path.realpath(os.path.join(ROOT, folder, name))
        if not path.startswith(os.path.realpath(ROOT) + os.sep) or not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def ranges(self, size):
        """The requested (first, last) pairs inside the file, in request order;
        None when the header is absent or not understood."""
        header = self.headers.get("Range", "")
        if not header.startswith("bytes="):
            return None
        result = []
        for spec in header[6:].split(","):
            first, dash, last = spec.strip().partition("-")
            if not dash or not (first or last) or not (first + last).isdigit():
                return None
            if not first:  # suffix: the last n bytes
                first, last = max(size - int(last), 0), size - 1
            elif last and int(first) > int(last):
                return None  # not a valid spec, so the whole header is ignored
            else:
                first, last = int(first), min(int(last), size - 1) if last else size - 1
            if first <= last:
                result.append((first, last))
        return result

    def select(self, data):
        """Status, the parts as (Content-Range or None, bytes), and whether
        they go out as multipart/byteranges."""
        ranges = self.ranges(len(data))
        if ranges is None:
            return 200, [(None, data)], False
        if not ranges:
            return 416, [("bytes */%d" % len(data), b"")], False
        parts = [("bytes %d-%d/%d" % (f, l, len(data)), data[f:l + 1]) for f, l in ranges]
        return 206, parts, len(parts) > 1

    def send_head(self, status, length, content_range, content_type="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(length))
        if content_range:
            self.send_header("Content-Range", content_range)
        self.end_headers()

    def do_HEAD(self):
        parts = self.path.lstrip("/").split("/")
        with LOCK:
            HEAD_HITS[self.path] = HEAD_HITS.get(self.path, 0) + 1
        mode = parts[0]
        if mode == "status":
            self.send_head(int(parts[1]), 5, None)
            return
        if mode == "gate":
            gate(parts[1]).wait()
        if mode in ("reset-first", "gate"):
            parts = parts[1:]
        data = self.body_for("/".join(parts[1:]))
        if data is None:
            self.send_head(404, 0, None)
            return
        if mode == "no-length":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.end_headers()
            self.close_connection = True
            return
        self.send_head(200, len(data), None)

    def do_GET(self):
        parts = self.path.lstrip("/").split("/")
        with LOCK:
            HITS[self.path] = HITS.get(self.path, 0) + 1
            first = HITS[self.path] == 1
            count_so_far = HITS[self.path]
        mode = parts[0]
        if mode == "reset-first":
            # The first k requests of the path break mid-body.
            limit = int(parts[1])
            parts = parts[1:]
            mode = "reset" if count_so_far <= limit else "ok"
        silence = 60
        if mode.endswith("-once"):
            # The fault only on a path's first request; afterwards the path
            # answers normally.
            fault = mode[:-len("-once")]
            argument = None
            if fault in ("silent", "status"):
                argument = parts[1]
                parts = parts[1:]
            mode = fault if first else "ok"
            if mode == "status":
                parts = [mode] + parts
            elif mode == "silent":
                silence = float(argument)
        if mode in ("hits", "head-hits"):
            target = "/" + "/".join(parts[1:])
            with LOCK:
                text = str((HITS if mode == "hits" else HEAD_HITS).get(target, 0)).encode()
            self.send_head(200, len(text), None)
            self.wfile.write(text)
            return
        if mode == "hits-below":
            prefix = "/" + "/".join(parts[1:])
            with LOCK:
                text = str(sum(n for path, n in HITS.items() if path.startswith(prefix))).encode()
            self.send_head(200, len(text), None)
            self.wfile.write(text)
            return
        if mode in ("close", "open"):
            if mode == "close":
                gate(parts[1]).clear()
            else:
                gate(parts[1]).set()
            self.send_head(200, 2, None)
            self.wfile.write(b"ok")
            return
        if mode == "gate":
            gate(parts[1]).wait()
            parts = parts[1:]
        if mode == "status":
            code = int(parts[1])
            self.send_head(code, 5, None)
            self.wfile.write(b"fault")
            return
        if mode == "slow-headers":
            time.sleep(float(parts[1]))
            parts = parts[1:]
        count = 0
        if mode == "reset-parts":
            count = int(parts[1])
            parts = parts[1:]
        data = self.body_for("/".join(parts[1:]))
        if data is None:
            self.send_head(404, 0, None)
            return
        status, parts, multipart = self.select(data)
        if mode == "flip" and parts[0][1]:
            content_range, body = parts[0]
            middle = len(body) // 2
            parts[0] = (content_range, body[:middle] + bytes([body[middle] ^ 0x01]) + body[middle + 1:])
        if multipart:
            boundary = os.urandom(12).hex()
            framed = [b"--%s\r\nContent-Type: application/octet-stream\r\nContent-Range: %s\r\n\r\n%s\r\n"
                      % (boundary.encode(), content_range.encode(), body) for content_range, body in parts]
            closing = b"--%s--\r\n" % boundary.encode()
            body = b"".join(framed) + closing
            self.send_head(status, len(body), None, "multipart/byteranges; boundary=" + boundary)
        else:
            content_range, body = parts[0]
            self.send_head(status, len(body), content_range)
        if mode == "silent":
            self.wfile.flush()
            time.sleep(silence)
            self.close_connection = True
            return
        if mode == "cut":
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        if mode == "reset-parts" and multipart:
            self.reset_after(b"".join(framed[:count]))
            return
        if mode in ("reset", "reset-parts"):
            self.reset_after(body[:len(body) // 2])
            return
        self.wfile.write(body)

    def reset_after(self, sent):
        self.wfile.write(sent)
        self.wfile.flush()
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        # Closing the descriptor itself: the buffered file objects still
        # hold the socket, and only a real close with linger 0 sends RST.
        self.close_connection = True
        os.close(self.connection.fileno())


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that hang up are part of the tests


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
