#!/usr/bin/python3
"""Local stand-in for the maker's sign-in service (tests only).

    signin_double.py [--port N] --work DIR [--cert PEM --key PEM]

Serves on 127.0.0.1:N (HTTPS with a certificate, else plain HTTP):
  GET  /api/v3/oauth/authorize  302 to redirect_uri with code and state
  POST /api/v3/oauth/token      the code exchange (client_id, code,
                                redirect_uri and base64url(SHA-256(verifier))
                                checked against the authorize request's
                                challenge; 400 invalid_grant otherwise) and
                                the refresh, answered by the refresh token:
                                "r-400", "r-401", "r-403", "r-500" with that
                                status, "r-late" 200 after `late_seconds`,
                                anything else 200 with fresh tokens
  POST /api/v3/auth/revoke      by the Bearer token: "empty" 200 without a
                                body, "fail" 500, else 200 with JSON
DIR/control.json, read on each request, scripts the answers:
  {"authorize": "ok" | "error" | "wrong_state" | "no_code",
   "token": "ok" | "status400" | "empty" | "null" | "array",
   "late_seconds": 3,        (the "r-late" refresh's wait)
   "authorize_delay": 0}     (seconds before the authorize answer)
Every request is appended to DIR/requests.jsonl as one JSON line {"method",
"path", "query", "form" (lists of [name, value]), "authorization"}.

As a module, SigninDouble(work_dir, tls=False) runs it for Python tests.
"""
import argparse
import base64
import hashlib
import http.server
import json
import os
import secrets
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

PREFIX = "/api/v3"


def b64url(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def serve(port, work, cert=None, key=None):
    lock = threading.Lock()
    codes = {}  # code -> what the authorize request asked

    def control():
        try:
            with open(os.path.join(work, "control.json"), encoding="utf-8") as inp:
                return json.load(inp)
        except (OSError, ValueError):
            return {}

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def record(self, form):
            path, _, query = self.path.partition("?")
            entry = {"method": self.command, "path": path,
                     "query": urllib.parse.parse_qsl(query, keep_blank_values=True),
                     "form": form, "authorization": self.headers.get("Authorization"),
                     "content_type": self.headers.get("Content-Type")}
            with lock:
                with open(os.path.join(work, "requests.jsonl"), "a", encoding="utf-8") as out:
                    out.write(json.dumps(entry) + "\n")
            return path, dict(entry["query"])

        def reply(self, status, body=b"", content_type="application/json", headers=()):
            self.send_response(status)
            if body:
                self.send_header("Content-Type", content_type)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def reply_json(self, status, value):
            self.reply(status, json.dumps(value).encode())

        def do_GET(self):
            path, query = self.record(None)
            if path != PREFIX + "/oauth/authorize":
                return self.reply(404)
            redirect = query.get("redirect_uri")
            if not redirect:
                return self.reply_json(400, {"error": "invalid_request"})
            settings = control()
            mode = settings.get("authorize", "ok")
            time.sleep(float(settings.get("authorize_delay", 0)))
            code = secrets.token_urlsafe(12)
            with lock:
                codes[code] = {k: query.get(k) for k in ("client_id", "redirect_uri", "code_challenge",
                                                         "code_challenge_method")}
            params = {"ok": [("code", code), ("state", query.get("state", ""))],
                      "error": [("error", "access_denied"), ("state", query.get("state", ""))],
                      "wrong_state": [("code", code), ("state", query.get("state", "") + "x")],
                      "no_code": [("state", query.get("state", ""))]}[mode]
            self.reply(302, headers=[("Location", redirect + "?" + urllib.parse.urlencode(params))])

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            raw = self.rfile.read(length).decode("utf-8", "replace") if length else ""
            form = urllib.parse.parse_qsl(raw, keep_blank_values=True)
            path, _ = self.record(form)
            fields = dict(form)
            settings = control()
            if path == PREFIX + "/oauth/token":
                if fields.get("grant_type") == "refresh_token":
                    return self.refresh(fields.get("refresh_token", ""), settings)
                return self.exchange(fields, settings)
            if path == PREFIX + "/auth/revoke":
                token = (self.headers.get("Authorization") or "").partition("Bearer ")[2]
                if token == "empty":
                    return self.reply(200)
                if token == "fail":
                    return self.reply_json(500, {"error": "server_error"})
                return self.reply_json(200, {"success": True, "message": "Token revoked."})
            self.reply(404)

        def exchange(self, fields, settings):
            with lock:
                asked = codes.pop(fields.get("code", ""), None)
            verifier = fields.get("code_verifier", "")
            if (asked is None or asked["client_id"] != fields.get("client_id")
                    or asked["redirect_uri"] != fields.get("redirect_uri")
                    or asked["code_challenge_method"] != "S256"
                    or asked["code_challenge"] != b64url(hashlib.sha256(verifier.encode()).digest())):
                return self.reply_json(400, {"error": "invalid_grant"})
            mode = settings.get("token", "ok")
            if mode == "status400":
                return self.reply_json(400, {"error": "invalid_request"})
            if mode == "empty":
                return self.reply(200)
            if mode == "null":
                return self.reply(200, b"null")
            if mode == "array":
                return self.reply(200, b"[1, 2] \n")
            self.reply_json(200, {"token_type": "Bearer", "access_token": "a-" + secrets.token_urlsafe(8),
                                  "refresh_token": "r-" + secrets.token_urlsafe(8), "expires_in": 3600})

        def refresh(self, token, settings):
            statuses = {"r-400": 400, "r-401": 401, "r-403": 403, "r-500": 500}
            if token in statuses:
                return self.reply_json(statuses[token], {"error": "refused"})
            if token == "r-late":
                time.sleep(float(settings.get("late_seconds", 3)))
            self.reply_json(200, {"token_type": "Bearer", "access_token": "a-fresh", "refresh_token": token,
                                  "expires_in": 3600})

    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    if cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    # With port 0 the system picks one; whoever started the double reads it here.
    print(server.server_address[1], flush=True)
    server.serve_forever()


class SigninDouble:
    """The double in a child process on a free port, for Python tests."""

    def __init__(self, work, cert=None, key=None):
        self.work = work
        os.makedirs(work, exist_ok=True)
        argv = [sys.executable, os.path.abspath(__file__), "--work", work]
        if cert:
            argv += ["--cert", cert, "--key", key]
        self.scheme = "https" if cert else "http"
        self._process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        line = self._process.stdout.readline()
        if not line.strip():
            self.close()
            raise RuntimeError("the sign-in double did not come up")
        self.port = int(line)

    @property
    def api_base(self):
        return "%s://127.0.0.1:%d/api" % (self.scheme, self.port)

    def control(self, **settings):
        with open(os.path.join(self.work, "control.json"), "w", encoding="utf-8") as out:
            json.dump(settings, out)

    def requests(self):
        try:
            with open(os.path.join(self.work, "requests.jsonl"), encoding="utf-8") as inp:
                return [json.loads(line) for line in inp]
        except FileNotFoundError:
            return []

    def close(self):
        if self._process.poll() is None:
            self._process.terminate()
            self._process.wait()
        self._process.stdout.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--work", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    serve(args.port, args.work, args.cert, args.key)


if __name__ == "__main__":
    main()
