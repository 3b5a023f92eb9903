#!/usr/bin/env python3
"""The pages' HTTP bridge against curl on one local server: p50 and p99 of a
1 KiB GET (the whole body read) and the throughput of a 10 MiB GET, each run
from the main page of one launcher (with the built agent) and by curl in the
same run. Not a test: it prints the figures and their ratios.

    xvfb-run -a -s "-screen 0 1920x1080x24" python3 bench/launcher_http_bridge/launcher_http_bridge.py BIN_DIR SOURCE_DIR
"""
import http.server
import os
import statistics
import subprocess
import sys
import threading

BIN_DIR, SOURCE_DIR = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
sys.argv = [sys.argv[0], BIN_DIR, SOURCE_DIR]
sys.path.insert(0, os.path.join(SOURCE_DIR, "launcher", "app", "tests"))
import launcher_windows_e2e as e2e  # noqa: E402

SMALL_RUNS = 300
BULK_RUNS = 5
SMALL = b"k" * 1024
BULK = bytes(range(256)) * (10 * 4096)


class Server:
    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                body = SMALL if self.path == "/small" else BULK
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def curl_times(urls):
    # One process, one connection reused; every body to /dev/null.
    argv = ["curl", "-s", "-w", "%{time_total}\\n"]
    for url in urls:
        argv += ["-o", "/dev/null", url]
    out = subprocess.run(argv, capture_output=True, text=True, check=True).stdout
    return [float(line) * 1000 for line in out.split()]


def main():
    server = Server()
    e2e.setUpModule()
    launcher = e2e.Launcher(agent=os.path.join(BIN_DIR, "duskline")).start()
    try:
        driver = launcher.driver
        if not driver.wait_hello("main", timeout=60):
            raise SystemExit("the main page did not come up")

        def bridge(path, count):
            result = driver.call("main", "fetchRepeat", {"url": server.url + path, "count": count}, timeout=600)
            if not result["ok"]:
                raise SystemExit("bridge fetch failed: %s" % result["error"])
            return result["value"]

        bridge("/small", 20)  # warm both paths
        curl_times([server.url + "/small"] * 20)
        small_bridge = bridge("/small", SMALL_RUNS)
        small_curl = curl_times([server.url + "/small"] * SMALL_RUNS)
        bulk_bridge = bridge("/bulk", BULK_RUNS)
        bulk_curl = curl_times([server.url + "/bulk"] * BULK_RUNS)
    finally:
        launcher.close()
        e2e.tearDownModule()
        server.httpd.shutdown()

    mib = len(BULK) / (1 << 20)
    bridge_rate = mib / (statistics.median(bulk_bridge) / 1000)
    curl_rate = mib / (statistics.median(bulk_curl) / 1000)
    print("pages' HTTP bridge against curl, one local server")
    print("  1 KiB GET, %d runs: bridge p50 %.2f ms, p99 %.2f ms; curl p50 %.2f ms, p99 %.2f ms" % (
        SMALL_RUNS, percentile(small_bridge, 50), percentile(small_bridge, 99), percentile(small_curl, 50),
        percentile(small_curl, 99)))
    print("  10 MiB GET, median of %d: bridge %.0f MiB/s, curl %.0f MiB/s, bridge / curl %.2f" % (
        BULK_RUNS, bridge_rate, curl_rate, bridge_rate / curl_rate))


if __name__ == "__main__":
    main()
