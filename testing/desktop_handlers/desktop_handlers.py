#!/usr/bin/env python3
"""Default applications that record what they were asked to open.

install(root) writes a .desktop file and a mimeapps.list in a temporary XDG
folder making this script the handler of http, https, mailto and folders,
and returns the environment that points GIO at them; install(root,
web=False) leaves http and https without any handler (the machine's own
browsers included). Run as a handler (desktop_handlers.py --record FILE
TARGET...), it appends one line per target to FILE.

A browser in following mode: set_browser(root, mode) makes the handler act
on each web address it records as a browser would at a sign-in service:
GET the address without following, then GET its Location (the launcher's
loopback callback) and keep that page (pages(root); a visit's pages appear
together once it has ended, which can be after the launcher's answer). A registration page
("/register?redirect=...") is left at once for its redirect, as the web
site does. Modes: "follow"; "favicon" (the page icon of the Location's host
first); "preconnect" (a silent connection to it first, closed after the
page came); "nothing" (record only).
"""
import glob
import http.client
import json
import os
import socket
import ssl
import sys
import urllib.parse

SCHEMES = ("x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto", "inode/directory")
WEB = ("x-scheme-handler/http", "x-scheme-handler/https")


def install(root, web=True):
    data = os.path.join(root, "xdg-data")
    config = os.path.join(root, "xdg-config")
    record = os.path.join(root, "opened.txt")
    apps = os.path.join(data, "applications")
    os.makedirs(apps, exist_ok=True)
    os.makedirs(config, exist_ok=True)
    schemes = [s for s in SCHEMES if web or s not in WEB]
    with open(os.path.join(apps, "orv-recorder.desktop"), "w", encoding="utf-8") as out:
        out.write(
            "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\n"
            "Exec=%s %s --record %s %%u\nMimeType=%s;\n"
            % (sys.executable, os.path.abspath(__file__), record, ";".join(schemes))
        )
    with open(os.path.join(config, "mimeapps.list"), "w", encoding="utf-8") as out:
        out.write("[Default Applications]\n")
        for mime in schemes:
            out.write("%s=orv-recorder.desktop\n" % mime)
        if not web:
            # The machine's browsers would take over otherwise.
            others = []
            for path in glob.glob("/usr/share/applications/*.desktop"):
                with open(path, encoding="utf-8", errors="replace") as inp:
                    if any(mime in inp.read() for mime in WEB):
                        others.append(os.path.basename(path))
            out.write("[Removed Associations]\n")
            for mime in WEB:
                out.write("%s=%s\n" % (mime, ";".join(others + ["orv-recorder.desktop"]) + ";"))
    env = {"XDG_DATA_HOME": data, "XDG_CONFIG_HOME": config, "XDG_DATA_DIRS": data + ":/usr/local/share:/usr/share"}
    return record, env


def opened(record):
    try:
        with open(record, encoding="utf-8") as inp:
            return [line.rstrip("\n") for line in inp]
    except FileNotFoundError:
        return []


def set_browser(root, mode, ca_file=None):
    with open(os.path.join(root, "browser.json"), "w", encoding="utf-8") as out:
        json.dump({"mode": mode, "ca_file": ca_file}, out)


def pages(root):
    """What the following browser got: one {url, status, body} per page."""
    try:
        with open(os.path.join(root, "browser-pages.jsonl"), encoding="utf-8") as inp:
            return [json.loads(line) for line in inp]
    except FileNotFoundError:
        return []


def _get(url, ca_file):
    """(status, Location, body) of one GET that is not followed."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme == "https":
        context = ssl.create_default_context(cafile=ca_file)
        conn = http.client.HTTPSConnection(parts.hostname, parts.port, timeout=30, context=context)
    else:
        conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=30)
    try:
        conn.request("GET", (parts.path or "/") + ("?" + parts.query if parts.query else ""))
        response = conn.getresponse()
        return response.status, response.getheader("Location"), response.read().decode("utf-8", "replace")
    finally:
        conn.close()


def _follow(root, url, settings):
    mode, ca_file = settings.get("mode"), settings.get("ca_file")
    if mode == "nothing":
        return
    parts = urllib.parse.urlsplit(url)
    redirect = urllib.parse.parse_qs(parts.query).get("redirect")
    if parts.path.endswith("/register") and redirect:
        url = redirect[0]
    kept = []
    status, location, body = _get(url, ca_file)
    kept.append({"url": url, "status": status, "body": body})
    silent = None
    if location:
        target = urllib.parse.urlsplit(location)
        if mode == "favicon":
            icon = "http://%s:%d/favicon.ico" % (target.hostname, target.port)
            try:
                status, _, body = _get(icon, ca_file)
                kept.append({"url": icon, "status": status, "body": body})
            except OSError as error:
                kept.append({"url": icon, "status": None, "body": str(error)})
        if mode == "preconnect":
            silent = socket.create_connection((target.hostname, target.port))
        try:
            status, _, body = _get(location, ca_file)
            kept.append({"url": location, "status": status, "body": body})
        except OSError as error:
            kept.append({"url": location, "status": None, "body": str(error)})
    if silent:
        silent.close()
    # The whole visit appears at once (written aside, then renamed): the
    # launcher may answer before this ends, and a test reading the pages
    # then sees either none of the visit's pages or all of them.
    path = os.path.join(root, "browser-pages.jsonl")
    before = ""
    if os.path.exists(path):
        with open(path, encoding="utf-8") as inp:
            before = inp.read()
    with open(path + ".tmp", "w", encoding="utf-8") as out:
        out.write(before + "".join(json.dumps(page) + "\n" for page in kept))
    os.replace(path + ".tmp", path)


def _record(record, targets):
    with open(record, "a", encoding="utf-8") as out:
        for target in targets:
            out.write(target + "\n")
    root = os.path.dirname(record)
    try:
        with open(os.path.join(root, "browser.json"), encoding="utf-8") as inp:
            settings = json.load(inp)
    except FileNotFoundError:
        return
    for target in targets:
        if target.startswith(("http://", "https://")):
            _follow(root, target, settings)


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "--record":
        _record(sys.argv[2], sys.argv[3:])
        sys.exit(0)
    print("usage: desktop_handlers.py --record FILE TARGET...", file=sys.stderr)
    sys.exit(64)
