#!/usr/bin/env python3
"""Writes a 64-bit big-endian PowerPC executable from a small JSON description.

The file is made by the real cross tools: this script writes a GNU assembler source
(one section per described segment) and a linker script whose PHDRS command gives the
exact program headers, then runs powerpc64-linux-gnu-as and powerpc64-linux-gnu-ld.

Description (numbers are JSON integers, "0x..." strings, or names from "symbols"):

  {
    "symbols":  {"entry_code": "0x10000", "toc": "0x28000"},
    "entry":    "0x20000",          # guest address of the entry OPD {code, toc}
    "check_entry": true,            # the 8 OPD bytes must lie in a loaded segment
    "segments": [
      {"type": "load", "name": "text", "vaddr": "0x10000", "flags": "rx",
       "contents": [{"hex": "4E800020", "repeat": 64}], "memsz": "0x1000"},
      {"type": "load", "name": "data", "vaddr": "0x20000", "flags": "rw",
       "contents": [{"u32": ["entry_code", "toc"]}]},
      {"type": "tls", "vaddr": "0x20100", "within": "data",
       "contents": [{"fill": 0, "size": 16}], "memsz": "0x80"},
      {"type": "process_param", "vaddr": "0x20200", "within": "data",
       "primary_priority": 1001, "primary_stack_size": "0x10000"}
    ]
  }

Contents items: {"hex": "..", "repeat": n}, {"fill": byte, "size": n}, {"u32": [..]},
{"u64": [..]} (big-endian words) and {"string": ".."} (UTF-8 with a terminating NUL).

A "load" segment is one PT_LOAD: its contents, then zeros up to "memsz" (not stored in
the file). A "tls" segment is a PT_TLS over its contents and "memsz"; a "process_param"
segment is the program header of type 0x60000001 over the 32-byte parameter record:
size, magic, version, sdk version, primary priority, primary stack size, malloc page
size, ppc seg (big-endian u32 each). Either one is also loaded: inside the PT_LOAD named
by "within" (placed after that segment's contents), or else by a PT_LOAD of its own
with "flags" (default "r"). The program headers come out as every PT_LOAD in ascending
address order, then the PT_TLS and process-parameter headers in description order.

--header writes a C++ header with the symbols, the entry address, the expected program
headers and the process parameters, so that C++ code and tests share the one layout.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

PT_LOAD = 1
PT_TLS = 7
PT_PROC_PARAM = 0x60000001
PROC_PARAM_MAGIC = 0x13BCC5F6
PROC_PARAM_SIZE = 32          # bytes of the parameter record the loader reads
GUEST_SPACE = 1 << 32         # every segment lies in the 32-bit guest address space
MAX_FILE_BYTES = 64 << 20     # a fixture description larger than this is a mistake
PF_BITS = {"x": 1, "w": 2, "r": 4}
PROC_PARAM_FIELDS = [         # (key, default), in record order
    ("size", PROC_PARAM_SIZE),
    ("magic", PROC_PARAM_MAGIC),
    ("version", 0x00330000),
    ("sdk_version", 0),
    ("primary_priority", 1001),
    ("primary_stack_size", 0x10000),
    ("malloc_page_size", 0x100000),
    ("ppc_seg", 0),
]
COMMON_KEYS = {"type", "name", "vaddr", "comment"}
KIND_KEYS = {
    "load": COMMON_KEYS | {"flags", "contents", "memsz"},
    "tls": COMMON_KEYS | {"flags", "contents", "memsz", "within"},
    "process_param": COMMON_KEYS | {"flags", "within", "file_size"} | {k for k, _ in PROC_PARAM_FIELDS},
}
RESERVED_SYMBOLS = {"entry", "phdrs", "process_param"}  # names the --header output uses itself
TOP_KEYS = {"symbols", "entry", "check_entry", "segments", "comment"}


class DescriptionError(Exception):
    pass


class Segment:
    def __init__(self, index, kind, name, vaddr, data, memsz, flags, within):
        self.index = index
        self.kind = kind
        self.name = name
        self.vaddr = vaddr
        self.data = data          # bytes stored in the file
        self.memsz = memsz        # bytes in memory (>= len(data))
        self.flags = flags        # PF_* bits of the segment's own PT_LOAD
        self.within = within      # the hosting load Segment, or None
        self.members = []         # for a load: segments placed inside it
        self.param = None         # for process_param: field values in record order

    @property
    def filesz(self):
        return len(self.data)

    def section(self):
        return ".vm%d" % self.index


def parse_number(value, symbols, what):
    if isinstance(value, bool):
        raise DescriptionError("%s: expected a number, got %r" % (what, value))
    if isinstance(value, int):
        n = value
    elif isinstance(value, str):
        if value in symbols:
            return symbols[value]
        try:
            n = int(value, 0)
        except ValueError:
            raise DescriptionError("%s: %r is neither a number nor a symbol" % (what, value))
    else:
        raise DescriptionError("%s: expected a number, got %r" % (what, value))
    if n < 0:
        raise DescriptionError("%s: negative value %d" % (what, n))
    return n


def parse_flags(text, what):
    if not isinstance(text, str) or not text or any(c not in PF_BITS for c in text):
        raise DescriptionError("%s: flags must be letters of \"rwx\", got %r" % (what, text))
    bits = 0
    for c in text:
        bits |= PF_BITS[c]
    return bits


def check_keys(obj, allowed, what):
    if not isinstance(obj, dict):
        raise DescriptionError("%s: expected an object" % what)
    unknown = sorted(set(obj) - allowed)
    if unknown:
        raise DescriptionError("%s: unknown key(s) %s" % (what, ", ".join(unknown)))


def parse_contents(items, symbols, what):
    if not isinstance(items, list):
        raise DescriptionError("%s: contents must be a list of items" % what)
    out = bytearray()
    for i, item in enumerate(items):
        where = "%s item %d" % (what, i)
        if not isinstance(item, dict):
            raise DescriptionError("%s: expected an object" % where)
        kinds = [k for k in ("hex", "fill", "u32", "u64", "string") if k in item]
        if len(kinds) != 1:
            raise DescriptionError("%s: needs exactly one of hex, fill, u32, u64, string" % where)
        kind = kinds[0]
        allowed = {kind, "comment"} | ({"repeat"} if kind == "hex" else set()) | ({"size"} if kind == "fill" else set())
        check_keys(item, allowed, where)
        if kind == "hex":
            text = item["hex"]
            if not isinstance(text, str):
                raise DescriptionError("%s: hex must be a string" % where)
            try:
                chunk = bytes.fromhex(text)
            except ValueError:
                raise DescriptionError("%s: bad hex text %r" % (where, text))
            repeat = parse_number(item.get("repeat", 1), symbols, where + " repeat")
            if len(chunk) * repeat > MAX_FILE_BYTES:
                raise DescriptionError("%s: larger than %d bytes" % (where, MAX_FILE_BYTES))
            out += chunk * repeat
        elif kind == "fill":
            byte = parse_number(item["fill"], symbols, where + " fill")
            if byte > 0xFF:
                raise DescriptionError("%s: fill byte 0x%X is not a byte" % (where, byte))
            if "size" not in item:
                raise DescriptionError("%s: fill needs a size" % where)
            size = parse_number(item["size"], symbols, where + " size")
            if size > MAX_FILE_BYTES:
                raise DescriptionError("%s: larger than %d bytes" % (where, MAX_FILE_BYTES))
            out += bytes([byte]) * size
        elif kind in ("u32", "u64"):
            words = item[kind]
            if not isinstance(words, list):
                raise DescriptionError("%s: %s must be a list" % (where, kind))
            width = 4 if kind == "u32" else 8
            for j, w in enumerate(words):
                n = parse_number(w, symbols, "%s word %d" % (where, j))
                if n >> (8 * width):
                    raise DescriptionError("%s word %d: 0x%X does not fit in %s" % (where, j, n, kind))
                out += n.to_bytes(width, "big")
        else:
            text = item["string"]
            if not isinstance(text, str):
                raise DescriptionError("%s: string must be a string" % where)
            out += text.encode("utf-8") + b"\0"
        if len(out) > MAX_FILE_BYTES:
            raise DescriptionError("%s: contents larger than %d bytes" % (what, MAX_FILE_BYTES))
    return bytes(out)


def parse_process_param(seg, symbols, what):
    values = [parse_number(seg.get(key, default), symbols, "%s %s" % (what, key))
              for key, default in PROC_PARAM_FIELDS]
    for (key, _), v in zip(PROC_PARAM_FIELDS, values):
        if v >> 32:
            raise DescriptionError("%s %s: 0x%X does not fit in u32" % (what, key, v))
    record = b"".join(v.to_bytes(4, "big") for v in values)
    size = parse_number(seg.get("file_size", PROC_PARAM_SIZE), symbols, what + " file_size")
    if size == 0 or size > MAX_FILE_BYTES:
        raise DescriptionError("%s: file_size %d out of range" % (what, size))
    record = (record + bytes(max(0, size - len(record))))[:size]
    return values, record


def parse_description(desc):
    """Checks a description and returns (segments, entry, symbols, check_entry)."""
    check_keys(desc, TOP_KEYS, "description")
    raw_symbols = desc.get("symbols", {})
    if not isinstance(raw_symbols, dict):
        raise DescriptionError("symbols: expected an object")
    symbols = {}
    for name, value in raw_symbols.items():
        if not name.isidentifier():
            raise DescriptionError("symbol %r: not an identifier" % name)
        if name in RESERVED_SYMBOLS:
            raise DescriptionError("symbol %r: the name is taken by the header's own constants" % name)
        symbols[name] = parse_number(value, {}, "symbol %s" % name)
        if symbols[name] >= GUEST_SPACE:
            raise DescriptionError("symbol %s: 0x%X is outside the guest space" % (name, symbols[name]))
    if "entry" not in desc:
        raise DescriptionError("description: missing \"entry\"")
    entry = parse_number(desc["entry"], symbols, "entry")
    if entry >= GUEST_SPACE:
        raise DescriptionError("entry: 0x%X is outside the guest space" % entry)
    check_entry = desc.get("check_entry", True)
    if not isinstance(check_entry, bool):
        raise DescriptionError("check_entry: expected true or false")
    raw_segments = desc.get("segments")
    if not isinstance(raw_segments, list) or not raw_segments:
        raise DescriptionError("description: \"segments\" must be a non-empty list")

    segments = []
    by_name = {}
    for i, seg in enumerate(raw_segments):
        what = "segment %d" % i
        if not isinstance(seg, dict):
            raise DescriptionError("%s: expected an object" % what)
        kind = seg.get("type")
        if kind not in KIND_KEYS:
            raise DescriptionError("%s: type must be one of %s" % (what, ", ".join(sorted(KIND_KEYS))))
        check_keys(seg, KIND_KEYS[kind], what)
        name = seg.get("name", "seg%d" % i)
        if not isinstance(name, str) or not name:
            raise DescriptionError("%s: name must be a non-empty string" % what)
        if name in by_name:
            raise DescriptionError("%s: duplicate name %r" % (what, name))
        what = "segment %d (%s)" % (i, name)
        if "vaddr" not in seg:
            raise DescriptionError("%s: missing vaddr" % what)
        vaddr = parse_number(seg["vaddr"], symbols, what + " vaddr")
        default_flags = "rx" if kind == "load" else "r"
        flags = parse_flags(seg.get("flags", default_flags), what)
        within = None
        if "within" in seg:
            within = by_name.get(seg["within"])
            if within is None or within.kind != "load":
                raise DescriptionError("%s: within %r does not name an earlier load segment" % (what, seg["within"]))
            if "flags" in seg:
                raise DescriptionError("%s: flags belong to the hosting load segment %r" % (what, within.name))
        param = None
        if kind == "process_param":
            param, data = parse_process_param(seg, symbols, what)
            memsz = len(data)
        else:
            data = parse_contents(seg.get("contents", []), symbols, what)
            memsz = parse_number(seg.get("memsz", len(data)), symbols, what + " memsz")
            if memsz < len(data):
                raise DescriptionError("%s: memsz 0x%X is below the contents' 0x%X bytes" % (what, memsz, len(data)))
        if vaddr + memsz > GUEST_SPACE:
            raise DescriptionError("%s: 0x%X+0x%X reaches outside the guest space" % (what, vaddr, memsz))
        s = Segment(i, kind, name, vaddr, data, memsz, flags, within)
        s.param = param
        if within is not None:
            within.members.append(s)
        segments.append(s)
        by_name[name] = s

    if sum(s.filesz for s in segments) > MAX_FILE_BYTES:
        raise DescriptionError("description: contents larger than %d bytes" % MAX_FILE_BYTES)
    check_placement(segments)
    if check_entry and not any(s.vaddr <= entry and entry + 8 <= s.vaddr + s.filesz for s in segments):
        raise DescriptionError("entry: the OPD at 0x%X (8 bytes) lies in no segment's contents" % entry)
    return segments, entry, symbols, check_entry


def check_placement(segments):
    """Members follow their host's contents in address order; loaded ranges never overlap."""
    for host in segments:
        if host.kind != "load" or not host.members:
            continue
        if host.memsz != host.filesz:
            raise DescriptionError("segment %s: a load segment that hosts others cannot have memsz beyond its contents" % host.name)
        end = host.vaddr + host.filesz
        for m in host.members:
            if m.vaddr < end:
                raise DescriptionError("segment %s: vaddr 0x%X lies below 0x%X, the end of what precedes it in %s"
                                       % (m.name, m.vaddr, end, host.name))
            end = m.vaddr + m.filesz
    ranges = sorted((lo, hi, name) for lo, hi, name in
                    ((s.vaddr, s.vaddr + load_memsz(s), s.name) for s in segments if s.within is None)
                    if hi > lo)
    for (lo1, hi1, n1), (lo2, hi2, n2) in zip(ranges, ranges[1:]):
        if lo2 < hi1:
            raise DescriptionError("segments %s and %s overlap (0x%X < 0x%X)" % (n1, n2, lo2, hi1))


