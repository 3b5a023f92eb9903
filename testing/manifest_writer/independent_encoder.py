#!/usr/bin/python3
"""An encoder of release manifest files written apart from the C++ code.

It writes MessagePack by hand, compresses with the `zstd` command, takes the
XXH64 id from `xxhsum` and signs with the `openssl` command. For each file it
also writes what `patcher_tool manifest dump` must answer: the JSON document
for good files, the last error line for broken ones.

usage: independent_encoder.py OUT_DIR   (writes OUT_DIR/cases.json)
"""

import json
import os
import struct
import subprocess
import sys

# ---------------------------------------------------------------- MessagePack


def mp_int(v):
    if 0 <= v < 0x80:
        return bytes([v])
    if -32 <= v < 0:
        return struct.pack(">b", v)
    if v >= 0:
        for marker, fmt, limit in ((0xCC, ">B", 1 << 8), (0xCD, ">H", 1 << 16), (0xCE, ">I", 1 << 32),
                                   (0xCF, ">Q", 1 << 64)):
            if v < limit:
                return bytes([marker]) + struct.pack(fmt, v)
    for marker, fmt, limit in ((0xD0, ">b", 1 << 7), (0xD1, ">h", 1 << 15), (0xD2, ">i", 1 << 31),
                               (0xD3, ">q", 1 << 63)):
        if -limit <= v:
            return bytes([marker]) + struct.pack(fmt, v)
    raise ValueError(v)


def mp_str(s):
    b = s.encode("utf-8")
    n = len(b)
    if n < 32:
        return bytes([0xA0 | n]) + b
    if n < 1 << 8:
        return bytes([0xD9, n]) + b
    if n < 1 << 16:
        return b"\xda" + struct.pack(">H", n) + b
    return b"\xdb" + struct.pack(">I", n) + b


def mp_bin(b):
    n = len(b)
    if n < 1 << 8:
        return bytes([0xC4, n]) + b
    if n < 1 << 16:
        return b"\xc5" + struct.pack(">H", n) + b
    return b"\xc6" + struct.pack(">I", n) + b


def mp_array_head(n):
    if n < 16:
        return bytes([0x90 | n])
    if n < 1 << 16:
        return b"\xdc" + struct.pack(">H", n)
    return b"\xdd" + struct.pack(">I", n)


def mp_map_head(n):
    if n < 16:
        return bytes([0x80 | n])
    if n < 1 << 16:
        return b"\xde" + struct.pack(">H", n)
    return b"\xdf" + struct.pack(">I", n)


# Field lists of every record, in wire order: (name, kind)
FIELDS = {
    "Manifest": [("bundles", ["Bundle"]), ("tags", ["Tag"]), ("files", ["File"]), ("directories", ["Directory"]),
                 ("keys", ["EncryptionKey"]), ("chunking_parameters", ["ChunkingParameterSet"])],
    "Bundle": [("id", "int"), ("endpoint_group_id", "int"), ("chunks", ["Chunk"])],
    "Chunk": [("id", "int"), ("compressed_size", "int"), ("uncompressed_size", "int")],
    "Tag": [("id", "int"), ("name", "str")],
    "File": [("id", "int"), ("directory_id", "int"), ("size", "int"), ("name", "str"), ("tags", "int"),
             ("is_symlink_directory", "int"), ("chunk_ids", ["int"]), ("executable", "int"),
             ("symlink_target", "optstr"), ("key_id", "int"), ("chunking_parameter_set_id", "int"),
             ("file_type", "int"), ("read_only", "int"), ("timestamp", "int")],
    "Directory": [("id", "int"), ("parent_id", "int"), ("name", "str")],
    "EncryptionKey": [("id", "int"), ("data", "bytes")],
    "ChunkingParameterSet": [("id", "int"), ("version", "int"), ("min_chunk_size", "int"), ("chunk_size", "int"),
                             ("max_chunk_size", "int")],
}


def encode_value(kind, value, form):
    if isinstance(kind, list):
        return mp_array_head(len(value)) + b"".join(encode_value(kind[0], v, form) for v in value)
    if kind == "int":
        return mp_int(value)
    if kind == "str":
        return mp_str(value)
    if kind == "optstr":
        return b"\xc0" if value is None else mp_str(value)
    if kind == "bytes":
        return mp_bin(value)
    return encode_record(kind, value, form)


def encode_record(record, value, form):
    fields = FIELDS[record]
    if form == "array":
        return mp_array_head(len(fields)) + b"".join(encode_value(k, value[n], form) for n, k in fields)
    # Map forms: fields in reverse order, absent link targets left out, and
    # an unknown key that must be skipped.
    entries = []
    for pos, (name, kind) in reversed(list(enumerate(fields))):
        if kind == "optstr" and value[name] is None:
            continue
        key = mp_int(pos) if form == "map-positions" else mp_str(name)
        entries.append(key + encode_value(kind, value[name], form))
    entries.append(mp_str("comment") + mp_map_head(1) + mp_str("nested") + mp_array_head(2) + b"\xc3\xc0")
    return mp_map_head(len(entries)) + b"".join(entries)


