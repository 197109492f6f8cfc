#!/usr/bin/env python3
"""Outside oracle for firmware NIDs.

Reads the registry row files (HLE_ROW / HLE_STUB_ROW lines), computes the NID of every
function name with hashlib's SHA-1 (name bytes + the fixed 16-byte suffix, first four
digest bytes read little-endian) and writes one "0xNNNNNNNN name" line per distinct
name. Rows named by a label ("cellRtc_1324948A") or by a stub list ("cellMic_stub")
carry literal NIDs, not names, and are left out. Extra names may be given with --name.
"""
import argparse
import hashlib
import re
import sys

SUFFIX = bytes.fromhex("6759659904250490566427499489741A")
ROW = re.compile(r'^HLE(?:_STUB)?_ROW\(\s*(0x[0-9A-Fa-f]+)\s*,\s*"([^"]*)"')
LABEL = re.compile(r'_[0-9A-F]{8}$')


def nid(name: str) -> int:
    return int.from_bytes(hashlib.sha1(name.encode() + SUFFIX).digest()[:4], "little")


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--name", action="append", default=[])
    ap.add_argument("rows", nargs="*")
    args = ap.parse_args()
    names = []
    for path in args.rows:
        with open(path, encoding="utf-8") as f:
            for line in f:
                m = ROW.match(line.strip())
                if not m:
                    continue
                name = m.group(2)
                if LABEL.search(name) or name.endswith("_stub"):
                    continue
                names.append(name)
    names += args.name
    seen = set()
    with open(args.out, "w", encoding="utf-8", newline="\n") as out:
        for name in names:
            if name in seen:
                continue
            seen.add(name)
            out.write("0x%08X %s\n" % (nid(name), name))
    return 0


if __name__ == "__main__":
    sys.exit(main())