def load_memsz(s):
    """Memory size of the PT_LOAD that a top-level segment makes (its members included)."""
    if not s.members:
        return s.memsz if s.kind == "load" else (s.filesz if s.kind == "tls" else s.memsz)
    return max(m.vaddr + m.filesz for m in s.members) - s.vaddr


def load_filesz(s):
    if not s.members:
        return s.filesz
    return load_memsz(s)


def program_headers(segments):
    """The program headers the linker writes, as (type, vaddr, filesz, memsz, flags) rows."""
    loads = sorted((s for s in segments if s.within is None), key=lambda s: s.vaddr)
    rows = [(PT_LOAD, s.vaddr, load_filesz(s), load_memsz(s), s.flags) for s in loads]
    for s in segments:
        if s.kind == "tls":
            rows.append((PT_TLS, s.vaddr, s.filesz, s.memsz, PF_BITS["r"]))
        elif s.kind == "process_param":
            rows.append((PT_PROC_PARAM, s.vaddr, s.filesz, s.memsz, PF_BITS["r"]))
    return rows


def phdr_names(segments):
    loads = sorted((s for s in segments if s.within is None), key=lambda s: s.vaddr)
    load_name = {s.index: "load%d" % i for i, s in enumerate(loads)}
    extra = {}
    for s in segments:
        if s.kind in ("tls", "process_param"):
            extra[s.index] = "%s%d" % (s.kind, s.index)
    return loads, load_name, extra


