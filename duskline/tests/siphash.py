#!/usr/bin/python3
"""SipHash with configurable rounds, written from the algorithm's paper, for
pinning test vectors. Usage: siphash.py C D KEYHEX MSGHEX -> 16 hex digits of
the 64-bit result."""
import sys

M = (1 << 64) - 1


def rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & M


def siphash(c, d, key, msg):
    k0 = int.from_bytes(key[:8], "little")
    k1 = int.from_bytes(key[8:], "little")
    v = [k0 ^ 0x736F6D6570736575, k1 ^ 0x646F72616E646F6D, k0 ^ 0x6C7967656E657261, k1 ^ 0x7465646279746573]

    def rnd():
        v[0] = (v[0] + v[1]) & M; v[1] = rotl(v[1], 13); v[1] ^= v[0]; v[0] = rotl(v[0], 32)
        v[2] = (v[2] + v[3]) & M; v[3] = rotl(v[3], 16); v[3] ^= v[2]
        v[0] = (v[0] + v[3]) & M; v[3] = rotl(v[3], 21); v[3] ^= v[0]
        v[2] = (v[2] + v[1]) & M; v[1] = rotl(v[1], 17); v[1] ^= v[2]; v[2] = rotl(v[2], 32)

    tail = len(msg) % 8
    for i in range(0, len(msg) - tail, 8):
        m = int.from_bytes(msg[i:i + 8], "little")
        v[3] ^= m
        for _ in range(c):
            rnd()
        v[0] ^= m
    last = (len(msg) & 0xFF) << 56 | int.from_bytes(msg[len(msg) - tail:], "little")
    v[3] ^= last
    for _ in range(c):
        rnd()
    v[0] ^= last
    v[2] ^= 0xFF
    for _ in range(d):
        rnd()
    return v[0] ^ v[1] ^ v[2] ^ v[3]


if __name__ == "__main__":
    c, d = int(sys.argv[1]), int(sys.argv[2])
    print("%016x" % siphash(c, d, bytes.fromhex(sys.argv[3]), bytes.fromhex(sys.argv[4])))
