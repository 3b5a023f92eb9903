#!/usr/bin/python3
"""Runs a command on an Xvfb display of its own, for the window tests.

    virtual_display.py [-s "SERVER ARGS"] COMMAND [ARG...]

Like xvfb-run -a, but the server picks its display number itself
(-displayfd): with xvfb-run -a two runs starting together could pick the same
free-looking number, and the command of the one whose server lost then met
the other's server with the wrong cookie ("cannot open the display").

The server takes only clients with its cookie (an Xauthority file of its own,
given to the command as XAUTHORITY), listens on no TCP port and is stopped
when the command ends. The exit status is the command's. SERVER ARGS default
to "-screen 0 1280x1024x24".
"""
import os
import secrets
import shlex
import signal
import subprocess
import sys
import tempfile


def add_cookie(auth, display, cookie):
    subprocess.run(["xauth", "-q", "-f", auth, "add", display, "MIT-MAGIC-COOKIE-1", cookie], check=True)


def read_display_number(fd):
    """What Xvfb writes to the -displayfd pipe once it is ready: the number
    and a newline; empty when it ended first."""
    text = b""
    while not text.endswith(b"\n"):
        chunk = os.read(fd, 64)
        if not chunk:
            break
        text += chunk
    return text.decode().strip()


def main(argv):
    server_args = ["-screen", "0", "1280x1024x24"]
    if len(argv) >= 2 and argv[0] == "-s":
        server_args, argv = shlex.split(argv[1]), argv[2:]
    if not argv:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 64
    with tempfile.TemporaryDirectory(prefix="orv-display-") as folder:
        auth = os.path.join(folder, "Xauthority")
        cookie = secrets.token_hex(16)
        # The server takes every cookie of the file it is started with,
        # whatever display an entry names; the command's client looks up
        # the entry of its display, added once the number is known.
        open(auth, "w").close()
        add_cookie(auth, ":0", cookie)
        ready, ready_out = os.pipe()
        with open(os.path.join(folder, "xvfb.log"), "w") as log:
            server = subprocess.Popen(["Xvfb", "-displayfd", str(ready_out), "-auth", auth, "-nolisten", "tcp", *server_args],
                                      pass_fds=(ready_out,), stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        os.close(ready_out)
        command = None

        def stop(signum, _frame):
            if command is not None and command.poll() is None:
                command.send_signal(signum)

        signal.signal(signal.SIGTERM, stop)
        signal.signal(signal.SIGINT, stop)
        try:
            number = read_display_number(ready)
            os.close(ready)
            if not number:
                with open(os.path.join(folder, "xvfb.log")) as log:
                    print("Xvfb did not start:\n" + log.read(), file=sys.stderr)
                return 1
            display = ":" + number
            add_cookie(auth, display, cookie)
            command = subprocess.Popen(argv, env=dict(os.environ, DISPLAY=display, XAUTHORITY=auth))
            return command.wait()
        finally:
            server.terminate()
            server.wait()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
