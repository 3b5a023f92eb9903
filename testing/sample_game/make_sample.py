#!/usr/bin/python3
"""Writes two versions of a small sample game, v1/ and v2/, under OUT.

v2 differs from v1 by one change of each kind an update meets: a 100-byte
edit in one file, 50 KB inserted into another, a file deleted, and a new
file built from pieces of others. The bytes come from a fixed seed, so every
run writes the same folders; every file gets the same modification time.
"""
import os
import random
import sys

MTIME = 1_700_000_000


def blob(rng, n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def write(root, rel, data):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (MTIME, MTIME))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_sample.py OUT")
    out = sys.argv[1]
    rng = random.Random(20261215)
    v1 = {
        "Game/Binaries/game.bin": blob(rng, 1_500_000),
        "Game/Content/level1.dat": blob(rng, 1_200_000),
        "Game/Content/level2.dat": blob(rng, 900_000),
        "Game/Content/intro.bik": blob(rng, 600_000),
        "Game/readme.txt": b"Sample game\n" * 50,
    }
    v2 = dict(v1)
    edited = bytearray(v1["Game/Binaries/game.bin"])
    edited[700_000:700_100] = blob(rng, 100)  # a 100-byte edit
    v2["Game/Binaries/game.bin"] = bytes(edited)
    level1 = v1["Game/Content/level1.dat"]
    v2["Game/Content/level1.dat"] = level1[:400_000] + blob(rng, 50 * 1024) + level1[400_000:]  # 50 KB inserted
    del v2["Game/Content/intro.bik"]  # deleted
    level2 = v1["Game/Content/level2.dat"]
    v2["Game/Content/level3.dat"] = level2[100_000:400_000] + level1[600_000:900_000]  # pieces of others
    for version, files in (("v1", v1), ("v2", v2)):
        for rel, data in files.items():
            write(os.path.join(out, version), rel, data)


if __name__ == "__main__":
    main()