def bytes_asm(data):
    """Assembler lines for `data`: runs of one byte as .fill, the rest as .byte."""
    lines = []
    i = 0
    pending = []
    while i < len(data):
        j = i
        while j < len(data) and data[j] == data[i]:
            j += 1
        if j - i >= 16:
            if pending:
                lines.append("  .byte " + ",".join(pending))
                pending = []
            lines.append("  .fill %d, 1, 0x%02x" % (j - i, data[i]))
        else:
            for b in data[i:j]:
                pending.append("0x%02x" % b)
                if len(pending) == 16:
                    lines.append("  .byte " + ",".join(pending))
                    pending = []
        i = j
    if pending:
        lines.append("  .byte " + ",".join(pending))
    return lines


def assembly(segments):
    out = ["# generated by ppu_elf.py"]
    for s in segments:
        tls = s.kind == "tls"
        out.append('.section %s,"a%s%s",@progbits' % (s.section(), "w" if tls or s.flags & 2 else "",
                                                     "T" if tls else ""))
        out.extend(bytes_asm(s.data))
        if s.memsz > s.filesz:
            out.append('.section %s.z,"aw%s",@nobits' % (s.section(), "T" if tls else ""))
            out.append("  .skip %d" % (s.memsz - s.filesz))
    return "\n".join(out) + "\n"


