#!/usr/bin/env python3
"""The launcher's windows under Xvfb: the built test-pages variant installed
beside a stand-in agent, its pages driven through the page driver.

    launcher_windows_e2e.py BIN_DIR SOURCE_DIR [-k PATTERN]   (run inside testing/virtual_display/virtual_display.py)
"""
import base64
import hashlib
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request
import http.server

BIN_DIR, SOURCE_DIR = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
sys.path.insert(0, os.path.join(SOURCE_DIR, "testing", "page_driver"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "testing", "desktop_handlers"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "testing", "update_host"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "testing", "signin_double"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "testing", "product_journey"))
import desktop_handlers  # noqa: E402
from connect_proxy import ConnectProxy  # noqa: E402
from page_driver import PageDriver  # noqa: E402
from signin_double import SigninDouble  # noqa: E402
from update_fixture import UpdateFixture  # noqa: E402

STAND_IN_AGENT = os.path.join(SOURCE_DIR, "testing", "launcher_install", "stand_in_agent.py")
ELEVATION_DOUBLE = os.path.join(SOURCE_DIR, "testing", "elevation_double", "elevation_double.py")
LSAN_SUPPRESSIONS = os.path.join(SOURCE_DIR, "launcher", "app", "tests", "lsan.supp")


def window_info(title_label):
    """xwininfo's geometry and map state of the window whose class is the label."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    for line in tree.splitlines():
        if '("%s" "Orvalinde Launcher")' % title_label in line:
            wid = line.split()[0]
            info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
            fields = dict(re.findall(r"^\s+([^:]+):\s+(.*)$", info, re.M))
            return {
                "id": wid,
                "width": int(fields["Width"]),
                "height": int(fields["Height"]),
                "x": int(fields["Absolute upper-left X"]),
                "y": int(fields["Absolute upper-left Y"]),
                "viewable": fields["Map State"] == "IsViewable",
            }
    return None


def wait_until(predicate, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    return predicate()


class WebSocketServer:
    """Accepts WebSocket upgrades on 127.0.0.1 and counts the opened ones."""

    def __init__(self):
        self.opened = 0
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.url = "ws://127.0.0.1:%d/socket" % self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            request = conn.recv(4096).decode("latin-1")
            key = re.search(r"Sec-WebSocket-Key:\s*(\S+)", request, re.I)
            if key:
                accept = base64.b64encode(
                    hashlib.sha1((key.group(1) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()
                ).decode()
                conn.sendall(
                    ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: %s\r\n\r\n" % accept).encode()
                )
                self.opened += 1
            time.sleep(0.5)
            conn.close()

    def close(self):
        self.sock.close()


class TunnelledServer:
    """HTTPS for the maker's web API host, reached only through a CONNECT
    proxy double (`proxy_url`, the launcher's https_proxy) whose tunnel
    answer carries a header of its own. /late answers 401 "Unauthorized"
    with its head at once and its JSON body 200 ms later; /drop closes the
    connection without an answer. `ca_file` holds the update host's
    authority and this server's."""

    HOST = "api.orvalinde.example"
    BODY = b'{"message":"Unauthenticated."}'

    def __init__(self, work):
        key, cert, ca_key, ca = (os.path.join(work, name) for name in ("t.key", "t.pem", "tca.key", "tca.pem"))
        ext = os.path.join(work, "t.ext")
        with open(ext, "w") as out:
            out.write("subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n" % self.HOST)
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        for argv in (["openssl", "req", "-x509"] + ec + ["-keyout", ca_key, "-out", ca, "-days", "2", "-subj",
                                                          "/CN=Tunnel CA", "-addext", "basicConstraints=critical,CA:TRUE",
                                                          "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
                     ["openssl", "req"] + ec + ["-keyout", key, "-out", cert + ".csr", "-subj", "/CN=" + self.HOST],
                     ["openssl", "x509", "-req", "-in", cert + ".csr", "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                      "-out", cert, "-days", "2", "-extfile", ext]):
            subprocess.run(argv, check=True, capture_output=True)
        self.ca_file = os.path.join(work, "trusted.pem")
        with open(self.ca_file, "w") as out:
            for path in (UPDATES.ca_file, ca):
                with open(path) as inp:
                    out.write(inp.read())

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                if self.path == "/drop":
                    self.close_connection = True
                    return
                if self.path != "/late":
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(401, "Unauthorized")
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(TunnelledServer.BODY)))
                self.end_headers()
                self.wfile.flush()
                time.sleep(0.2)
                self.wfile.write(TunnelledServer.BODY)

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.url = "https://%s" % self.HOST
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        self.proxy = ConnectProxy({self.HOST + ":443": self.httpd.server_address[1]},
                                  established_headers=[("Proxy-Agent", "tunnel double")])
        self.proxy_url = self.proxy.url

    def close(self):
        self.proxy.close()
        self.httpd.shutdown()
        self.httpd.server_close()


UPDATES = None  # the update host every run checks (never the built-in one)
UPDATES_WORK = None


def setUpModule():
    global UPDATES, UPDATES_WORK
    UPDATES_WORK = tempfile.mkdtemp(prefix="orv-launcher-updates-")
    UPDATES = UpdateFixture(UPDATES_WORK)
    UPDATES.publish("same.json", "1.0.128")
    UPDATES.publish("tampered.json", "1.0.130", mode="tampered")


def tearDownModule():
    UPDATES.close()
    shutil.rmtree(UPDATES_WORK, ignore_errors=True)


class BridgeServer:
    """Plain HTTP on 127.0.0.1 for the pages' HTTP bridge:
    /bulk     10 MiB of fixed bytes with Content-Length
    /slow     64 KiB every 20 ms for up to 30 s; `slow_ended` says how it ended
    /echo     201 "Created" with the request (method, headers, body) as JSON
    /redirect 302 to the address in the query
    `accepted` counts connections."""

    BULK = bytes(range(256)) * (10 * 4096)

    def __init__(self):
        server = self
        self.accepted = 0
        self.slow_ended = None

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def setup(self):
                server.accepted += 1
                super().setup()

            def reply(self, status, body, headers=()):
                self.send_response(status, "Created" if status == 201 else None)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def handle_any(self):
                path, _, query = self.path.partition("?")
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length) if length else b""
                if path == "/bulk":
                    return self.reply(200, BridgeServer.BULK, [("Content-Type", "application/octet-stream")])
                if path == "/echo":
                    echo = {"method": self.command, "headers": {k.lower(): v for k, v in self.headers.items()},
                            "body": body.decode()}
                    return self.reply(201, json.dumps(echo).encode(), [("Content-Type", "application/json"),
                                                                        ("X-Reply", "from the server")])
                if path == "/redirect":
                    return self.reply(302, b"", [("Location", urllib.parse.unquote(query))])
                if path == "/slow":
                    self.send_response(200)
                    self.send_header("Content-Type", "application/octet-stream")
                    self.send_header("Connection", "close")
                    self.end_headers()
                    self.close_connection = True
                    deadline = time.monotonic() + 30
                    try:
                        while time.monotonic() < deadline:
                            self.wfile.write(b"x" * 65536)
                            self.wfile.flush()
                            time.sleep(0.02)
                        server.slow_ended = "complete"
                    except OSError:
                        server.slow_ended = "client_gone"
                    return
                self.reply(404, b"")

            do_GET = do_POST = do_PUT = handle_any

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Launcher:
    """One installed launcher run with its own folders."""

    def __init__(self, args=(), elevation=None, manifest="same.json", channel=None, agent=STAND_IN_AGENT, config=None,
                 web_handler=True):
        self.root = tempfile.mkdtemp(prefix="orv-launcher-windows-")
        self.install = os.path.join(self.root, "Orvalinde Launcher")
        os.makedirs(self.install)
        shutil.copy(os.path.join(BIN_DIR, "orvalinde_launcher_test_pages"),
                    os.path.join(self.install, "orvalinde launcher"))
        os.symlink(agent, os.path.join(self.install, "duskline"))
        config = dict(UPDATES.config(manifest), **(config or {}))
        if elevation:
            config["elevationHelper"] = ELEVATION_DOUBLE
        with open(os.path.join(self.install, "launcher.config.json"), "w") as out:
            json.dump(config, out)
        if channel:
            with open(os.path.join(self.install, "distribution.json"), "w") as out:
                json.dump({"channel": channel}, out)
        run = os.path.join(self.root, "run")
        os.makedirs(run, mode=0o700)
        self.record, handler_env = desktop_handlers.install(self.root, web=web_handler)
        self.driver = PageDriver()
        self.env = dict(os.environ)
        self.env.update(handler_env)
        self.env.update({
            "XDG_RUNTIME_DIR": run,
            "LOCALAPPDATA": os.path.join(self.root, "local"),
            "ProgramData": os.path.join(self.root, "programdata"),
            "TEMP": os.path.join(self.root, "tmp"),
            "ORV_PAGE_DRIVER": self.driver.url,
            "STAND_IN_AGENT_RECORD": os.path.join(self.root, "agent.jsonl"),
            # The real agent reaches no outside service.
            "DUSKLINE_REGISTRY_URL": "http://127.0.0.1:9/registry",
            "DUSKLINE_LOG_COLLECTOR_URL": "http://127.0.0.1:9/logs",
            # Only read by the AddressSanitizer build. Two frames per
            # allocation: a suppression then names the library that made the
            # allocation itself, never one further up the stack (every call
            # of ours runs below the toolkit's main loop).
            "LSAN_OPTIONS": "suppressions=%s:malloc_context_size=2" % LSAN_SUPPRESSIONS,
        })
        if elevation:
            self.env["ELEVATION_DOUBLE_MODE"] = elevation
        os.makedirs(os.path.join(self.root, "tmp"), exist_ok=True)
        self.args = list(args)
        self.proc = None

    def start(self):
        self.proc = self.spawn(self.args)
        return self

    def spawn(self, args):
        # Standard error goes to a file: the web engine may write much, and a
        # full pipe would stop the launcher.
        self.stderr_path = os.path.join(self.root, "stderr-%d.txt" % len(os.listdir(self.root)))
        with open(self.stderr_path, "w") as err:
            return subprocess.Popen([os.path.join(self.install, "orvalinde launcher")] + list(args), env=self.env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)

    def stderr(self):
        with open(self.stderr_path) as inp:
            return inp.read()

    def log_lines(self):
        path = os.path.join(self.root, "local", "ProjectOrvalinde", "Logs", "Orvalinde Launcher.log")
        try:
            with open(path, encoding="utf-8") as inp:
                return [re.sub(r"^\[\d+\] ", "", line.rstrip("\n")) for line in inp]
        except FileNotFoundError:
            return []

    def agent_pids(self):
        try:
            with open(self.env["STAND_IN_AGENT_RECORD"]) as inp:
                return [json.loads(line)["pid"] for line in inp]
        except FileNotFoundError:
            return []

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.driver.close()
        shutil.rmtree(self.root, ignore_errors=True)


def alive(pid):
    try:
        os.kill(pid, 0)
    except OSError:
        return False
    with open("/proc/%d/stat" % pid) as inp:
        return inp.read().split()[2] != "Z"


class LauncherWindows(unittest.TestCase):
    def setUp(self):
        self.launcher = None

    def tearDown(self):
        if self.launcher:
            self.launcher.close()

    def scratch(self, prefix):
        """A folder of the test's own, removed when the test ends."""
        path = tempfile.mkdtemp(prefix=prefix)
        self.addCleanup(shutil.rmtree, path, True)
        return path

    def test_start_hand_over_commands_and_exit(self):
        launcher = self.launcher = Launcher().start()
        driver = launcher.driver
        self.assertTrue(driver.wait_hello("splash"), launcher.log_lines())
        # The splash may not signal the renderer's readiness (asked first: the
        # splash goes at the latest when the renderer watchdog gives up).
        self.assertEqual(driver.call("splash", "signal_ready", {"status": "ready"}),
                         {"id": 1, "ok": False, "error": "renderer_identity_invalid"})
        self.assertEqual(launcher.log_lines()[:2], ["[startup] starting Orvalinde Launcher 1.0.128",
                                                    "[webview2] Runtime version: " + launcher.log_lines()[1].split(": ")[1]])
        splash = wait_until(lambda: (window_info("splash") or {}).get("viewable") and window_info("splash"))
        self.assertEqual((splash["width"], splash["height"]), (300, 400))
        # The version goes to the page once it is ready; a page slower than the
        # 3000 ms wait misses it (the launcher then logs that it went on).
        late = "[startup] Splash did not signal ready within 3000ms; continuing startup."
        self.assertTrue(driver.wait_for(lambda: any(e["event"] == "splash:version" for e in driver.events))
                        or late in launcher.log_lines())
        if late not in launcher.log_lines():
            self.assertEqual(driver.events_of("splash:version"), ["1.0.128"])


        self.assertTrue(driver.wait_hello("main"))
        # The agent started once; a restart reports "down", then "up", to the listening page.
        self.assertTrue(wait_until(lambda: len(launcher.agent_pids()) == 1))
        self.assertTrue(driver.call("main", "get_services_api_url")["value"].startswith("http://127.0.0.1:"))
        self.assertFalse((window_info("main") or {}).get("viewable"))
        self.assertTrue(driver.call("main", "signal_ready", {"status": "ready"})["ok"])
        self.assertTrue(wait_until(lambda: (window_info("main") or {}).get("viewable")))
        self.assertTrue(wait_until(lambda: window_info("splash") is None))

        # Arguments through the real page, as the pages send them.
        cases = [
            ("get_version", {"extra": 1}, {"ok": True, "value": "1.0.128"}),
            ("get_platform", {}, {"ok": True, "value": "linux"}),
            ("open_external", {"targetUrl": None},
             {"ok": False, "error": "invalid args `targetUrl` for command `open_external`: invalid type: unit value, "
                                    "expected a string"}),
            ("pick_path", {"options": {"defaultPath": "/"}},
             {"ok": False, "error": "invalid args `options` for command `pick_path`: missing field `kind`"}),
            ("Get_version", {}, {"ok": False, "error": "Command Get_version not found"}),
            ("get_version ", {}, {"ok": False, "error": "Command get_version  not found"}),
            ("pick_path", {"options": {"kind": "other"}}, {"ok": True, "value": None}),
        ]
        for command, args, expected in cases:
            result = driver.call("main", command, args)
            result.pop("id")
            self.assertEqual(result, expected, command)
        bytes_result = driver.call("main", "open_external", bytes_payload=True)
        self.assertEqual(bytes_result["error"], "invalid args `targetUrl` for command `open_external`: command "
                         "open_external expected a value for key targetUrl but the IPC call used a bytes payload")

        # A frame of another origin reaches the channel but is not answered.
        self.assertTrue(driver.call("main", "frame.invoke", {"url": driver.url + "/frame"})["ok"])
        self.assertTrue(driver.wait_for(lambda: any(e["event"] == "frame:answer" for e in driver.events)))
        answer = driver.events_of("frame:answer")[0]
        self.assertNotIn("1.0.128", answer)
        self.assertIn("bridge_caller_refused", answer)

        # The window operations, as the X server sees them.
        self.assertTrue(driver.call("main", "window.setSize", {"width": 0, "height": 600})["error"])
        self.assertTrue(driver.call("main", "window.center")["ok"])
        self.assertTrue(wait_until(lambda: (window_info("main")["x"], window_info("main")["y"]) == (320, 180)),
                        window_info("main"))
        monitor = driver.call("main", "window.currentMonitor")["value"]
        self.assertEqual(monitor["size"], {"width": 1920, "height": 1080})
        self.assertEqual(monitor["workArea"], {"x": 0, "y": 0, "width": 1920, "height": 1080})
        self.assertEqual(list(monitor), ["name", "position", "size", "workArea", "scaleFactor"])
        # A window the user may not resize still takes its page's size, smaller or larger.
        for width, height in [(1000, 600), (1440, 810)]:
            self.assertTrue(driver.call("main", "window.setSize", {"width": width, "height": height})["ok"])
            self.assertTrue(wait_until(lambda: (window_info("main")["width"], window_info("main")["height"])
                                       == (width, height)), window_info("main"))
        self.assertTrue(driver.call("main", "window.center")["ok"])
        self.assertTrue(wait_until(lambda: (window_info("main")["x"], window_info("main")["y"]) == (240, 135)),
                        window_info("main"))

        # The update commands against the update host: this version is the newest.
        self.assertEqual(driver.call("main", "check_update")["value"], {"status": "not_available"})
        self.assertEqual(driver.call("main", "install_update")["error"], "No update is pending for install")

        # Opening things with the desktop's handler.
        folder = os.path.join(launcher.root, "a folder")
        os.makedirs(folder)
        with open(os.path.join(folder, "note.txt"), "w") as out:
            out.write("hello\n")
        opens = [
            ("open_external", {"targetUrl": "  https://example.invalid/page  "}, True),
            ("open_external", {"targetUrl": "mailto:someone@example.invalid"}, False),
            ("open_external", {"targetUrl": "file:///etc/passwd"}, False),
            ("open_path", {"targetPath": folder}, True),
            ("open_path", {"targetPath": os.path.join(folder, "note.txt")}, False),
            ("open_path", {"targetPath": "   "}, False),
        ]
        for command, args, expected in opens:
            self.assertEqual(driver.call("main", command, args)["value"], expected, args)
        self.assertTrue(driver.call("main", "window.open", {"url": "https://example.invalid/popup"})["ok"])
        self.assertTrue(wait_until(lambda: len(desktop_handlers.opened(launcher.record)) >= 3),
                        desktop_handlers.opened(launcher.record))
        opened = desktop_handlers.opened(launcher.record)
        self.assertIn("https://example.invalid/page", opened)
        self.assertIn("https://example.invalid/popup", opened)
        self.assertTrue(any(line.endswith("/a%20folder") or line.endswith("/a folder") for line in opened), opened)

        # Files, settings and folders.
        self.assertEqual(driver.call("main", "read_text_file", {"segments": [folder, "note.txt"]})["value"], "hello\n")
        self.assertEqual(driver.call("main", "read_text_file", {"segments": [folder]})["value"], None)
        self.assertEqual(driver.call("main", "check_file_exists", {"segments": [folder]})["value"], True)
        merged = driver.call("main", "set_settings", {"partial": {"enableHardwareAcceleration": False}})["value"]
        self.assertIs(merged["enableHardwareAcceleration"], False)
        logs = driver.call("main", "get_agent_logs_path")["value"]
        self.assertEqual(logs, os.path.join(launcher.root, "local", "ProjectOrvalinde", "Logs"))

        before = len(driver.events_of("services:status"))
        self.assertTrue(driver.call("main", "restart_services")["ok"])
        self.assertTrue(driver.wait_for(lambda: [p["status"] for p in driver.events_of("services:status")][before:]
                                        == ["down", "up"]), driver.events)

        # A page WebSocket to a local server opens.
        sockets = WebSocketServer()
        try:
            self.assertEqual(driver.call("main", "websocket", {"url": sockets.url})["value"], "open")
        finally:
            sockets.close()

        # A second instance hands over its arguments and ends; the first brings
        # its window to the front (minimising needs a window manager, which
        # this display has not: the request is answered all the same).
        self.assertEqual(driver.call("main", "minimize_window")["value"], None)
        second = launcher.spawn([])
        self.assertEqual(second.wait(timeout=30), 0)
        self.assertTrue(wait_until(lambda: window_info("main")["viewable"]))
        self.assertEqual(sum(1 for line in launcher.log_lines() if line.startswith("[startup] starting")), 2)

        # Closing the main window ends the launcher and, through its guard, the agent.
        agents = launcher.agent_pids()[-1:]
        driver.send("main", "close_window")
        self.assertEqual(launcher.proc.wait(timeout=30), 0)
        self.assertTrue(wait_until(lambda: not alive(agents[0]), timeout=15))

    def test_declined_elevation_still_shows_main_and_a_veyra_copy_checks_nothing(self):
        asked = len(UPDATES.requested())
        launcher = self.launcher = Launcher(elevation="decline", channel="veyra").start()
        driver = launcher.driver
        self.assertTrue(driver.wait_hello("main"))
        self.assertTrue(wait_until(lambda: "[startup] Duskline prestart failed: elevation_declined"
                                   in launcher.log_lines()), launcher.log_lines())
        self.assertTrue(driver.call("main", "signal_ready", {"status": "error"})["ok"])
        self.assertTrue(wait_until(lambda: (window_info("main") or {}).get("viewable")))
        self.assertEqual(driver.call("main", "check_update")["value"], {"status": "disabled", "reason": "veyra"})
        self.assertEqual(driver.call("main", "install_update")["error"], "veyra_installs_updates")
        self.assertNotIn("[startup-update] Checking for updates", launcher.log_lines())
        self.assertEqual(len(UPDATES.requested()), asked)
        driver.send("main", "splash_quit")
        self.assertEqual(launcher.proc.wait(timeout=30), 0)

    def test_update_step_shows_progress_and_a_tampered_installer_waits_for_retry_or_quit(self):
        launcher = self.launcher = Launcher(manifest="tampered.json").start()
        driver = launcher.driver
        self.assertTrue(driver.wait_hello("splash"))
        failed = "[startup-update] Update failed: Update signature verification failed: the signature does not " \
                 "match the file"
        self.assertTrue(wait_until(lambda: failed in launcher.log_lines(), timeout=30), launcher.log_lines())
        self.assertEqual(launcher.log_lines()[-3:], ["[startup-update] Checking for updates",
                                                     "[startup-update] Downloading update v1.0.130", failed])
        # Nothing goes on behind the error: no main window, no agent.
        self.assertNotIn("main", driver.hellos)
        self.assertEqual(launcher.agent_pids(), [])

        # Retry checks again, with the page surely listening (a page slower
        # than the splash wait misses the first round's first events, and the
        # page hands events on one after another, so they may lag).
        errors = lambda: sum(1 for e in driver.events if e["event"] == "splash:error")
        driver.wait_for(lambda: errors() == 1)
        first = errors()
        self.assertTrue(driver.call("splash", "splash_retry")["ok"])
        self.assertTrue(wait_until(lambda: launcher.log_lines().count(failed) == 2, timeout=30), launcher.log_lines())
        self.assertEqual(launcher.log_lines().count("[startup-update] Checking for updates"), 2)
        self.assertTrue(driver.wait_for(lambda: errors() == first + 1))
        events = list(driver.events)
        start = max(i for i, e in enumerate(events) if e["event"] == "splash:state"
                    and e["payload"] == "Checking for updates...")
        events = events[start:]
        states = [e["payload"] for e in events if e["event"] == "splash:state"]
        self.assertEqual(states[:2], ["Checking for updates...", "Update found: v1.0.130"], states)
        self.assertEqual(states[-2:], ["Downloading update... 100%", "Update signature verification failed"])
        downloading = [int(re.match(r"Downloading update\.\.\. (\d+)%$", t).group(1)) for t in states[2:-1]]
        self.assertGreater(len(downloading), 2)
        self.assertEqual(downloading, sorted(downloading))
        self.assertEqual([e["payload"] for e in events if e["event"] == "splash:progress"], [0] + downloading)
        self.assertEqual(events[-1]["event"], "splash:error")
        # Quit ends the launcher with 0.
        driver.send("splash", "splash_quit")
        self.assertEqual(launcher.proc.wait(timeout=30), 0)

    def test_a_verification_run_with_its_five_steps_writes_verified(self):
        nonce = "0b7c1b7e-3c1a-4f7e-9a53-5b0f4c2d9e11"
        launcher = self.launcher = Launcher()
        result = os.path.join(launcher.env["TEMP"], "orvalinde-migration-" + nonce, "result.txt")
        os.makedirs(os.path.dirname(result))
        launcher.args = ["--migration-verify", nonce, "--migration-result", result]
        launcher.start()
        driver = launcher.driver
        self.assertTrue(driver.wait_hello("main"))
        # Preferences (set-up) and Services (healthy agent, no installs file yet) pass on their own.
        for command, args in [("complete_legacy_oauth_migration", {}),
                              ("confirm_migration_authentication", {"status": "authenticated"}),
                              ("signal_ready", {"status": "ready"})]:
            self.assertTrue(driver.call("main", command, args)["ok"], command)
        self.assertTrue(wait_until(lambda: os.path.exists(result)), launcher.log_lines())
        with open(result) as inp:
            self.assertEqual(inp.read().strip(), "verified:" + nonce)
        self.assertNotIn("[startup-update] Checking for updates", launcher.log_lines())
        driver.send("main", "close_window")
        self.assertEqual(launcher.proc.wait(timeout=30), 0)

    def test_http_bridge_reaches_the_agent_and_the_scope_within_it(self):
        tunnel = TunnelledServer(self.scratch("orv-tunnel-"))
        self.addCleanup(tunnel.close)
        launcher = self.launcher = Launcher(agent=os.path.join(BIN_DIR, "duskline"),
                                            config={"trustedCaFile": tunnel.ca_file})
        launcher.env["https_proxy"] = tunnel.proxy_url
        launcher.start()
        driver = launcher.driver
        server = BridgeServer()
        outside = socket.socket()  # an address the scope refuses, which must see no connection
        outside.bind(("127.0.0.1", 0))
        outside.listen(4)
        outside.settimeout(0.5)
        refused = "https://127.0.0.1:%d/never" % outside.getsockname()[1]
        try:
            self.assertTrue(driver.wait_hello("main"))

            def fetch(**args):
                result = driver.call("main", "fetch", args, timeout=60)
                return result["value"] if result["ok"] else result["error"]

            # The agent, with the run's token as the page sends it, and without.
            api = driver.call("main", "get_services_api_url")["value"]
            token = driver.call("main", "get_services_api_token")["value"]
            bearer = {"Authorization": "Bearer " + token}
            self.assertEqual(fetch(url=api + "/v1/health", headers=bearer)["status"], 200)
            self.assertEqual(fetch(url=api + "/v1/health")["status"], 401)
            space = fetch(url=api + "/v1/available-disk-space", method="POST",
                          headers=dict(bearer, **{"Content-Type": "application/json"}),
                          body=json.dumps({"path": launcher.root}))
            self.assertEqual(space["status"], 200, space)
            self.assertEqual(fetch(url=api + "/v1/displays", headers=bearer)["status"], 200)

            # The page's method, headers and body as sent; the server's status line and headers as answered.
            echo = fetch(url=server.url + "/echo", method="PUT", headers={"X-Test": "as sent", "Content-Type": "text/plain"},
                         body="hello")
            self.assertEqual((echo["status"], echo["statusText"], echo["url"]), (201, "Created", server.url + "/echo"))
            self.assertEqual(echo["headers"]["x-reply"], "from the server")
            sent = json.loads(echo["body"])
            self.assertEqual((sent["method"], sent["body"], sent["headers"]["x-test"]), ("PUT", "hello", "as sent"))
            self.assertNotIn("x-orvalinde-fetch", sent["headers"])
            # A request the page typed no body for goes untyped (an empty PUT is no form).
            bare = json.loads(fetch(url=server.url + "/echo", method="PUT")["body"])
            self.assertEqual((bare["method"], bare["body"]), ("PUT", ""))
            self.assertNotIn("content-type", bare["headers"])

            # Through a proxy's tunnel the page gets the server's answer, not
            # the tunnel's, and its body also when it comes after the head.
            late = fetch(url=tunnel.url + "/late")
            self.assertEqual((late["status"], late["statusText"], late["body"]),
                             (401, "Unauthorized", TunnelledServer.BODY.decode()), late)
            self.assertEqual(late["headers"].get("content-type"), "application/json", late)
            self.assertNotIn("proxy-agent", late["headers"])
            # No answer came: the page's fetch fails with the transfer's text.
            self.assertEqual(fetch(url=tunnel.url + "/drop"), "TypeError: Server returned nothing (no headers, no data)")

            # Outside the scope: refused before any connection, also when a redirect leads there.
            text = "TypeError: url not allowed on the configured scope: " + refused
            self.assertEqual(fetch(url=refused), text)
            self.assertEqual(fetch(url=server.url + "/redirect?" + urllib.parse.quote(refused, safe="")), text)
            with self.assertRaises(socket.timeout):
                outside.accept()

            # 10 MiB through whole; an abort before the answer and one while reading the body.
            bulk = fetch(url=server.url + "/bulk", read="digest")
            self.assertEqual((bulk["bytes"], bulk["sha256"]),
                             (len(BridgeServer.BULK), hashlib.sha256(BridgeServer.BULK).hexdigest()))
            self.assertTrue(fetch(url=server.url + "/echo", abortBefore=True).startswith("AbortError: "))
            aborted = fetch(url=server.url + "/slow", abortAfter=1 << 20)
            self.assertEqual(aborted["aborted"], "AbortError", aborted)
            self.assertTrue(wait_until(lambda: server.slow_ended, timeout=15))
            self.assertEqual(server.slow_ended, "client_gone")
        finally:
            server.close()
            outside.close()
        driver.send("main", "close_window")
        self.assertEqual(launcher.proc.wait(timeout=30), 0)

    def test_sign_in_through_the_browser_and_the_token_commands(self):
        signin = SigninDouble(os.path.join(self.scratch("orv-signin-"), "double"))
        try:
            launcher = self.launcher = Launcher(config={"signInApiBaseUrl": signin.api_base}).start()
            driver = launcher.driver
            desktop_handlers.set_browser(launcher.root, "follow")
            self.assertTrue(driver.wait_hello("main"))

            result = driver.call("main", "auth_login", timeout=60)
            self.assertTrue(result["ok"], result)
            self.assertEqual(list(result["value"]), sorted(result["value"]))
            self.assertEqual(result["value"]["token_type"], "Bearer")
            # To every window of ours (the splash is still there, as no page said it is ready).
            statuses = lambda: [e["payload"] for e in driver.events if e["event"] == "auth:status" and e["window"] == "main"]
            self.assertTrue(driver.wait_for(lambda: len(statuses()) == 5), driver.events)
            self.assertEqual(statuses(),
                             ["Starting PKCE login...", "Opening browser for login...", "Waiting for login...",
                              "Exchanging code for token...", "Login complete."])
            authorize = [r for r in signin.requests() if r["path"] == "/api/v3/oauth/authorize"][-1]
            asked = dict(authorize["query"])
            self.assertEqual(asked["code_challenge_method"], "S256")
            self.assertEqual((len(asked["code_challenge"]), len(asked["state"])), (43, 22))
            self.assertRegex(asked["redirect_uri"], r"^http://127\.0\.0\.1:\d+/callback$")
            self.assertNotIn("scope", asked)
            token = [r for r in signin.requests() if r["path"] == "/api/v3/oauth/token"][-1]
            sent = dict(token["form"])
            self.assertEqual(len(sent["code_verifier"]), 43)
            self.assertEqual((len(sent["seed"]), sent["seed"][:4]), (68, "1|1|"))
            self.assertNotIn("scope", sent)
            # The browser keeps its pages once its visit has ended, which can
            # be after the launcher's answer.
            self.assertTrue(wait_until(lambda: desktop_handlers.pages(launcher.root)))
            self.assertIn("You're all set", desktop_handlers.pages(launcher.root)[-1]["body"])
            self.assertEqual(driver.call("main", "auth_reopen")["value"],
                             {"message": "No login in progress.", "success": False})
            self.assertEqual(list(driver.call("main", "auth_reopen")["value"]), ["message", "success"])

            # A page icon asked first fails the sign-in; a silent pre-connect does not.
            desktop_handlers.set_browser(launcher.root, "favicon")
            visited = len(desktop_handlers.pages(launcher.root))
            self.assertEqual(driver.call("main", "auth_login", timeout=60)["error"], "error_network")
            self.assertTrue(wait_until(lambda: len(desktop_handlers.pages(launcher.root)) > visited))
            self.assertIn("Something went wrong", desktop_handlers.pages(launcher.root)[-2]["body"])
            desktop_handlers.set_browser(launcher.root, "preconnect")
            self.assertTrue(driver.call("main", "auth_login", timeout=60)["ok"])

            # Registration opens the web site's page, which sends the browser on to sign in.
            desktop_handlers.set_browser(launcher.root, "follow")
            self.assertTrue(driver.call("main", "auth_register", timeout=60)["ok"])
            registration = desktop_handlers.opened(launcher.record)[-1]
            prefix = "http://127.0.0.1:3000/register?redirect="
            self.assertTrue(registration.startswith(prefix), registration)
            inner = urllib.parse.parse_qs(urllib.parse.urlsplit(registration).query)["redirect"][0]
            self.assertTrue(inner.startswith(signin.api_base + "/v3/oauth/authorize?client_id="), inner)

            # The token commands.
            refreshed = driver.call("main", "auth_refresh", {"refreshToken": "r-1"})["value"]
            self.assertEqual(list(refreshed), sorted(refreshed))
            self.assertEqual(driver.call("main", "auth_refresh", {"refreshToken": "r-401"})["error"],
                             "error_refresh_rejected")
            self.assertEqual(driver.call("main", "auth_revoke", {"accessToken": "a-1"})["value"],
                             {"message": "Token revoked.", "success": True})
            self.assertEqual([r["authorization"] for r in signin.requests() if r["path"] == "/api/v3/auth/revoke"],
                             ["Bearer a-1"])
            driver.send("main", "close_window")
            self.assertEqual(launcher.proc.wait(timeout=30), 0)
        finally:
            signin.close()

    def test_without_a_browser_the_sign_in_completes_in_the_launchers_window(self):
        signin = SigninDouble(os.path.join(self.scratch("orv-signin-"), "double"))
        try:
            launcher = self.launcher = Launcher(config={"signInApiBaseUrl": signin.api_base}, web_handler=False).start()
            driver = launcher.driver
            self.assertTrue(driver.wait_hello("main"))
            self.assertEqual(driver.call("main", "auth_open_in_app")["error"], "error_fallback")
            # The window is held at the page until the screenshot is taken.
            signin.control(authorize_delay=3)
            result = {}
            login = threading.Thread(target=lambda: result.update(driver.call("main", "auth_login", timeout=60)))
            login.start()
            window = wait_until(lambda: (window_info("authentication") or {}).get("viewable")
                                and window_info("authentication"))
            self.assertTrue(window)
            self.assertEqual((window["width"], window["height"]), (960, 720))
            if shutil.which("import"):
                shot = os.path.join(launcher.root, "authentication.png")
                subprocess.run(["import", "-window", window["id"], shot], check=True, capture_output=True)
                self.assertGreater(os.path.getsize(shot), 0)
            login.join(60)
            self.assertTrue(result.get("ok"), (result, signin.requests(), launcher.stderr()[-3000:]))
            self.assertEqual(result["value"]["token_type"], "Bearer")
            # Asked to close once the callback came.
            self.assertTrue(wait_until(lambda: window_info("authentication") is None))
            self.assertTrue(os.path.isdir(os.path.join(launcher.root, "local", "orvalinde-launcher", "authentication")))
            self.assertEqual(desktop_handlers.opened(launcher.record), [])
            driver.send("main", "close_window")
            self.assertEqual(launcher.proc.wait(timeout=30), 0)
        finally:
            signin.close()

    def test_paypal_checkout_events_reach_the_main_page_in_key_order(self):
        launcher = self.launcher = Launcher().start()
        driver = launcher.driver
        self.assertTrue(driver.wait_hello("main"))
        prepared = driver.call("main", "paypal_prepare_checkout")["value"]
        self.assertEqual(list(prepared), ["attemptId", "returnUrl", "cancelUrl"])
        direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with direct.open(prepared["returnUrl"] + "&token=ORDER-1&PayerID=PAYER-1", timeout=10) as page:
            self.assertIn("continue in the launcher", page.read().decode())
        self.assertTrue(driver.wait_for(lambda: driver.events_of("paypal:checkout")))
        event = driver.events_of("paypal:checkout")[0]
        self.assertEqual(list(event.items()), [("kind", "approved"), ("attemptId", prepared["attemptId"]),
                                               ("orderId", "ORDER-1"), ("payerId", "PAYER-1")])
        driver.send("main", "close_window")
        self.assertEqual(launcher.proc.wait(timeout=30), 0)

    def test_verification_arguments_alone_exit_101(self):
        launcher = self.launcher = Launcher(args=["--migration-verify", "0b7c1b7e-3c1a-4f7e-9a53-5b0f4c2d9e11"]).start()
        self.assertEqual(launcher.proc.wait(timeout=30), 101)
        err = launcher.stderr()
        self.assertIn("invalid migration verification request", err)
        self.assertIn("migration_arguments_incomplete", err)
        self.assertEqual(launcher.log_lines(), [])


if __name__ == "__main__":
    # Further arguments pick tests, as unittest takes them (-k PATTERN).
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
