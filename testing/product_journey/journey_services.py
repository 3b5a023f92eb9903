"""The whole product on one machine, for the journey test, the demo and the
benchmark: two releases of the sample game (release_builder) served by
nginx, the product registry, sign-in and web API doubles, the launcher's
update host, and the built launcher installed with the agent beside it like
a player's, its main window driven through WebKitGTK's WebDriver.

Everything listens on 127.0.0.1 with free ports; the maker's web API host
is reached through a CONNECT proxy that tunnels it to its double (nothing is
resolved). `Product.close()` stops what was started.
"""
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
for sub in ("update_host", "signin_double", "desktop_handlers"):
    sys.path.insert(0, os.path.join(SOURCE_DIR, "testing", sub))
sys.path.insert(0, HERE)
import desktop_handlers  # noqa: E402
from connect_proxy import ConnectProxy  # noqa: E402
from signin_double import SigninDouble  # noqa: E402
from update_fixture import UpdateFixture  # noqa: E402

PRODUCT = "7b0c3a52-1f4e-4c1a-9d2e-5a6b7c8d9e01"
MODULE = "7b0c3a52-1f4e-4c1a-9d2e-5a6b7c8d9e02"
GROUP = "7b0c3a52-1f4e-4c1a-9d2e-5a6b7c8d9e03"
SLUG = "orvalinde"
API_HOST = "api.orvalinde.example"
GAME_EXECUTABLE = "Game/Binaries/game"
LAUNCH_ARGS = ["--hold", "-windowed"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=20.0, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def wait_port(port, process, what, timeout=20.0):
    def up():
        if process is not None and process.poll() is not None:
            raise RuntimeError("%s exited with %s" % (what, process.returncode))
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False
    if not wait_until(up, timeout):
        raise RuntimeError("%s did not listen on %d within %ss" % (what, port, timeout))


def say(log, text):
    if log:
        log(text)


class Releases:
    """Two releases of the sample game, signed with a fresh key."""

    def __init__(self, work, bin_dir):
        self.sample = os.path.join(work, "sample")
        self.www = os.path.join(work, "www")
        subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "testing", "sample_game", "make_sample.py"),
                        self.sample], check=True)
        # The game's entry point in both releases is the stand-in game: it
        # records how it was started and runs while its hold file exists.
        for version in ("v1", "v2"):
            game = os.path.join(self.sample, version, GAME_EXECUTABLE)
            shutil.copy(os.path.join(bin_dir, "stand_in_program"), game)
            os.chmod(game, 0o755)
            os.utime(game, (1_700_000_000, 1_700_000_000))
        key = os.path.join(work, "key.pem")
        self.public_key = os.path.join(work, "pub.der")
        subprocess.run(["openssl", "genrsa", "-out", key, "2048"], check=True, capture_output=True)
        subprocess.run(["openssl", "rsa", "-in", key, "-RSAPublicKey_out", "-outform", "DER", "-out",
                        self.public_key], check=True, capture_output=True)
        self.ids = {}
        self.sizes = {}  # the bundle bytes each release added
        for version in ("v1", "v2"):
            before = self._bundle_bytes()
            built = subprocess.run([os.path.join(bin_dir, "release_builder"), os.path.join(self.sample, version),
                                    "--out", self.www, "--key", key, "--version", "4", "--min", "16384", "--avg",
                                    "65536", "--max", "262144"], check=True, capture_output=True, text=True)
            self.ids[version] = built.stdout[:16]
            self.sizes[version] = self._bundle_bytes() - before

    def _bundle_bytes(self):
        bundles = os.path.join(self.www, "bundles")
        if not os.path.isdir(bundles):
            return 0
        return sum(os.path.getsize(os.path.join(bundles, name)) for name in os.listdir(bundles))

    def ideal_update_bytes(self, bin_dir):
        """The compressed bytes of the chunks v2's files use that no file of
        v1 uses: what an update from v1 to v2 cannot avoid downloading."""
        def dump(version):
            path = os.path.join(self.www, "manifests", self.ids[version] + ".manifest")
            out = subprocess.run([os.path.join(bin_dir, "patcher_tool"), "manifest", "dump", path], check=True,
                                 capture_output=True, text=True).stdout
            return json.loads(out[out.index("{"):])["manifest"]
        old, new = dump("v1"), dump("v2")
        have = {c for f in old["files"] for c in f["chunk_ids"]}
        sizes = {c["id"]: c["compressed_size"] for b in new["bundles"] for c in b["chunks"]}
        wanted = {c for f in new["files"] for c in f["chunk_ids"]} - have
        return sum(sizes[c] for c in wanted)

    def tree(self, version):
        return os.path.join(self.sample, version)


