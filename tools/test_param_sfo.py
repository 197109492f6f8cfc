#!/usr/bin/env python3
"""Checks tools/param_sfo.py against the PARAM.SFO layout, read back here with struct
independently of the tool's own reader: header, index rows, key table, value slots."""
import os
import struct
import subprocess
import sys
import tempfile

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "param_sfo.py")


def run(*args):
    return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True)


def check(cond, what):
    if not cond:
        print("FAIL: " + what)
        sys.exit(1)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "PARAM.SFO")
        r = run(out, "--text", "TITLE_ID=KTRV52913", "--int", "BOOTABLE=1", "--text", "NOTE=abc@12")
        check(r.returncode == 0, "writing: " + r.stderr)
        blob = open(out, "rb").read()
        magic, version, key_off, data_off, count = struct.unpack_from("<4sIIII", blob, 0)
        check(magic == b"\x00PSF" and version == 0x101 and count == 3, "header %r %x %d" % (magic, version, count))
        check(key_off == 20 + 16 * 3, "key table offset 0x%X" % key_off)
        check(data_off % 4 == 0 and data_off > key_off, "data table offset 0x%X" % data_off)
        rows = [struct.unpack_from("<HHIII", blob, 20 + 16 * i) for i in range(count)]
        keys = [blob[key_off + r[0]:blob.index(b"\0", key_off + r[0])].decode() for r in rows]
        check(keys == ["BOOTABLE", "NOTE", "TITLE_ID"], "keys in order: %r" % keys)
        want = {  # key: (format, length, maximum, stored bytes)
            "BOOTABLE": (0x0404, 4, 4, struct.pack("<I", 1)),
            "NOTE": (0x0204, 4, 12, b"abc\0"),
            "TITLE_ID": (0x0204, 10, 16, b"KTRV52913\0"),
        }
        slot = 0
        for key, (koff, fmt, length, maximum, doff) in zip(keys, rows):
            wfmt, wlen, wmax, wbytes = want[key]
            check((fmt, length, maximum) == (wfmt, wlen, wmax), "%s: row %x %d %d" % (key, fmt, length, maximum))
            check(doff == slot, "%s: slot at 0x%X, expected 0x%X (slots in row order)" % (key, doff, slot))
            value = blob[data_off + doff:data_off + doff + maximum]
            check(value == wbytes + b"\0" * (maximum - length), "%s: slot %r" % (key, value))
            slot += maximum
        check(len(blob) == data_off + slot, "file ends after the last slot")

        demo = os.path.join(tmp, "DEMO.SFO")
        check(run("--demo", demo).returncode == 0, "the demo's PARAM.SFO")
        dump = run("--dump", demo).stdout
        check("TITLE_ID\t0x0204\t10\t16\tKTRV52913" in dump and "CATEGORY\t0x0204\t3\t4\tDG" in dump, dump)

        for bad in (["--text", "TITLE_ID=" + "x" * 20], ["--text", "NOTE=abcd@4"], ["--int", "N=zz"], ["--bogus"]):
            r = run(os.path.join(tmp, "bad.sfo"), *bad)
            check(r.returncode == 1 and "error" in r.stderr, "refused: %r -> %d %s" % (bad, r.returncode, r.stderr))
        open(os.path.join(tmp, "short.sfo"), "wb").write(b"\0PSF")
        check(run("--dump", os.path.join(tmp, "short.sfo")).returncode == 1, "a short file is refused")
    print("param_sfo.py writes the PARAM.SFO layout")
    return 0


if __name__ == "__main__":
    sys.exit(main())
