#!/usr/bin/env python3
"""Tests of ppu_elf.py as its callers use it: the command line on good and bad descriptions."""

import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "ppu_elf.py")

GOOD = {
    "symbols": {"code": "0x10000", "toc": "0x28000"},
    "entry": "0x20000",
    "segments": [
        {"type": "load", "name": "text", "vaddr": "0x10000", "flags": "rx",
         "contents": [{"hex": "4E800020", "repeat": 4}]},
        {"type": "load", "name": "data", "vaddr": "0x20000", "flags": "rw",
         "contents": [{"u32": ["code", "toc"]}]},
        {"type": "process_param", "vaddr": "0x20100", "within": "data",
         "version": "0x330000", "sdk_version": "0x360001", "primary_priority": 1000,
         "primary_stack_size": "0x20000", "malloc_page_size": "0x10000", "ppc_seg": 1},
    ],
}


def with_changes(change):
    desc = json.loads(json.dumps(GOOD))
    change(desc)
    return desc


class PpuElfCommandLine(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="ppu_elf_test.")
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def run_script(self, desc, *extra):
        path = os.path.join(self.dir, "desc.json")
        with open(path, "w") as f:
            f.write(desc if isinstance(desc, str) else json.dumps(desc))
        out = os.path.join(self.dir, "out.elf")
        proc = subprocess.run([sys.executable, SCRIPT, path, "-o", out] + list(extra),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        return proc, out

    def test_process_parameters_are_written_big_endian_in_record_order(self):
        proc, out = self.run_script(GOOD)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(out, "rb") as f:
            image = f.read()
        # Find the 0x60000001 program header with struct, independently of the script.
        phoff, = struct.unpack_from(">Q", image, 32)
        phentsize, phnum = struct.unpack_from(">HH", image, 54)
        rows = [struct.unpack_from(">IIQQQQQQ", image, phoff + i * phentsize) for i in range(phnum)]
        param = [r for r in rows if r[0] == 0x60000001]
        self.assertEqual(len(param), 1)
        _, _, offset, vaddr, _, filesz, memsz, _ = param[0]
        self.assertEqual((vaddr, filesz, memsz), (0x20100, 32, 32))
        self.assertEqual(struct.unpack_from(">8I", image, offset),
                         (32, 0x13BCC5F6, 0x330000, 0x360001, 1000, 0x20000, 0x10000, 1))
        entry, = struct.unpack_from(">Q", image, 24)
        self.assertEqual(entry, 0x20000)

    def test_bad_descriptions_are_refused_with_a_message(self):
        def seg(i, **kv):
            return lambda d: d["segments"][i].update(kv)
        cases = [
            ("not json", "{", "not valid JSON"),
            ("no entry", with_changes(lambda d: d.pop("entry")), "missing \"entry\""),
            ("no segments", with_changes(lambda d: d.update(segments=[])), "non-empty list"),
            ("unknown type", with_changes(seg(0, type="code")), "type must be one of"),
            ("typo key", with_changes(seg(0, memsize=4)), "unknown key(s) memsize"),
            ("bad flags", with_changes(seg(0, flags="rz")), "flags must be letters"),
            ("bad hex", with_changes(seg(0, contents=[{"hex": "4E8"}])), "bad hex text"),
            ("two item kinds", with_changes(seg(0, contents=[{"hex": "00", "fill": 0}])), "exactly one of"),
            ("fill not a byte", with_changes(seg(0, contents=[{"fill": 256, "size": 1}])), "is not a byte"),
            ("word too wide", with_changes(seg(1, contents=[{"u32": ["0x100000000"]}])), "does not fit in u32"),
            ("unknown symbol", with_changes(seg(1, contents=[{"u32": ["nowhere"]}])), "neither a number nor a symbol"),
            ("memsz below contents", with_changes(seg(0, memsz=2)), "is below the contents"),
            ("past 4 GiB", with_changes(seg(0, vaddr="0xFFFFFFFE")), "outside the guest space"),
            ("overlap", with_changes(seg(1, vaddr="0x10008")), "overlap"),
            ("within unknown", with_changes(seg(2, within="nothing")), "does not name an earlier load"),
            ("member below host end", with_changes(seg(2, vaddr="0x20004")), "lies below"),
            ("entry outside", with_changes(lambda d: d.update(entry="0x30000")), "lies in no segment"),
            ("param field too wide", with_changes(seg(2, primary_priority="0x100000000")), "does not fit in u32"),
            ("negative", with_changes(seg(0, vaddr=-1)), "negative value"),
            ("reserved symbol", with_changes(lambda d: d["symbols"].update(entry=1)), "taken by the header"),
        ]
        for name, desc, message in cases:
            with self.subTest(name):
                proc, out = self.run_script(desc)
                self.assertEqual(proc.returncode, 1)
                self.assertIn("ppu_elf: error:", proc.stderr)
                self.assertIn(message, proc.stderr)
                self.assertFalse(os.path.exists(out))

    def test_missing_tools_are_named(self):
        for option in ("--as", "--ld"):
            with self.subTest(option):
                proc, out = self.run_script(GOOD, option, "/nonexistent/powerpc64-linux-gnu-tool")
                self.assertEqual(proc.returncode, 1)
                self.assertIn("cannot find /nonexistent/powerpc64-linux-gnu-tool", proc.stderr)
                self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
