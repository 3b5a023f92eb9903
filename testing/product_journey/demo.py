#!/usr/bin/python3
"""scripts/demo on the user's display: the local doubles and nginx with the
sample game, and the installed launcher against them, until the player
closes its window. Prints what it starts and where things are.

    demo.py BIN_DIR
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import journey_services as js  # noqa: E402


def main():
    product = js.Product(os.path.abspath(sys.argv[1]), log=print)
    try:
        print("launcher installed in " + product.install)
        launcher = js.Launcher(product, os.path.join(product.work, "launcher-stderr.txt"), automation=False)
        print("the launcher is open: sign in (the sign-in double accepts anyone), install, play and repair;")
        print("close its window to end the demo. The desktop log: " +
              os.path.join(product.work, "local", "ProjectOrvalinde", "Logs", "Orvalinde Launcher.log"))
        code = launcher.process.wait()
        print("the launcher exited with %d" % code)
        launcher.close()
        return 0 if code == 0 else 1
    finally:
        product.close()


if __name__ == "__main__":
    sys.exit(main())
