#!/usr/bin/python3
"""Local stand-in for the launcher update host (tests only).

    update_host.py [--port N] --cert PEM --key PEM --root DIR --record FILE

Serves the files of DIR over HTTPS on 127.0.0.1:N (by default a port the
system picks; the bound port is printed on the first line of standard
output) as GET /<mode>/<name>:
  plain     the file, with Content-Length
  nolength  the file without Content-Length (the end of the body is the end
            of the connection)
  tampered  the file with its middle byte flipped
  missing   404
  error     500
  invalid   200 with a body that is not JSON
Every request is appended to FILE as one JSON line {"path": ...}.
"""
import argparse
import http.server
import json
import os
import ssl
import threading


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--record", required=True)
    args = parser.parse_args()
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def reply(self, status, body, length=True):
            self.send_response(status)
            self.send_header("Content-Type", "application/octet-stream")
            if length:
                self.send_header("Content-Length", str(len(body)))
            else:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            with lock:
                with open(args.record, "a", encoding="utf-8") as f:
                    f.write(json.dumps({"path": self.path}) + "\n")
            parts = self.path.lstrip("/").split("/", 1)
            mode, name = (parts + [""])[:2]
            if mode == "missing":
                return self.reply(404, b"not found")
            if mode == "error":
                return self.reply(500, b"internal error")
            if mode == "invalid":
                return self.reply(200, b"this is not json {")
            path = os.path.join(args.root, name)
            if "/" in name or not name or not os.path.isfile(path):
                return self.reply(404, b"not found")
            with open(path, "rb") as f:
                body = bytearray(f.read())
            if mode == "plain":
                return self.reply(200, bytes(body))
            if mode == "nolength":
                return self.reply(200, bytes(body), length=False)
            if mode == "tampered" and body:
                body[len(body) // 2] ^= 0x01
                return self.reply(200, bytes(body))
            return self.reply(404, b"unknown mode")

        def log_message(self, *unused):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
