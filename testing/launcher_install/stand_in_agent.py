#!/usr/bin/env python3
"""A stand-in for the agent with its launch contract and nothing else.

    duskline --launcher-pid PID --url-file PATH   (token in DUSKLINE_TOKEN)

Binds 127.0.0.1 on a free port, writes {"api_base_url": "http://127.0.0.1:N"}
to the URL file, answers GET /v1/health with 200 when the bearer token is the
launch token (401 otherwise), and ends 250 ms after the process PID has ended
(watched through a pidfd, so a zombie counts as ended). STAND_IN_AGENT_RECORD
names a file that gets this process's command line and environment token
presence as one JSON line. STAND_IN_AGENT_IGNORE_GUARD=1 makes it run on
after the launcher has gone (a stand-in for an agent that hangs).
"""
import http.server
import json
import os
import select
import sys
import threading
import time


def main() -> int:
    args = sys.argv[1:]
    opts = {}
    i = 0
    while i + 1 < len(args):
        opts[args[i]] = args[i + 1]
        i += 2
    token = opts.get("--token") or os.environ.get("DUSKLINE_TOKEN", "")
    if not token or "--launcher-pid" not in opts or "--url-file" not in opts:
        print("stand-in agent: missing --launcher-pid, --url-file or the token", file=sys.stderr)
        return 2
    record = os.environ.get("STAND_IN_AGENT_RECORD")
    if record:
        with open(record, "a", encoding="utf-8") as out:
            out.write(json.dumps({"pid": os.getpid(), "argv": sys.argv, "token_from_env": "DUSKLINE_TOKEN" in os.environ}) + "\n")

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path != "/v1/health":
                self.send_response(404)
            elif self.headers.get("Authorization") != "Bearer " + token:
                self.send_response(401)
            else:
                self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *_):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    port = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    with open(opts["--url-file"], "w", encoding="utf-8") as out:
        out.write(json.dumps({"api_base_url": "http://127.0.0.1:%d" % port}, separators=(",", ":")))

    pidfd = os.pidfd_open(int(opts["--launcher-pid"]))
    poller = select.poll()
    poller.register(pidfd, select.POLLIN)
    ignore = os.environ.get("STAND_IN_AGENT_IGNORE_GUARD") == "1"
    while True:
        if ignore:
            time.sleep(1)
        elif poller.poll(1000):
            time.sleep(0.25)
            return 0


if __name__ == "__main__":
    sys.exit(main())