# ---------------------------------------------------------------- the model


def file_record(**kw):
    record = {"id": 0, "directory_id": 0, "size": 0, "name": "", "tags": 0, "is_symlink_directory": 0,
              "chunk_ids": [], "executable": 0, "symlink_target": None, "key_id": 0,
              "chunking_parameter_set_id": 0, "file_type": 0, "read_only": 0, "timestamp": 0}
    record.update(kw)
    return record


def model():
    return {
        "bundles": [
            {"id": 0x7000000000000001, "endpoint_group_id": 65535, "chunks": [
                {"id": 11, "compressed_size": 1000, "uncompressed_size": 4096},
                {"id": -9000000000000000000, "compressed_size": 2147483647, "uncompressed_size": -5}]},
            {"id": -2, "endpoint_group_id": 0, "chunks": []},
        ],
        "tags": [{"id": 1, "name": "base"}, {"id": 64, "name": "dlc_\u00e9t\u00e9"}, {"id": 0, "name": ""}],
        "files": [
            # A file's size is the sum of its chunks' (each read as an
            # unsigned 32-bit value), or the reader refuses the record; the
            # largest u64 rides on the link, whose size nothing checks.
            file_record(id=1, directory_id=2, size=4096 + (2 ** 32 - 5), name="game.exe", tags=1,
                        chunk_ids=[11, -9000000000000000000], executable=1, key_id=3,
                        chunking_parameter_set_id=2, file_type=3, timestamp=133000000000000000),
            file_record(id=2, directory_id=1, size=18446744073709551615, name="link", symlink_target="Bin/game.exe",
                        is_symlink_directory=0),
            file_record(id=3, directory_id=0, name="notes\\read me.txt", symlink_target="", read_only=1,
                        tags=(1 << 63)),
            file_record(id=4, directory_id=77, name="x" * 40, file_type=255),
        ],
        "directories": [{"id": 1, "parent_id": 0, "name": "Game"}, {"id": 2, "parent_id": 1, "name": "Bin"},
                        {"id": 3, "parent_id": 0, "name": ""}],
        "keys": [{"id": 3, "data": bytes(range(0, 256, 8))}],
        "chunking_parameters": [{"id": 2, "version": 1, "min_chunk_size": 4096, "chunk_size": 65536,
                                 "max_chunk_size": 4294967295}],
    }


def expected_manifest(m):
    dirs = {d["id"]: d for d in m["directories"]}

    def dir_path(i):
        d = dirs.get(i)
        if i == 0 or d is None or d["name"] == "":
            return None
        parent = dir_path(d["parent_id"]) if d["parent_id"] != 0 else None
        return parent + "/" + d["name"] if parent else d["name"]

    out = {}
    for name, kind in FIELDS["Manifest"]:
        out[name] = [dict(r) for r in m[name]]
    for f in out["files"]:
        p = dir_path(f["directory_id"])
        f["path"] = p + "/" + f["name"] if p else f["name"]
    for d in out["directories"]:
        d["path"] = dir_path(d["id"])
    for k in out["keys"]:
        k["data"] = k["data"].hex()
    return out


# ---------------------------------------------------------------- file pieces


def run(argv, data=None):
    return subprocess.run(argv, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True).stdout


def zstd(data, out_dir):
    return run(["zstd", "-q", "-c"], data)


def xxh64(data, out_dir):
    path = os.path.join(out_dir, "body.tmp")
    with open(path, "wb") as f:
        f.write(data)
    text = run(["xxhsum", "-H1", path]).decode().split()[0]
    os.remove(path)
    return int(text[-16:], 16)


def sign(data, out_dir):
    path = os.path.join(out_dir, "signed.tmp")
    with open(path, "wb") as f:
        f.write(data)
    sig = run(["openssl", "dgst", "-sha256", "-sign", os.path.join(out_dir, "private.pem"), path])
    os.remove(path)
    return sig


def header(manifest_id, body_offset, body_length, size, signed, major=3, minor=0, magic=b"OMAN"):
    return magic + bytes([major, minor, 0x5A, 1 if signed else 0]) + struct.pack(
        "<IIQI", body_offset, body_length, manifest_id, size)


def build(body, out_dir, signed, gap=b"", manifest_id=None, compressed=None):
    compressed = zstd(body, out_dir) if compressed is None else compressed
    mid = xxh64(body, out_dir) if manifest_id is None else manifest_id
    data = header(mid, 28 + len(gap), len(compressed), len(body), signed) + gap + compressed
    return data + sign(data, out_dir) if signed else data


