#!/usr/bin/python3
"""The launcher as a player starts it, against the local doubles of the
product journey (testing/product_journey/), 10 runs:

  dashboard: the launcher's start to the dashboard shown with the product,
             the sign-in through the browser double included (clicked as
             soon as the sign-in page shows);
  install:   the click on the install dialog's last button to the first
             progress frame on the download button (a fresh install each run);
  peer:      the agent's own start, exec to its URL file, beside a stand-in
             launcher process.

Prints the medians and their ratios to the peer's median.

    launcher_journey_bench.py BIN_DIR   (under xvfb-run -a)
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "product_journey"))
import journey_services as js  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

RUNS = 10


def text_of(driver, name):
    found = driver.find_elements(By.CSS_SELECTOR, '[data-testid="%s"]' % name)
    try:
        return found[0].get_attribute("textContent").strip() if found else None
    except Exception:  # noqa: BLE001 - the element went between the find and the read
        return None


def must(value, what):
    if not value:
        raise RuntimeError(what)
    return value


def quit_launcher(launcher):
    try:
        launcher.driver.find_element(By.CSS_SELECTOR, "[data-testid='title-bar'] button:last-of-type").click()
    except Exception:  # noqa: BLE001 - the window goes while the click is answered
        pass
    launcher.process.wait(20)
    launcher.close()


def one_run(product, number, sign_in):
    launcher = js.Launcher(product, os.path.join(product.work, "stderr-%d.txt" % number))
    try:
        return measured_run(launcher, sign_in)
    finally:
        launcher.close()


def measured_run(launcher, sign_in):
    started = launcher.started
    driver = launcher.attach()
    if sign_in:
        button = "//button[contains(., 'Continue with Orvalinde')]"
        must(js.wait_until(lambda: driver.find_elements(By.XPATH, button), 30), "the sign-in page")
        driver.find_element(By.XPATH, button).click()
    must(js.wait_until(lambda: text_of(driver, "product-title") == "Orvalinde", 60, 0.01), "the dashboard")
    dashboard = time.monotonic() - started
    if not driver.find_elements(By.CSS_SELECTOR, '[data-testid="install-dialog"]'):
        driver.find_element(By.CSS_SELECTOR, '[data-testid="action-button"]').click()
    must(js.wait_until(lambda: driver.find_elements(By.CSS_SELECTOR, '[data-testid="install-dialog"]'), 30), "the dialog")
    for _ in range(6):
        forward = must(js.wait_until(lambda: driver.find_elements(By.CSS_SELECTOR, '[data-testid="install-forward"]'),
                                     30), "the dialog's button")[0]
        must(js.wait_until(forward.is_enabled, 30), "an enabled button")
        label = forward.text
        if label == "Install":
            break
        forward.click()
        js.wait_until(lambda: text_of(driver, "install-forward") != label, 10, 0.01)
    clicked = time.monotonic()
    forward.click()
    must(js.wait_until(lambda: text_of(driver, "button-percent"), 60, 0.005), "a progress frame")
    install = time.monotonic() - clicked
    must(js.wait_until(lambda: text_of(driver, "button-title") == "Play", 120, 0.1), "the install's end")
    quit_launcher(launcher)
    return dashboard, install


def forget_install(product):
    """A fresh start for the next run: the game folder, the agent's records
    and the pages' session go."""
    shutil.rmtree(os.path.join(product.install, "resources"), ignore_errors=True)
    shutil.rmtree(os.path.join(product.work, "programdata"), ignore_errors=True)
    shutil.rmtree(os.path.join(product.work, "local"), ignore_errors=True)


def agent_start(bin_dir, work):
    """Exec of duskline to its URL file, beside a stand-in launcher."""
    folder = tempfile.mkdtemp(dir=work)
    image = os.path.join(folder, "orvalinde launcher")
    shutil.copy("/bin/sleep", image)
    stand_in = subprocess.Popen([image, "300"])
    url_file = os.path.join(folder, "url.json")
    env = {"PATH": "/usr/bin:/bin", "HOME": folder, "LOCALAPPDATA": os.path.join(folder, "local"),
           "ProgramData": os.path.join(folder, "pd"), "DUSKLINE_TOKEN": "bench-token",
           "DUSKLINE_REGISTRY_URL": "http://127.0.0.1:9/registry", "DUSKLINE_LOG_COLLECTOR_URL": "http://127.0.0.1:9/logs"}
    started = time.monotonic()
    agent = subprocess.Popen([os.path.join(bin_dir, "duskline"), "--launcher-pid", str(stand_in.pid), "--url-file",
                              url_file], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    must(js.wait_until(lambda: os.path.exists(url_file) and os.path.getsize(url_file) > 0, 20, 0.001), "the URL file")
    elapsed = time.monotonic() - started
    for process in (agent, stand_in):
        process.terminate()
        process.wait()
    return elapsed


def main():
    bin_dir = os.path.abspath(sys.argv[1])
    product = js.Product(bin_dir, rate="4m")
    try:
        dashboards, installs, peers = [], [], []
        for number in range(1, RUNS + 1):
            forget_install(product)
            dashboard, install = one_run(product, number, sign_in=True)
            dashboards.append(dashboard)
            installs.append(install)
            peers.append(agent_start(bin_dir, product.work))
    finally:
        product.close()
    peer = statistics.median(peers)
    print("launcher journey, %d runs (medians)" % RUNS)
    print("  agent start, exec to URL file     %8.1f ms  (peer)" % (peer * 1000))
    for name, values in (("launcher start to dashboard shown", dashboards),
                         ("Install click to first progress  ", installs)):
        median = statistics.median(values)
        print("  %s %8.1f ms  %6.1fx the peer" % (name, median * 1000, median / peer))


if __name__ == "__main__":
    main()