def linker_script(segments):
    loads, load_name, extra = phdr_names(segments)
    out = ["PHDRS", "{"]
    for s in loads:
        out.append("  %s PT_LOAD FLAGS(%d);" % (load_name[s.index], s.flags))
    for s in segments:
        if s.kind == "tls":
            out.append("  %s PT_TLS FLAGS(%d);" % (extra[s.index], PF_BITS["r"]))
        elif s.kind == "process_param":
            out.append("  %s 0x%X FLAGS(%d);" % (extra[s.index], PT_PROC_PARAM, PF_BITS["r"]))
    out += ["}", "SECTIONS", "{"]
    ordered = []
    for host in loads:
        ordered.append(host)
        ordered.extend(host.members)
    for s in ordered:
        host = s.within if s.within is not None else s
        phdrs = ":" + load_name[host.index]
        if s.index in extra:
            phdrs += " :" + extra[s.index]
        out.append("  %s 0x%X : { KEEP(*(%s)) . = .; } %s" % (s.section(), s.vaddr, s.section(), phdrs))
        if s.memsz > s.filesz:
            out.append("  %s.z : { KEEP(*(%s.z)) } %s" % (s.section(), s.section(), phdrs))
    out += ["  /DISCARD/ : { *(*) }", "}"]
    return "\n".join(out) + "\n"


