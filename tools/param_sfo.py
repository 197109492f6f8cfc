#!/usr/bin/env python3
"""Writes a PARAM.SFO file (the game's little-endian key/value record), or dumps one.

  param_sfo.py OUT [--text KEY=VALUE[@MAX]]... [--int KEY=N]...
  param_sfo.py --demo OUT          the demo title's PARAM.SFO
  param_sfo.py --dump FILE         prints the rows as KEY<TAB>format<TAB>length<TAB>max<TAB>value

Layout: a 20-byte header (magic 00 'PSF', version 0x101, key table offset, data table
offset, row count), 16-byte index rows (key offset u16, format u16, length u32,
maximum u32, data offset u32), the key table (NUL-terminated names in row order, padded
to 4 bytes) and the data table (each value in a slot of its maximum size, in row order).
Formats: 0x0004 raw bytes, 0x0204 text ending in a zero byte, 0x0404 u32.
Rows are written sorted by key.
"""
import struct
import sys

FMT_RAW, FMT_TEXT, FMT_U32 = 0x0004, 0x0204, 0x0404
MAGIC = b"\x00PSF"
VERSION = 0x00000101
HEADER = struct.Struct("<4sIIII")
ROW = struct.Struct("<HHIII")
MAX_VALUE = 0x10000  # largest slot accepted; a larger value is a mistake in the arguments

# Slot sizes the titles use for their well-known text keys.
TEXT_MAX = {"TITLE": 128, "TITLE_ID": 16, "CATEGORY": 4, "VERSION": 8, "APP_VER": 8, "PS3_SYSTEM_VER": 8}

DEMO_ROWS = [
    ("APP_VER", FMT_TEXT, "01.00", None),
    ("ATTRIBUTE", FMT_U32, 0, None),
    ("BOOTABLE", FMT_U32, 1, None),
    ("CATEGORY", FMT_TEXT, "DG", None),
    ("PARENTAL_LEVEL", FMT_U32, 0, None),
    ("PS3_SYSTEM_VER", FMT_TEXT, "00.0000", None),
    ("RESOLUTION", FMT_U32, 0x3F, None),
    ("SOUND_FORMAT", FMT_U32, 0x1, None),
    ("TITLE", FMT_TEXT, "Velmora", None),
    ("TITLE_ID", FMT_TEXT, "KTRV52913", None),
    ("VERSION", FMT_TEXT, "01.00", None),
]


class SfoError(Exception):
    pass


def encode(rows):
    rows = sorted(rows, key=lambda r: r[0])
    keys, data, index = b"", b"", []
    for key, fmt, value, maximum in rows:
        if not key or "\0" in key:
            raise SfoError("bad key %r" % key)
        if fmt == FMT_U32:
            blob = struct.pack("<I", value & 0xFFFFFFFF)
            length, maximum = 4, 4
        else:
            blob = value.encode("utf-8") + (b"\0" if fmt == FMT_TEXT else b"")
            length = len(blob)
            if maximum is None:
                maximum = TEXT_MAX.get(key, (length + 3) & ~3)
            if maximum < length or maximum > MAX_VALUE:
                raise SfoError("%s: value of %d bytes does not fit a slot of %d" % (key, length, maximum))
        index.append((len(keys), fmt, length, maximum, len(data)))
        keys += key.encode("ascii") + b"\0"
        data += blob + b"\0" * (maximum - length)
    keys += b"\0" * (-len(keys) % 4)
    key_off = HEADER.size + ROW.size * len(rows)
    data_off = key_off + len(keys)
    out = HEADER.pack(MAGIC, VERSION, key_off, data_off, len(rows))
    for row in index:
        out += ROW.pack(*row)
    return out + keys + data


def decode(blob):
    if len(blob) < HEADER.size:
        raise SfoError("file shorter than its header")
    magic, _version, key_off, data_off, count = HEADER.unpack_from(blob, 0)
    if magic != MAGIC:
        raise SfoError("not a PARAM.SFO (magic %r)" % magic)
    if HEADER.size + count * ROW.size > len(blob):
        raise SfoError("index rows run past the end of the file")
    rows = []
    for i in range(count):
        koff, fmt, length, maximum, doff = ROW.unpack_from(blob, HEADER.size + i * ROW.size)
        kstart = key_off + koff
        kend = blob.find(b"\0", kstart)
        if kstart >= len(blob) or kend < 0:
            raise SfoError("row %d: key outside the file" % i)
        start = data_off + doff
        if length > maximum or start + maximum > len(blob):
            raise SfoError("row %d: value outside the file" % i)
        raw = blob[start:start + length]
        if fmt == FMT_U32:
            value = struct.unpack("<I", raw)[0] if length == 4 else None
        elif fmt == FMT_TEXT:
            value = raw.rstrip(b"\0").decode("utf-8", "replace")
        else:
            value = raw.hex()
        rows.append((blob[kstart:kend].decode("ascii", "replace"), fmt, length, maximum, value))
    return rows


def parse_args(argv):
    out, rows, i = None, [], 0
    while i < len(argv):
        a = argv[i]
        if a in ("--text", "--int"):
            if i + 1 >= len(argv) or "=" not in argv[i + 1]:
                raise SfoError("%s needs KEY=VALUE" % a)
            key, value = argv[i + 1].split("=", 1)
            if a == "--int":
                rows.append((key, FMT_U32, int(value, 0), None))
            else:
                maximum = None
                if "@" in value:
                    value, m = value.rsplit("@", 1)
                    maximum = int(m, 0)
                rows.append((key, FMT_TEXT, value, maximum))
            i += 2
        elif out is None and not a.startswith("--"):
            out = a
            i += 1
        else:
            raise SfoError("unexpected argument %r" % a)
    if out is None:
        raise SfoError("no output file given")
    return out, rows


def main(argv):
    try:
        if len(argv) == 2 and argv[0] == "--dump":
            with open(argv[1], "rb") as f:
                for key, fmt, length, maximum, value in decode(f.read()):
                    print("%s\t0x%04X\t%d\t%d\t%s" % (key, fmt, length, maximum, value))
            return 0
        if len(argv) == 2 and argv[0] == "--demo":
            out, rows = argv[1], DEMO_ROWS
        else:
            out, rows = parse_args(argv)
        blob = encode(rows)
        with open(out, "wb") as f:
            f.write(blob)
        return 0
    except (SfoError, ValueError, OSError) as e:
        print("param_sfo.py: error: %s" % e, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
