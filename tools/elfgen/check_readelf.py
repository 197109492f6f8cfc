#!/usr/bin/env python3
"""Checks a generated executable against its JSON description, with readelf as the oracle.

readelf -hlW gives the file's header and program headers; they must be a 64-bit
big-endian PowerPC executable whose entry point and program headers (type, address,
file size, memory size, flags) are those the description lays out. The bytes at each
segment's file offset (as readelf reports it) must be the described contents.
Exit 0 when everything agrees, 1 with one line per difference otherwise.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ppu_elf  # noqa: E402

TYPE_NAMES = {"LOAD": ppu_elf.PT_LOAD, "TLS": ppu_elf.PT_TLS, "LOOS+0x1": ppu_elf.PT_PROC_PARAM}
PHDR_LINE = re.compile(r"^\s*(\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(.{3})\s+0x([0-9a-f]+)\s*$")


def readelf_view(readelf, path):
    proc = subprocess.run([readelf, "-hlW", path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if proc.returncode != 0:
        raise SystemExit("check_readelf: readelf failed:\n" + proc.stdout)
    header = {}
    phdrs = []
    in_phdrs = False
    for line in proc.stdout.splitlines():
        m = re.match(r"^\s+(Class|Data|Type|Machine|Entry point address):\s+(.*)$", line)
        if m and not in_phdrs:
            header[m.group(1)] = m.group(2).strip()
            continue
        if line.startswith("Program Headers:"):
            in_phdrs = True
            continue
        if in_phdrs:
            m = PHDR_LINE.match(line)
            if m:
                name, off, vaddr, _paddr, filesz, memsz, flg, _align = m.groups()
                flags = (4 if flg[0] == "R" else 0) | (2 if flg[1] == "W" else 0) | (1 if flg[2] == "E" else 0)
                phdrs.append({"type": TYPE_NAMES.get(name, name), "offset": int(off, 16), "vaddr": int(vaddr, 16),
                              "filesz": int(filesz, 16), "memsz": int(memsz, 16), "flags": flags})
            elif line.strip() == "" and phdrs:
                in_phdrs = False
    return header, phdrs


def compare(desc_path, elf_path, readelf):
    segments, entry, _, _ = ppu_elf.parse_description(ppu_elf.read_description(desc_path))
    header, phdrs = readelf_view(readelf, elf_path)
    problems = []
    for key, want in (("Class", "ELF64"), ("Data", "2's complement, big endian"), ("Machine", "PowerPC64")):
        if header.get(key) != want:
            problems.append("header %s: readelf says %r, expected %r" % (key, header.get(key), want))
    if not header.get("Type", "").startswith("EXEC"):
        problems.append("header Type: readelf says %r, expected EXEC" % header.get("Type"))
    if int(header.get("Entry point address", "-1"), 0) != entry:
        problems.append("entry: readelf says %s, expected 0x%X" % (header.get("Entry point address"), entry))

    want_rows = ppu_elf.program_headers(segments)
    got_rows = [(p["type"], p["vaddr"], p["filesz"], p["memsz"], p["flags"]) for p in phdrs]
    if len(got_rows) != len(want_rows):
        problems.append("program headers: readelf lists %d, expected %d" % (len(got_rows), len(want_rows)))
    for i, (got, want) in enumerate(zip(got_rows, want_rows)):
        if got != want:
            problems.append("program header %d: readelf (type, vaddr, filesz, memsz, flags) = %s, expected %s"
                            % (i, fmt(got), fmt(want)))

    with open(elf_path, "rb") as f:
        image = f.read()
    loads = [p for p in phdrs if p["type"] == ppu_elf.PT_LOAD]
    for s in segments:
        if not s.data:
            continue
        host = next((p for p in loads if p["vaddr"] <= s.vaddr and s.vaddr + s.filesz <= p["vaddr"] + p["filesz"]), None)
        if host is None:
            problems.append("segment %s: no PT_LOAD holds its 0x%X bytes at 0x%X" % (s.name, s.filesz, s.vaddr))
            continue
        off = host["offset"] + (s.vaddr - host["vaddr"])
        if image[off:off + s.filesz] != s.data:
            problems.append("segment %s: the file bytes at offset 0x%X differ from the description" % (s.name, off))
    return problems


def fmt(row):
    return "(0x%X, 0x%X, 0x%X, 0x%X, %d)" % row


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("description")
    ap.add_argument("elf")
    ap.add_argument("--readelf", default="powerpc64-linux-gnu-readelf")
    args = ap.parse_args()
    readelf = shutil.which(args.readelf)
    if readelf is None:
        sys.stderr.write("check_readelf: cannot find %s (install binutils-powerpc64-linux-gnu)\n" % args.readelf)
        return 1
    try:
        problems = compare(args.description, args.elf, readelf)
    except ppu_elf.DescriptionError as e:
        sys.stderr.write("check_readelf: %s\n" % e)
        return 1
    for p in problems:
        sys.stderr.write("check_readelf: %s\n" % p)
    if not problems:
        print("check_readelf: %s agrees with %s" % (os.path.basename(args.elf), os.path.basename(args.description)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