class Nginx:
    """nginx over the releases; each connection at most `rate` bytes a
    second, so that a player can see and pause the progress; every answer's
    body size goes to its access log."""

    def __init__(self, root, work, rate="256k"):
        self.dir = os.path.join(work, "nginx")
        os.makedirs(os.path.join(self.dir, "temp"), exist_ok=True)
        self.root = root
        self.access_log = os.path.join(self.dir, "access.log")
        pid_file = os.path.join(self.dir, "nginx.pid")
        # The port goes into the configuration before nginx binds it, so
        # another test may take it in between: nginx then exits without
        # writing its pid file (written once its listener is bound), and it
        # is tried again on another port.
        for attempt in range(5):
            self.port = free_port()
            self._write_config(rate)
            if os.path.exists(pid_file):
                os.remove(pid_file)
            self.process = subprocess.Popen(["/usr/sbin/nginx", "-p", self.dir, "-e",
                                             os.path.join(self.dir, "error.log"), "-c",
                                             os.path.join(self.dir, "nginx.conf")],
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL)
            wait_until(lambda: self.process.poll() is not None
                       or (os.path.exists(pid_file) and os.path.getsize(pid_file) > 0))
            if self.process.poll() is None:
                break
        else:
            raise RuntimeError("nginx did not start (see %s)" % os.path.join(self.dir, "error.log"))
        wait_port(self.port, self.process, "nginx")
        self.url = "http://127.0.0.1:%d" % self.port

    def _write_config(self, rate):
        temp = os.path.join(self.dir, "temp")
        with open(os.path.join(self.dir, "nginx.conf"), "w") as out:
            out.write(
                # The worker reads the files as the test's user (root's would otherwise be "nobody").
                "daemon off; worker_processes 1; user %(user)s;\n"
                "pid %(d)s/nginx.pid; error_log %(d)s/error.log warn;\n"
                "events { worker_connections 256; }\n"
                "http {\n"
                "  log_format bytes '$request_method $uri $status $body_bytes_sent';\n"
                "  access_log %(log)s bytes; default_type application/octet-stream; sendfile on;\n"
                "  client_body_temp_path %(t)s/body; proxy_temp_path %(t)s/proxy; fastcgi_temp_path %(t)s/fastcgi;\n"
                "  uwsgi_temp_path %(t)s/uwsgi; scgi_temp_path %(t)s/scgi;\n"
                "  server { listen 127.0.0.1:%(port)d; root %(root)s; limit_rate %(rate)s; }\n"
                "}\n" % {"d": self.dir, "t": temp, "log": self.access_log, "port": self.port, "root": self.root,
                         "rate": rate, "user": pwd.getpwuid(os.getuid()).pw_name})

    def set_rate(self, rate):
        """At most `rate` a connection ("0": no limit) once this returns: the
        worker of the old rate is gone (it ends the requests it has first)."""
        def workers():
            found = set()
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open("/proc/%s/stat" % pid) as inp:
                        if int(inp.read().rsplit(")", 1)[1].split()[1]) == self.process.pid:
                            found.add(pid)
                except (OSError, IndexError, ValueError):
                    pass
            return found
        old = workers()
        self._write_config(rate)
        self.process.send_signal(signal.SIGHUP)
        if not wait_until(lambda: (lambda now: now and not now & old)(workers()), 20):
            raise RuntimeError("nginx kept its old worker after the new rate")

    def bundle_bytes(self):
        """The body bytes of every bundle answer so far."""
        total = 0
        try:
            with open(self.access_log) as inp:
                for line in inp:
                    parts = line.split()
                    if len(parts) == 4 and parts[1].startswith("/bundles/"):
                        total += int(parts[3])
        except FileNotFoundError:
            pass
        return total

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait()


