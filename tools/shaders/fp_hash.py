#!/usr/bin/env python3
"""Outside oracle of the fragment-program hashes.

Reads each program's stored bytes from its file and prints, in hexadecimal, one line
per file: the FNV-1a 32
hash of its instruction slots and the seeded FNV-1a 64 hash over "FPS1", the
instruction slots and the instruction and constant counts (u32 little-endian), both
skipping inline constants. Written from the microcode format, not from the runtime's
code: a word's stored bytes b0 b1 b2 b3 mean (b2 << 24) | (b3 << 16) | (b0 << 8) | b1.

usage: fp_hash.py [--seed SEED] PROGRAM_FILE...
"""
import struct
import sys

SEED = 0x14650FB0739D0383
MASK64 = (1 << 64) - 1


def word(data, at):
    b0, b1, b2, b3 = data[at:at + 4]
    return (b2 << 24) | (b3 << 16) | (b0 << 8) | b1


def slots(data):
    """Yields (offset, has_constant, is_end) of every instruction that fits."""
    offset = 0
    while offset + 16 <= len(data):
        w = [word(data, offset + 4 * i) for i in range(4)]
        flow = (w[2] >> 31) & 1
        has_constant = not flow and any((x & 3) == 2 for x in w[1:])
        is_end = w[0] & 1
        yield offset, has_constant, is_end
        if is_end:
            return
        offset += 32 if has_constant else 16


def fnv32(data):
    h = 0x811C9DC5
    for offset, _, _ in slots(data):
        for b in data[offset:offset + 16]:
            h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def fnv64(data, seed):
    if len(data) < 16:
        return 0
    h = seed

    def mix(bs):
        nonlocal h
        for b in bs:
            h = ((h ^ b) * 0x100000001B3) & MASK64

    mix(b"FPS1")
    instructions = constants = 0
    for offset, has_constant, is_end in slots(data):
        if has_constant:
            if offset + 32 > len(data) or constants == 2048:
                return 0
            constants += 1
        mix(data[offset:offset + 16])
        instructions += 1
        if is_end:
            mix(struct.pack("<II", instructions, constants))
            return h
    return 0


def main():
    args = sys.argv[1:]
    seed = SEED
    if args[:1] == ["--seed"]:
        seed = int(args[1], 0)
        args = args[2:]
    for path in args:
        with open(path, "rb") as f:
            data = f.read()
        print("%08x %016x" % (fnv32(data), fnv64(data, seed)))


if __name__ == "__main__":
    main()
