#!/usr/bin/env python3
"""Launcher start-up under an X display: exec to the splash window mapped and
to the main window shown (its page signals ready as soon as it is there), over
10 runs, against a minimal WebKitGTK window's exec to mapped in the same run.

    xvfb-run -a -s "-screen 0 1920x1080x24" python3 bench/launcher_start/launcher_start.py BIN_DIR SOURCE_DIR
"""
import os
import statistics
import subprocess
import sys
import threading
import time

BIN_DIR, SOURCE_DIR = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
sys.argv = [sys.argv[0], BIN_DIR, SOURCE_DIR]
sys.path.insert(0, os.path.join(SOURCE_DIR, "launcher", "app", "tests"))
import launcher_windows_e2e as e2e  # noqa: E402

RUNS = 10


def viewable(label):
    info = e2e.window_info(label)
    return bool(info and info["viewable"])


def peer_viewable():
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    for line in tree.splitlines():
        if '"bench-peer":' in line:
            info = subprocess.run(["xwininfo", "-id", line.split()[0]], capture_output=True, text=True).stdout
            return "IsViewable" in info
    return False


def poll(predicate, start, limit=30.0):
    while time.monotonic() - start < limit:
        if predicate():
            return time.monotonic() - start
        time.sleep(0.005)
    return float("nan")


def launcher_run():
    launcher = e2e.Launcher()
    driver = launcher.driver

    def ready():
        if driver.wait_hello("main", timeout=30):
            driver.send("main", "signal_ready", {"status": "ready"})

    threading.Thread(target=ready, daemon=True).start()
    start = time.monotonic()
    launcher.start()
    splash = poll(lambda: viewable("splash"), start)
    main = poll(lambda: viewable("main"), start)
    driver.send("main", "close_window")
    launcher.proc.wait(timeout=30)
    launcher.close()
    return splash, main


def peer_run():
    start = time.monotonic()
    proc = subprocess.Popen([os.path.join(BIN_DIR, "bench_minimal_webview")], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    mapped = poll(peer_viewable, start)
    proc.kill()
    proc.wait()
    return mapped


def main():
    splash, shown, peer = [], [], []
    e2e.setUpModule()  # the local update host every launcher run checks
    try:
        for _ in range(RUNS):
            s, m = launcher_run()
            splash.append(s)
            shown.append(m)
            peer.append(peer_run())
    finally:
        e2e.tearDownModule()
    med = statistics.median
    print("launcher start, %d runs (median, slowest), in ms" % RUNS)
    print("  exec to splash mapped: %.0f, %.0f" % (med(splash) * 1000, max(splash) * 1000))
    print("  exec to main shown:    %.0f, %.0f" % (med(shown) * 1000, max(shown) * 1000))
    print("  peer exec to mapped:   %.0f, %.0f" % (med(peer) * 1000, max(peer) * 1000))
    print("  splash / peer: %.2f   main / peer: %.2f" % (med(splash) / med(peer), med(shown) / med(peer)))


if __name__ == "__main__":
    main()