class Registry:
    """The product registry double with one product of one module."""

    def __init__(self, work, content_url):
        self.content_url = content_url
        port_file = os.path.join(work, "registry.port")
        self.process = subprocess.Popen([sys.executable, os.path.join(SOURCE_DIR, "testing", "registry_double",
                                                                      "registry_double.py"), port_file],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        def written():
            if not os.path.exists(port_file):
                return None
            with open(port_file) as inp:
                return inp.read().strip()
        port = wait_until(written)
        if not port:
            raise RuntimeError("the registry double wrote no port")
        self.url = "http://127.0.0.1:%s" % port

    def publish(self, manifest_id, size):
        """The product's active release is `manifest_id` (`size` compressed bytes)."""
        module = {"module_id": MODULE, "module_slug": "base", "name": "Base Game", "description": "The game",
                  "required": True, "module_type": "Official", "sort_order": 1, "background": False,
                  "download_size_compressed": size}
        product = {"id": PRODUCT, "slug": SLUG, "name": "Orvalinde", "description": "A sample game",
                   "product_profile": "Live", "working_directory": "Game", "entry_point": GAME_EXECUTABLE}
        catalogue = {"products": [{
            "id": PRODUCT,
            "summary": {"id": PRODUCT, "slug": SLUG, "name": "Orvalinde", "description": "A sample game",
                        "sort_order": 0, "product_profile": "Live"},
            "detail": {"product": product, "launch_args": LAUNCH_ARGS, "modules": [module], "module_groups": []},
            "resolve": {"product_id": PRODUCT, "product_slug": SLUG, "product_profile": "Live",
                        "modules": [{"module_id": MODULE, "module_slug": "base", "background": False,
                                     "endpoint_group_id": GROUP, "manifest_id": manifest_id}],
                        "endpoint_groups": [{"endpoint_group_id": GROUP, "base_urls": [self.content_url]}]},
            "manifest_state": {"product_id": PRODUCT, "modules": [{"module_id": MODULE, "module_slug": "base",
                                                                  "background": False,
                                                                  "active_manifest_id": manifest_id}]},
            "etag": '"%s"' % manifest_id,
        }]}
        import urllib.request
        request = urllib.request.Request(self.url + "/_catalogue", data=json.dumps(catalogue).encode(), method="POST")
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(request, timeout=10) as answer:
            answer.read()

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait()


class WebApi:
    """The maker's web API double (Node), trusted through its own authority."""

    def __init__(self, work):
        node = shutil.which("node")
        self.request_log = os.path.join(work, "web-api-requests.txt")
        self.process = subprocess.Popen([node, os.path.join(HERE, "web_api.mjs"), self.request_log], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError("the web API double did not start")
        info = json.loads(line)
        self.port = info["port"]
        self.ca_file = os.path.join(work, "web-api-ca.pem")
        with open(self.ca_file, "w") as out:
            out.write(info["ca"])

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.stdout.close()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Product:
    """Everything but the launcher: releases, content, doubles, the install
    folder with `launcher.config.json`, and the player's environment."""

    def __init__(self, bin_dir, work=None, log=None, rate="256k"):
        self.bin_dir = bin_dir
        self.work = work or tempfile.mkdtemp(prefix="orv-product-")
        self._closers = []
        try:
            say(log, "making two releases of the sample game with release_builder")
            self.releases = Releases(self.work, bin_dir)
            self.nginx = self._keep(Nginx(self.releases.www, self.work, rate))
            say(log, "content served by nginx at " + self.nginx.url)
            self.registry = self._keep(Registry(self.work, self.nginx.url))
            self.publish("v1")
            say(log, "product registry double at " + self.registry.url)
            self.web_api = self._keep(WebApi(self.work))
            self.proxy = self._keep(ConnectProxy({API_HOST + ":443": self.web_api.port}))
            say(log, "web API double for %s on port %d (through %s)" % (API_HOST, self.web_api.port, self.proxy.url))
            self.signin = self._keep(SigninDouble(os.path.join(self.work, "signin")))
            say(log, "sign-in double at " + self.signin.api_base)
            self.updates = self._keep(UpdateFixture(os.path.join(self.work, "updates")))
            self.updates.publish("same.json", "1.0.128")
            self._install()
        except BaseException:
            self.close()
            raise

    def _keep(self, thing):
        self._closers.append(thing.close)
        return thing

    def publish(self, version):
        self.registry.publish(self.releases.ids[version], self.releases.sizes[version])

    def _install(self):
        self.install = os.path.join(self.work, "Orvalinde Launcher")
        os.makedirs(self.install)
        shutil.copy(os.path.join(self.bin_dir, "orvalinde launcher"), os.path.join(self.install, "orvalinde launcher"))
        shutil.copy(os.path.join(self.bin_dir, "duskline"), os.path.join(self.install, "duskline"))
        # One file of authorities: the update host's and the web API's.
        trusted = os.path.join(self.work, "trusted.pem")
        with open(trusted, "w") as out:
            for path in (self.updates.ca_file, self.web_api.ca_file):
                with open(path) as inp:
                    out.write(inp.read())
        config = dict(self.updates.config("same.json"), signInApiBaseUrl=self.signin.api_base, trustedCaFile=trusted)
        with open(os.path.join(self.install, "launcher.config.json"), "w") as out:
            json.dump(config, out)
        home = os.path.join(self.work, "home")
        self.games = os.path.join(home, "Games")
        run = os.path.join(self.work, "run")
        self.game_record = os.path.join(self.work, "game-starts.jsonl")
        self.game_hold = os.path.join(self.work, "game-holds")
        for folder in (home, self.games, os.path.join(self.work, "tmp")):
            os.makedirs(folder, exist_ok=True)
        os.makedirs(run, mode=0o700, exist_ok=True)
        # The system browser: follows the sign-in service's redirect to the
        # launcher's loopback callback, as a player's browser would.
        self.opened, handler_env = desktop_handlers.install(self.work)
        desktop_handlers.set_browser(self.work, "follow")
        self.env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        self.env.update(handler_env)
        self.env.update({
            "HOME": home,
            "XDG_RUNTIME_DIR": run,
            "LOCALAPPDATA": os.path.join(self.work, "local"),
            "ProgramData": os.path.join(self.work, "programdata"),
            "TEMP": os.path.join(self.work, "tmp"),
            "https_proxy": self.proxy.url,
            "no_proxy": "127.0.0.1,localhost",
            "DUSKLINE_REGISTRY_URL": self.registry.url,
            "DUSKLINE_MANIFEST_PUBLIC_KEY": self.releases.public_key,
            "DUSKLINE_LOG_COLLECTOR_URL": "http://127.0.0.1:9/logs",
            # Read by the stand-in game the agent starts.
            "STAND_IN_RECORD": self.game_record,
            "STAND_IN_HOLD": self.game_hold,
        })

    def desktop_log(self):
        path = os.path.join(self.work, "local", "ProjectOrvalinde", "Logs", "Orvalinde Launcher.log")
        try:
            with open(path, encoding="utf-8") as inp:
                return inp.read()
        except FileNotFoundError:
            return ""

    def close(self):
        for close in reversed(self._closers):
            try:
                close()
            except Exception:  # noqa: BLE001 - every double gets its chance to stop
                pass
        self._closers = []


class Launcher:
    """The installed launcher with --automation and WebKitWebDriver attached
    to its main window (`driver`, a Selenium session)."""

    def __init__(self, product, stderr_path, automation=True):
        self.product = product
        self.inspector_port = free_port()
        env = dict(product.env, WEBKIT_INSPECTOR_SERVER="127.0.0.1:%d" % self.inspector_port)
        self.started = time.monotonic()
        with open(stderr_path, "w") as err:
            self.process = subprocess.Popen([os.path.join(product.install, "orvalinde launcher")]
                                            + (["--automation"] if automation else []),
                                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        self.webdriver = None
        self.driver = None

    def attach(self, timeout=30.0):
        """A WebDriver session on the main window, once the window exists."""
        from selenium import webdriver
        from selenium.webdriver.common.options import ArgOptions
        port = free_port()
        self.webdriver = subprocess.Popen(["WebKitWebDriver", "--port=%d" % port,
                                           "--target=127.0.0.1:%d" % self.inspector_port],
                                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)
        wait_port(port, self.webdriver, "WebKitWebDriver")
        deadline = time.monotonic() + timeout
        while True:
            if self.process.poll() is not None:
                raise RuntimeError("the launcher exited with %s" % self.process.returncode)
            try:
                self.driver = webdriver.Remote(command_executor="http://127.0.0.1:%d" % port, options=ArgOptions())
                return self.driver
            except Exception:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)

    def close(self):
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception:  # noqa: BLE001 - the window may be gone already
                pass
            self.driver = None
        for process in (self.process, self.webdriver):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()
