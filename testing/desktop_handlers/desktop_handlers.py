#!/usr/bin/env python3
"""Default applications that only record what they were asked to open.

install(root) writes a .desktop file and a mimeapps.list in a temporary XDG
folder making this script the handler of http, https, mailto and folders,
and returns the environment that points GIO at them. Run as a handler
(desktop_handlers.py --record FILE TARGET...), it appends one line per
target to FILE.
"""
import os
import sys

SCHEMES = ("x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto", "inode/directory")


def install(root):
    data = os.path.join(root, "xdg-data")
    config = os.path.join(root, "xdg-config")
    record = os.path.join(root, "opened.txt")
    apps = os.path.join(data, "applications")
    os.makedirs(apps, exist_ok=True)
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(apps, "orv-recorder.desktop"), "w", encoding="utf-8") as out:
        out.write(
            "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\n"
            "Exec=%s %s --record %s %%u\nMimeType=%s;\n"
            % (sys.executable, os.path.abspath(__file__), record, ";".join(SCHEMES))
        )
    with open(os.path.join(config, "mimeapps.list"), "w", encoding="utf-8") as out:
        out.write("[Default Applications]\n")
        for mime in SCHEMES:
            out.write("%s=orv-recorder.desktop\n" % mime)
    env = {"XDG_DATA_HOME": data, "XDG_CONFIG_HOME": config, "XDG_DATA_DIRS": data + ":/usr/local/share:/usr/share"}
    return record, env


def opened(record):
    try:
        with open(record, encoding="utf-8") as inp:
            return [line.rstrip("\n") for line in inp]
    except FileNotFoundError:
        return []


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "--record":
        with open(sys.argv[2], "a", encoding="utf-8") as out:
            for target in sys.argv[3:]:
                out.write(target + "\n")
        sys.exit(0)
    print("usage: desktop_handlers.py --record FILE TARGET...", file=sys.stderr)
    sys.exit(64)
