#!/usr/bin/python3
"""A stand-in for the launcher's installer (tests only), served by the update
host and started by the launcher after the download verified.

On start it appends one JSON line to the file INSTALLER_DOUBLE_RECORD names:
  {"pid", "session_leader", "agent_running"}
"agent_running" is whether any other process has INSTALLER_DOUBLE_WATCH (the
agent's path) as an argument of its command line; "session_leader" whether
the installer was started in a session of its own. Then it ends with 0.
"""
import json
import os
import sys


def agent_running(watch):
    if not watch:
        return False
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if watch.encode() in args:
            return True
    return False


def main():
    record = os.environ.get("INSTALLER_DOUBLE_RECORD")
    if record:
        entry = {
            "pid": os.getpid(),
            "session_leader": os.getsid(0) == os.getpid(),
            "agent_running": agent_running(os.environ.get("INSTALLER_DOUBLE_WATCH", "")),
        }
        with open(record, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
