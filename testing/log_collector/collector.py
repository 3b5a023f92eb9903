#!/usr/bin/python3
"""Local stand-in for the OTLP/HTTP log collector (tests only).

Listens on 127.0.0.1:<port> (0: one the system picks; the bound port is
printed on the first line of standard output), accepts POST /v1/logs and answers each request
with the next status of --statuses (comma-separated), then --default-status.
Every request is appended to --record as one JSON line:
  {"status", "records", "authorization", "content_type", "user_agent", "body"}
"records" is the number of logRecords when the body is OTLP JSON, else -1.
"""
import argparse
import http.server
import json
import threading


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--record", required=True)
    parser.add_argument("--statuses", default="")
    parser.add_argument("--default-status", type=int, default=200)
    args = parser.parse_args()
    statuses = [int(s) for s in args.statuses.split(",") if s]
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length).decode("utf-8", "replace")
            records = -1
            try:
                doc = json.loads(body)
                records = len(doc["resourceLogs"][0]["scopeLogs"][0]["logRecords"])
            except (ValueError, KeyError, IndexError, TypeError):
                pass
            with lock:
                status = statuses.pop(0) if statuses else args.default_status
                if self.path != "/v1/logs":
                    status = 404
                entry = {
                    "status": status,
                    "records": records,
                    "authorization": self.headers.get("Authorization", ""),
                    "content_type": self.headers.get("Content-Type", ""),
                    "user_agent": self.headers.get("User-Agent", ""),
                    "body": body,
                }
                with open(args.record, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry) + "\n")
            reply = b"{}"
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, *unused):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
