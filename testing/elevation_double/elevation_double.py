#!/usr/bin/env python3
"""Stand-in for the elevation helper the launcher runs the agent through.

    elevation_double.py --status-fd N -- PROGRAM ARGS...

ELEVATION_DOUBLE_MODE chooses the answer: "grant" (default) writes "granted"
on descriptor N and becomes PROGRAM in place, as a real helper does once the
user agreed; "decline" writes "declined" and exits 1; "fail" exits 2 without a
word. ELEVATION_DOUBLE_RECORD, when set, names a file that gets one line per
run with the mode.
"""
import os
import sys


def main() -> int:
    args = sys.argv[1:]
    if len(args) < 4 or args[0] != "--status-fd" or args[2] != "--":
        print("usage: elevation_double.py --status-fd N -- PROGRAM ARGS...", file=sys.stderr)
        return 64
    fd = int(args[1])
    program = args[3:]
    mode = os.environ.get("ELEVATION_DOUBLE_MODE", "grant")
    record = os.environ.get("ELEVATION_DOUBLE_RECORD")
    if record:
        with open(record, "a", encoding="utf-8") as out:
            out.write(mode + "\n")
    if mode == "grant":
        os.write(fd, b"granted\n")
        os.close(fd)
        os.execv(program[0], program)
    if mode == "decline":
        os.write(fd, b"declined\n")
        return 1
    return 2


if __name__ == "__main__":
    sys.exit(main())