def find_tool(given, name):
    path = shutil.which(given or name)
    if path is None:
        raise DescriptionError("cannot find %s (install binutils-powerpc64-linux-gnu)" % (given or name))
    return path


def run_tool(argv):
    proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if proc.returncode != 0:
        raise DescriptionError("%s failed (exit %d):\n%s" % (os.path.basename(argv[0]), proc.returncode, proc.stdout))
    if proc.stdout.strip():
        sys.stderr.write(proc.stdout)


def write_elf(segments, entry, out_path, as_tool, ld_tool):
    with tempfile.TemporaryDirectory(prefix="ppu_elf.") as tmp:
        src = os.path.join(tmp, "image.s")
        obj = os.path.join(tmp, "image.o")
        script = os.path.join(tmp, "image.ld")
        with open(src, "w") as f:
            f.write(assembly(segments))
        with open(script, "w") as f:
            f.write(linker_script(segments))
        run_tool([as_tool, "-a64", "-mbig", "-o", obj, src])
        tmp_out = os.path.join(tmp, "image.elf")
        run_tool([ld_tool, "--no-warn-rwx-segments", "-T", script, "-e", "0x%X" % entry, "-o", tmp_out, obj])
        out_dir = os.path.dirname(os.path.abspath(out_path))
        os.makedirs(out_dir, exist_ok=True)
        shutil.copyfile(tmp_out, out_path)


