#!/usr/bin/env python3
"""Reader of the EDGE job dumps ("job_NNNN.edgebin"), for people and for tests.

  edge_dump_read.py FILE [--ls-start LSFILE]

Prints the header's fields as "name=value" lines, the non-zero opcode counts as
"hist=opN:count,...", and checks that the file's length is the header's record counts'
length. With --ls-start, also checks that the LS at the job's start equals LSFILE.
A damaged dump is an error naming the file, never read as a short one.
"""
import argparse
import struct
import sys

HEADER = 272
REGS = 128 * 16
LS = 256 * 1024
OP_RECORD = 60
ATOMIC_RECORD = 432
DMA_RECORD = 40


def fail(path, why):
    sys.exit(f"edge_dump_read: {path}: {why}")


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < HEADER + 2 * (REGS + LS):
        fail(path, f"{len(data)} bytes is shorter than a header and two states")
    magic, version, header = struct.unpack_from("<8sII", data, 0)
    if magic != b"EDGEJOB1" or version != 1 or header != HEADER:
        fail(path, f"not a version-1 dump (magic={magic!r} version={version} header={header})")
    seq, spu, duration, entry = struct.unpack_from("<IIQI", data, 16)
    ret, desc, r4, hctx, verts, active, idx, last_idx, ops, dmas, atomics, patches = struct.unpack_from("<12I", data, 36)
    hist = struct.unpack_from("<47I", data, 84)
    d = dict(seq=seq, spu=spu, duration_ns=duration, entry=entry, ret=ret, desc=desc, r4=r4, hctx=hctx, verts=verts,
             active=active, idx=idx, last_idx=last_idx, ops=ops, dmas=dmas, atomics=atomics, patches=patches)
    d["hist"] = hist
    d["ls_start"] = data[HEADER + REGS:HEADER + REGS + LS]
    at = HEADER + 2 * (REGS + LS) + ops * OP_RECORD + atomics * ATOMIC_RECORD
    for _ in range(dmas):
        if at + DMA_RECORD > len(data):
            fail(path, "a DMA record runs past the end")
        before, after = struct.unpack_from("<II", data, at + 32)
        at += DMA_RECORD + before + after
    if at != len(data):
        fail(path, f"the records end at {at}, the file at {len(data)}")
    return d


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("file")
    parser.add_argument("--ls-start")
    args = parser.parse_args()
    d = read(args.file)
    for key in ("seq", "spu", "entry", "ret", "desc", "r4", "hctx", "verts", "active", "idx", "last_idx", "ops",
                "dmas", "atomics", "patches"):
        print(f"{key}={d[key]:#x}" if key in ("entry", "ret", "desc", "r4", "hctx") else f"{key}={d[key]}")
    print("hist=" + ",".join(f"op{i}:{n}" for i, n in enumerate(d["hist"]) if n))
    if args.ls_start:
        with open(args.ls_start, "rb") as f:
            want = f.read()
        print("ls_start=" + ("same" if want == d["ls_start"] else "different"))


if __name__ == "__main__":
    main()
