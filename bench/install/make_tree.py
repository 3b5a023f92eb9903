#!/usr/bin/env python3
"""Writes a game-like tree and its next release for install_bench.

make_tree.py OUT [--files N] [--bytes B] [--changed FRACTION] [--seed S]

OUT/r1: N files of log-normal sizes (1 KiB to 200 MiB, scaled to B bytes in
all), half compressible (text made of a seeded word list), half random, in
nested folders. OUT/r2: a copy of r1 in which FRACTION of the files changed,
split evenly between edits in place, inserted bytes, deletions, renames and
new files. Deterministic for a seed; every file's time is a fixed second plus
a nanosecond part, as files written on most disks have.
"""

import argparse
import math
import os
import random
import shutil

KIB = 1024
MIB = 1024 * KIB


def sizes(rng, count, total):
    raw = [math.exp(rng.gauss(10.5, 2.0)) for _ in range(count)]
    raw = [min(max(s, KIB), 200 * MIB) for s in raw]
    scale = total / sum(raw)
    return [int(min(max(s * scale, KIB), 200 * MIB)) for s in raw]


class Content:
    def __init__(self, rng):
        self.rng = rng
        words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10)))
                 for _ in range(4096)]
        text = b" ".join(rng.choice(words) for _ in range(300000))
        self.text = text  # about 2 MiB that zstd shrinks to a third or so

    def make(self, size, compressible):
        if not compressible:
            return self.rng.randbytes(size)
        out = bytearray()
        while len(out) < size:
            start = self.rng.randrange(len(self.text) - 1)
            out += self.text[start:start + self.rng.randint(4 * KIB, 256 * KIB)]
        return bytes(out[:size])


def write(path, data, stamp):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, ns=(stamp, stamp))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--files", type=int, default=20000)
    ap.add_argument("--bytes", type=int, default=int(2.08 * 1024 * MIB))
    ap.add_argument("--changed", type=float, default=0.05)
    ap.add_argument("--seed", type=int, default=20261217)
    a = ap.parse_args()

    rng = random.Random(a.seed)
    content = Content(rng)
    r1 = os.path.join(a.out, "r1")
    r2 = os.path.join(a.out, "r2")
    for d in (r1, r2):
        shutil.rmtree(d, ignore_errors=True)
    stamp = 1_700_000_000 * 1_000_000_000 + 123_456_789

    rels = []
    kinds = []
    for i, size in enumerate(sizes(rng, a.files, a.bytes)):
        rel = os.path.join(f"Data{i % 7}", f"Pack{(i // 7) % 41}", f"file{i:06d}.bin")
        compressible = i % 2 == 0
        write(os.path.join(r1, rel), content.make(size, compressible), stamp)
        rels.append(rel)
        kinds.append(compressible)

    shutil.copytree(r1, r2, copy_function=shutil.copy2)
    changed = rng.sample(range(len(rels)), max(5, int(len(rels) * a.changed)))
    later = stamp + 86_400 * 1_000_000_000
    for n, i in enumerate(changed):
        path = os.path.join(r2, rels[i])
        kind = n % 5
        if kind == 3:  # deleted
            os.remove(path)
            continue
        if kind == 4:  # renamed
            os.rename(path, os.path.join(r2, os.path.dirname(rels[i]), "moved_" + os.path.basename(rels[i])))
            continue
        with open(path, "rb") as f:
            data = bytearray(f.read())
        at = rng.randrange(max(1, len(data)))
        piece = content.make(rng.randint(100, 64 * KIB), kinds[i])
        if kind == 0:  # edited in place
            data[at:at + len(piece)] = piece
        elif kind == 1:  # bytes inserted
            data[at:at] = piece
        else:  # a new file beside it
            path = os.path.join(r2, os.path.dirname(rels[i]), f"new{i:06d}.bin")
            data = piece
        write(path, bytes(data), later)


if __name__ == "__main__":
    main()