def header_text(segments, entry, symbols, prefix, source):
    rows = program_headers(segments)
    out = [
        "// Generated by tools/elfgen/ppu_elf.py from %s: edit the description, not this file." % source,
        "#pragma once",
        "#include <cstdint>",
        "",
        "#ifndef ELFGEN_ROW_TYPES",
        "#define ELFGEN_ROW_TYPES",
        "// One program header as the description lays it out.",
        "struct elfgen_phdr_row {",
        "  std::uint32_t type;",
        "  std::uint64_t vaddr;",
        "  std::uint64_t filesz;",
        "  std::uint64_t memsz;",
        "  std::uint32_t flags;",
        "};",
        "// The process-parameter record, field by field in record order.",
        "struct elfgen_process_param {",
    ]
    out += ["  std::uint32_t %s;" % key for key, _ in PROC_PARAM_FIELDS]
    out += ["};", "#endif", ""]
    out.append("inline constexpr std::uint32_t %s_entry = 0x%X;" % (prefix, entry))
    for name, value in symbols.items():
        out.append("inline constexpr std::uint32_t %s_%s = 0x%X;" % (prefix, name, value))
    out.append("inline constexpr elfgen_phdr_row %s_phdrs[] = {" % prefix)
    for t, v, fs, ms, fl in rows:
        out.append("    {0x%X, 0x%X, 0x%X, 0x%X, %d}," % (t, v, fs, ms, fl))
    out.append("};")
    params = [s for s in segments if s.kind == "process_param"]
    if params:
        out.append("inline constexpr elfgen_process_param %s_process_param = {%s};"
                   % (prefix, ", ".join("0x%X" % v for v in params[-1].param)))
    return "\n".join(out) + "\n"


def read_description(path):
    try:
        with open(path, "r", encoding="utf-8") as f:
            return json.load(f)
    except OSError as e:
        raise DescriptionError("cannot read %s: %s" % (path, e.strerror))
    except json.JSONDecodeError as e:
        raise DescriptionError("%s: not valid JSON (line %d column %d: %s)" % (path, e.lineno, e.colno, e.msg))


def main(argv=None):
    ap = argparse.ArgumentParser(description="Write a 64-bit big-endian PowerPC ELF executable from a JSON description.")
    ap.add_argument("description", help="JSON description of the executable")
    ap.add_argument("-o", "--output", help="ELF file to write")
    ap.add_argument("--header", help="also write a C++ header with the layout")
    ap.add_argument("--prefix", default="elf", help="name prefix of the header's constants (default: elf)")
    ap.add_argument("--as", dest="as_tool", help="assembler (default: powerpc64-linux-gnu-as on PATH)")
    ap.add_argument("--ld", dest="ld_tool", help="linker (default: powerpc64-linux-gnu-ld on PATH)")
    args = ap.parse_args(argv)
    if not args.output and not args.header:
        ap.error("nothing to do: give -o and/or --header")
    if not args.prefix.isidentifier():
        ap.error("--prefix %r is not an identifier" % args.prefix)
    try:
        segments, entry, symbols, _ = parse_description(read_description(args.description))
        if args.output:
            as_tool = find_tool(args.as_tool, "powerpc64-linux-gnu-as")
            ld_tool = find_tool(args.ld_tool, "powerpc64-linux-gnu-ld")
            write_elf(segments, entry, args.output, as_tool, ld_tool)
        if args.header:
            text = header_text(segments, entry, symbols, args.prefix, os.path.basename(args.description))
            os.makedirs(os.path.dirname(os.path.abspath(args.header)), exist_ok=True)
            with open(args.header, "w") as f:
                f.write(text)
    except DescriptionError as e:
        sys.stderr.write("ppu_elf: error: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
