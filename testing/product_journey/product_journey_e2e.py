#!/usr/bin/python3
"""The product as a player meets it: the built launcher installed with the
agent beside it, started like a player's against local doubles (registry,
sign-in with the system-browser double, web API, update host) and nginx
serving two releases of the sample game; its real main window driven
through WebKitGTK's WebDriver. One journey, a screenshot at each step.

    product_journey_e2e.py BIN_DIR SHOTS_DIR   (under testing/virtual_display/virtual_display.py;
    Debian's python3 with python3-selenium)
"""
import filecmp
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest
import urllib.request

BIN_DIR, SHOTS = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import journey_services as js  # noqa: E402
from selenium.common.exceptions import NoSuchWindowException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

PRODUCT = js.PRODUCT
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def pixel(image, x, y):
    """The colour of one pixel of an image file, as "srgb(r,g,b)"."""
    return subprocess.run(["convert", image, "-format", "%%[pixel:p{%d,%d}]" % (x, y), "info:"],
                          capture_output=True, text=True, check=True).stdout.strip()


def window_info(label):
    """Geometry and map state of our window whose class is the label, or None."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    for line in tree.splitlines():
        if '("%s" "Orvalinde Launcher")' % label in line:
            info = subprocess.run(["xwininfo", "-id", line.split()[0]], capture_output=True, text=True).stdout
            corner = [int(re.search(r"Absolute upper-left %s:\s+(-?\d+)" % axis, info).group(1)) for axis in "XY"]
            return {"viewable": "IsViewable" in info, "corner": corner}
    return None


def release_differences(release, install):
    """Files of the release missing or different in the install, and files
    of the install that are neither the release's nor the agent's own."""
    problems = []
    for folder, _, files in os.walk(release):
        for name in files:
            rel = os.path.relpath(os.path.join(folder, name), release)
            target = os.path.join(install, rel)
            if not os.path.isfile(target) or not filecmp.cmp(os.path.join(folder, name), target, shallow=False):
                problems.append("differs: " + rel)
    for folder, _, files in os.walk(install):
        for name in files:
            rel = os.path.relpath(os.path.join(folder, name), install)
            if rel == "Orvalinde.ok" or rel.startswith("Metadata" + os.sep):
                continue
            if not os.path.exists(os.path.join(release, rel)):
                problems.append("extra: " + rel)
    return problems


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as inp:
            return inp.read()
    except FileNotFoundError:
        return ""


# Kept in the page: each console line with its time and level, and the
# rejections nobody handled.
CONSOLE_WATCH = """
if (!window.__journeyConsole) {
  const kept = window.__journeyConsole = [];
  const text = (value) => {
    // The engine's stack names no message: both.
    if (value instanceof Error) return String(value) + (value.stack ? "\\n" + value.stack : "");
    if (typeof value === "string") return value;
    try { return JSON.stringify(value); } catch { return String(value); }
  };
  const keep = (level, values) => kept.push(new Date().toISOString().slice(11, 23) + " " + level + " "
                                             + values.map(text).join(" "));
  for (const level of ["log", "info", "warn", "error"]) {
    const original = console[level].bind(console);
    console[level] = (...values) => { keep(level, values); original(...values); };
  }
  window.addEventListener("unhandledrejection", (event) => keep("unhandled", [event.reason]));
}
"""


class ProductJourney(unittest.TestCase):
    def setUp(self):
        shutil.rmtree(SHOTS, ignore_errors=True)
        os.makedirs(SHOTS)
        self.product = js.Product(BIN_DIR)
        # The run's folder goes once everything stopped, unless a step
        # failed (its logs then stay for a look).
        self.failed = False
        self.addCleanup(lambda: self.failed or shutil.rmtree(self.product.work, ignore_errors=True))
        self.addCleanup(self.product.close)
        self.launcher_stderr = os.path.join(self.product.work, "launcher-stderr.txt")
        self.launcher = js.Launcher(self.product, self.launcher_stderr)
        self.addCleanup(self.launcher.close)
        # A stand-in game still held when a step fails ends with its hold file.
        self.addCleanup(lambda: os.path.exists(self.product.game_hold) and os.remove(self.product.game_hold))
        self.shot_count = 0
        self.started = time.monotonic()

    def step(self, text):
        print("\n== %s (at %.1f s)" % (text, time.monotonic() - self.started), file=sys.stderr, flush=True)

    def shot(self, name, window=False):
        self.shot_count += 1
        path = os.path.join(SHOTS, "%02d-%s.png" % (self.shot_count, name))
        self.last_shot = path
        if window:
            subprocess.run(["import", "-window", "root", path], check=True)
        else:
            self.driver.save_screenshot(path)

    def by_testid(self, name):
        found = self.driver.find_elements(By.CSS_SELECTOR, '[data-testid="%s"]' % name)
        return found[0] if found else None

    def text_of(self, name):
        element = self.by_testid(name)
        try:
            return element.get_attribute("textContent").strip() if element else None
        except Exception:  # noqa: BLE001 - the element went between the find and the read
            return None

    def wait_for(self, predicate, what, timeout=30.0):
        value = js.wait_until(predicate, timeout, 0.1)
        if not value:
            self.shot("failed-" + re.sub(r"\W+", "-", what)[:40])
            self.fail("%s within %ss" % (what, timeout))
        return value

    def watch_console(self):
        """Keeps what the page writes to its console from now on (a page
        load starts afresh), for a failure's report."""
        self.driver.execute_script(CONSOLE_WATCH)

    def report(self):
        """What explains a failed step: the agent's state, the proxy's
        tunnels, the web API double's answers, the page's console, the
        desktop log and the launcher's standard error."""
        state = console = None
        if getattr(self, "token", None):
            try:
                state = self.agent("GET", "/v1/patch/%s/state" % PRODUCT)
            except Exception as error:  # noqa: BLE001 - the state is only a clue here
                state = str(error)
        if getattr(self, "driver", None):
            try:
                console = "\n".join(self.driver.execute_script("return window.__journeyConsole || []"))
            except Exception as error:  # noqa: BLE001 - the window may be gone
                console = str(error)
        sections = [
            ("agent state", str(state)),
            ("proxy", "tunnelled %s, refused %s" % (len(self.product.proxy.tunnelled), self.product.proxy.refused)),
            ("web API answers", read_text(self.product.web_api.request_log)),
            ("page console", console or ""),
            ("desktop log", self.product.desktop_log()),
            ("launcher standard error", read_text(self.launcher_stderr)[-20000:]),
        ]
        for title, text in sections:
            print("\n--- %s\n%s" % (title, text.rstrip()), file=sys.stderr)
        sys.stderr.flush()

    def agent(self, method, path):
        """The agent's answer to a request with the run's token."""
        request = urllib.request.Request(self.api + path, method=method,
                                         headers={"Authorization": "Bearer " + self.token})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(request, timeout=10) as answer:
            return json.loads(answer.read() or b"null")

    def status(self):
        return self.agent("GET", "/v1/patch/%s/state" % PRODUCT).get("state")

    def click(self, name):
        self.wait_for(lambda: self.by_testid(name) and self.by_testid(name).is_enabled(), name + " enabled")
        self.by_testid(name).click()

    def test_journey(self):
        try:
            self.journey()
        except Exception:
            self.failed = True
            self.report()
            print("the run's folder stays: " + self.product.work, file=sys.stderr)
            raise

    def journey(self):
        product, launcher = self.product, self.launcher

        self.step("1. Start: the splash, then the main window; the agent comes up")
        # 1. Splash, then the main window; the agent comes up and the page
        # reaches it with the token the launcher's command gave it.
        self.wait_for(lambda: (window_info("splash") or {}).get("viewable"), "the splash shown", 20)
        self.shot("splash", window=True)
        # Painted or not yet, the splash is dark from its first frame: the
        # window has the page's background, not the theme's light one, until
        # the page paints its own picture there (the window's size, so its
        # pixel is the file's).
        x, y = window_info("splash")["corner"]
        corner = pixel(self.last_shot, x + 4, y + 4)
        painted = pixel(os.path.join(SOURCE_DIR, "renderer", "public", "splash-bg.webp"), 4, 4)
        self.assertIn(corner, ("srgb(18,20,22)", painted), "the splash's first frame")
        self.driver = launcher.attach()
        self.watch_console()
        self.wait_for(lambda: (window_info("main") or {}).get("viewable") and window_info("splash") is None,
                      "the hand-over to the main window")
        log = product.desktop_log()
        self.assertIn("automation allowed (--automation)", log)
        self.assertNotIn("Renderer did not signal", log)
        reached = self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const shell = window.__orvalindeShell;
            (async () => {
              const url = await shell.invoke("get_services_api_url", {});
              const token = await shell.invoke("get_services_api_token", {});
              const answer = await fetch(url + "/v1/health", {headers: {Authorization: "Bearer " + token}});
              const without = await fetch(url + "/v1/health");
              return {url, token, status: answer.status, without: without.status};
            })().then(done, (e) => done({error: String(e)}));""")
        self.assertEqual((reached.get("status"), reached.get("without")), (200, 401), reached)
        self.api, self.token = reached["url"], reached["token"]
        self.tokens = [self.token]
        self.assertTrue(self.api.startswith("http://127.0.0.1:"))
        self.wait_for(lambda: self.driver.find_elements(By.XPATH, "//button[contains(., 'Continue with Orvalinde')]"),
                      "the sign-in page")
        self.shot("sign-in")

        self.step("2. Sign in through the system browser")
        # 2. Sign-in through the system browser; the dashboard shows the
        # product as not installed, with its download size.
        self.driver.find_element(By.XPATH, "//button[contains(., 'Continue with Orvalinde')]").click()
        self.wait_for(lambda: self.text_of("product-title") == "Orvalinde", "the dashboard with the product")
        self.assertTrue(any("/oauth/authorize?" in line for line in js.desktop_handlers.opened(product.opened)))
        self.assertEqual(self.status(), "not_installed")
        self.watch_console()
        # Not installed, it has no download estimate: its size is in the
        # install dialog the dashboard opens by itself for it.
        self.wait_for(lambda: self.by_testid("install-dialog"), "the install dialog opened by itself")
        size = "%.1f MB" % (product.releases.sizes["v1"] / 1048576)
        self.wait_for(lambda: self.text_of("figure-required") == size, "the download size " + size)
        self.shot("dashboard")

        self.step("3. Install into the default folder, pause and resume")
        # 3. Install through the dialog: progress with bytes and speed,
        # pause, resume, up to date, the tree equal to release 1.
        root = self.wait_for(lambda: self.by_testid("install-path").get_attribute("title"), "an install folder")
        self.shot("install-dialog")
        for _ in range(6):
            forward = self.by_testid("install-forward")
            if forward is None:
                break
            label = forward.text
            self.click("install-forward")
            if label == "Install":
                break
            self.wait_for(lambda: self.by_testid("install-forward") is None or self.by_testid("install-forward").text != label
                          or self.by_testid("install-forward").is_enabled(), "the next step")
        self.wait_for(lambda: self.status() == "updating", "the install running")
        self.wait_for(lambda: re.search(r"[\d.]+ [KMG]?B.*@ .*/s", self.text_of("button-line") or ""),
                      "progress with bytes and speed")
        self.shot("installing")
        self.click("action-button")
        self.wait_for(lambda: self.status() == "paused", "the install paused")
        self.shot("paused")
        # The rest comes at full speed.
        product.nginx.set_rate("0")
        self.click("action-button")
        self.wait_for(lambda: self.status() in ("updating", "up_to_date"), "the install resumed")
        self.wait_for(lambda: self.status() == "up_to_date", "the install finished", 60)
        self.wait_for(lambda: self.text_of("button-title") == "Play", "the Play button")
        self.assertEqual(release_differences(product.releases.tree("v1"), root), [])
        self.shot("installed")

        self.step("4. Play the stand-in game")
        # 4. Play: the stand-in game starts with the product's launch
        # arguments and the game sign-in token; the button reads "Playing"
        # while it runs and returns when it ends.
        open(product.game_hold, "w").close()
        self.click("action-button")
        started = self.wait_for(lambda: self.game_starts(), "the game started")
        self.assertEqual(len(started), 1)
        argv = started[0]["argv"]
        self.assertEqual(argv[0], os.path.join(root, js.GAME_EXECUTABLE))
        self.assertEqual(argv[1:3], js.LAUNCH_ARGS)
        self.assertEqual(argv[-4:], ["-login", "player-one", "-password", "game-token-1"])
        self.assertEqual(started[0]["cwd"], os.path.join(root, "Game"))
        self.wait_for(lambda: self.text_of("button-title") == "Playing", "the Playing button")
        self.shot("playing")
        os.remove(product.game_hold)
        self.wait_for(lambda: self.text_of("button-title") == "Play", "the Play button after the game")

        self.step("5. Release 2: the launcher started again shows the update, which downloads only what changed")
        # 5. The registry announces release 2; the player's next start of the
        # launcher shows the update, which brings the tree to release 2 with
        # at most 1.15 times the bytes it cannot avoid.
        product.publish("v2")
        ideal = product.releases.ideal_update_bytes(BIN_DIR)
        served = product.nginx.bundle_bytes()
        self.quit()
        launcher = self.launcher = js.Launcher(product, self.launcher_stderr + ".2")
        self.addCleanup(launcher.close)
        self.driver = launcher.attach()
        self.watch_console()
        # The session outlives the launcher: no second sign-in.
        self.wait_for(lambda: self.text_of("product-title") == "Orvalinde", "the dashboard after the start")
        # A new agent: its own address and token.
        self.api, self.token = self.services_address()
        self.tokens.append(self.token)
        self.wait_for(lambda: self.text_of("button-title") == "Update", "the update shown", 60)
        self.shot("update")
        self.click("action-button")
        self.wait_for(lambda: self.status() == "up_to_date", "the update finished", 60)
        self.wait_for(lambda: self.text_of("button-title") == "Play", "the Play button after the update")
        # Update is "update and play": the game starts again, signed in.
        restarted = self.wait_for(lambda: self.game_starts()[1:], "the game started after the update")
        self.assertEqual(restarted[0]["argv"][-4:], ["-login", "player-one", "-password", "game-token-1"])
        self.assertEqual(release_differences(product.releases.tree("v2"), root), [])
        spent = js.wait_until(lambda: product.nginx.bundle_bytes() - served, 5)
        print("the update downloaded %d bundle bytes, %.3f times the %d it cannot avoid" % (spent, spent / ideal, ideal),
              file=sys.stderr)
        self.assertLessEqual(spent, 1.15 * ideal)
        self.shot("updated")

        self.step("6. Damage a file and repair it from the game settings")
        # 6. A damaged file, repaired from the game settings.
        damaged = os.path.join(root, "Game", "Content", "level2.dat")
        with open(damaged, "r+b") as out:
            out.write(b"damaged")
        self.repair()
        self.assertEqual(release_differences(product.releases.tree("v2"), root), [])

        self.step("7. Quit from the window")
        # 7. Quit from the window: exit 0, the agent gone within 6 s, and
        # the token in no file, log or command line of the run.
        self.quit()
        self.assertEqual(self.token_leaks(), [])

    def services_address(self):
        """The agent's address and run token, as the page asks the launcher for them."""
        return tuple(self.driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            const shell = window.__orvalindeShell;
            Promise.all([shell.invoke("get_services_api_url", {}), shell.invoke("get_services_api_token", {})])
              .then(done, (e) => done([String(e), ""]));"""))

    def quit(self):
        """Closes the window from its title bar: the launcher exits 0 and its
        agent is gone within 6 s."""
        agents = [pid for pid in os.listdir("/proc") if pid.isdigit() and self.is_agent(pid)]
        self.assertTrue(agents)
        try:
            self.driver.find_element(By.CSS_SELECTOR, "[data-testid='title-bar'] button:last-of-type").click()
        except NoSuchWindowException:
            pass  # the window went before the click's answer
        self.assertEqual(self.launcher.process.wait(10), 0)
        self.assertTrue(js.wait_until(lambda: not any(os.path.exists("/proc/" + pid) for pid in agents), 6))

    def repair(self):
        self.click("user-menu")
        self.driver.find_element(By.XPATH, "//*[@role='menuitem'][contains(., 'Settings')]").click()
        self.click("settings-tab-" + PRODUCT)
        settings = self.wait_for(lambda: self.by_testid("game-settings"), "the game settings")
        self.shot("game-settings")
        repair = self.wait_for(lambda: settings.find_elements(By.XPATH, ".//button[normalize-space(.)='Repair']"),
                               "the Repair button")
        repair[0].click()
        self.wait_for(lambda: self.status() != "up_to_date", "the repair started")
        self.wait_for(lambda: self.status() == "up_to_date", "the repair finished", 60)
        self.shot("repaired")

    def game_starts(self):
        try:
            with open(self.product.game_record) as inp:
                return [json.loads(line) for line in inp]
        except FileNotFoundError:
            return []

    def is_agent(self, pid):
        try:
            return os.readlink("/proc/%s/exe" % pid) == os.path.join(self.product.install, "duskline")
        except OSError:
            return False

    def token_leaks(self):
        """Files of the run and command lines that hold one of the run's tokens."""
        leaks = []
        needles = [token.encode() for token in self.tokens]
        for folder, _, files in os.walk(self.product.work):
            for name in files:
                path = os.path.join(folder, name)
                if not os.path.isfile(path):
                    continue  # sockets and pipes hold no file contents
                try:
                    with open(path, "rb") as inp:
                        text = inp.read()
                    if any(needle in text for needle in needles):
                        leaks.append(path)
                except OSError:
                    pass
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as inp:
                    text = inp.read()
                if any(needle in text for needle in needles):
                    leaks.append("cmdline of %s" % pid)
            except OSError:
                pass
        return leaks


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