def header_json(data):
    offset, length, mid, size = struct.unpack("<IIQI", data[8:28])
    return {"manifest_id": "%016X" % mid, "body_offset": offset, "body_length": length,
            "uncompressed_size": size, "signed": data[7] != 0}


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    private = os.path.join(out_dir, "private.pem")
    run(["openssl", "genrsa", "-out", private, "2048"])
    run(["openssl", "rsa", "-in", private, "-RSAPublicKey_out", "-outform", "DER", "-out",
         os.path.join(out_dir, "public.der")])
    key = ["--public-key", os.path.join(out_dir, "public.der")]

    m = model()
    expected = expected_manifest(m)
    cases = []

    def add(name, data, args, expect_json=None, error=None):
        path = os.path.join(out_dir, name + ".manifest")
        with open(path, "wb") as f:
            f.write(data)
        case = {"name": name, "file": path, "args": args}
        if error is None:
            case["json"] = {"header": header_json(data), "manifest": expect_json}
        else:
            case["error"] = error
        cases.append(case)

    for form in ("array", "map", "map-positions"):
        body = encode_record("Manifest", m, form)
        add(form + "-unsigned", build(body, out_dir, False), [], expected)
        signed = build(body, out_dir, True, gap=b"\x01\x02\x03")
        add(form + "-signed", signed, key, expected)
        add(form + "-signed-no-key", signed, [], expected)

    body = encode_record("Manifest", m, "array")
    good = build(body, out_dir, False)
    signed = build(body, out_dir, True)
    compressed = zstd(body, out_dir)
    body_id = xxh64(body, out_dir)
    tampered = bytearray(signed)
    tampered[40] ^= 0xFF
    bad = "Invalid data: "
    add("truncated-header", good[:27], [], error=bad + "Truncated manifest header")
    add("bad-magic", b"OMAX" + good[4:], [], error=bad + "Invalid manifest header signature")
    add("version-3-1", good[:5] + b"\x01" + good[6:], [], error=bad + "Unsupported manifest version 3.1")
    add("tampered-signed", bytes(tampered), key, error=bad + "Invalid 256-byte digital signature")
    add("unsigned-with-key", good, key, error=bad + "No manifest signature found")
    add("signed-cut-signature", signed[:-1], key, error=bad + "Invalid 255-byte digital signature")
    add("wrong-id", build(body, out_dir, False, manifest_id=0x0123456789ABCDEF), [],
        error=bad + "Invalid manifest ID %016X: Expected 0123456789ABCDEF" % body_id)
    add("size-limit", good, ["--size-limit", str(len(body) - 1)], error=bad + "Manifest too large at %d bytes" % len(body))
    add("size-limit-equal", good, ["--size-limit", str(len(body))], expected)
    add("trailing-byte", good + b"\x00", [], error=bad + "Trailing data after manifest body")
    add("cut-frame", build(body, out_dir, False, compressed=compressed[:-4]), [],
        error=bad + "Error decompressing manifest body: incomplete frame")
    add("bad-zstd-magic", build(body, out_dir, False, compressed=b"\x28\xb5\x2f\xfe" + compressed[4:]), [],
        error=bad + "Invalid zstd magic number: 0xFE2FB528")
    skippable = b"\x5f\x2a\x4d\x18" + struct.pack("<I", 2) + b"zz" + compressed
    add("skippable-first", build(body, out_dir, False, compressed=skippable), [], expected)
    seven = mp_array_head(7) + body[1:] + b"\x90"
    add("array-of-7", build(seven, out_dir, False), [],
        error=bad + "Error decoding msgpack manifest body: array had incorrect length, expected 6")
    evil = model()
    evil["files"][0]["name"] = ".."
    add("unsafe-name", build(encode_record("Manifest", evil, "map"), out_dir, False), [],
        error=bad + 'Unsafe file name in manifest: ".."')
    evil = model()
    evil["files"][1]["symlink_target"] = "../../../etc/passwd"
    add("unsafe-link", build(encode_record("Manifest", evil, "array"), out_dir, False), [],
        error=bad + 'Unsafe symbolic link target in manifest: "../../../etc/passwd"')
    flag_true = mp_map_head(1) + mp_int(2) + mp_array_head(1) + mp_map_head(1) + mp_int(7) + b"\xc3"
    add("flag-true", build(flag_true, out_dir, False), [],
        error=bad + "Error decoding msgpack manifest body: invalid type: boolean `true`, expected u8")

    os.remove(private)
    with open(os.path.join(out_dir, "cases.json"), "w") as f:
        json.dump(cases, f, indent=1)


if __name__ == "__main__":
    main()
