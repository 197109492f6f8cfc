#!/usr/bin/env python3
"""Outside oracle for the guest format engine.

Each case is a format and its argument slots (64-bit values, or a text that the test
puts in guest memory and passes by address). The expected text is rendered by
python3's % operator on the values the engine's rules select: the low 32 bits of a
slot unless the directive holds "ll" or "q" (then all 64, signed for d and i), "*"
from its own slot as a signed 32-bit int, e/f/g from the slot's bits as a double, p as
0x%08X of the low 32 bits, a null s as "(null)", a lone "%" at the end ending the text.

Writes one line per case: format (hex) TAB slots (comma-separated: hex numbers, or S:
and the text in hex) TAB expected text (hex).
"""
import argparse
import os
import re
import struct


def bits(d):
    return struct.unpack('<Q', struct.pack('<d', d))[0]


ALL = 0xFFFFFFFFFFFFFFFF
CASES = [
    ("%d", [123456789]),
    ("%lld|%qd", [ALL, 0x8000000000000000]),
    ("%d|%i", [0x1FFFFFFFF, 0x80000000]),
    ("%u|%lu", [0x100000005, 0x1FFFFFFFF]),
    ("[%*d]", [6, 42]),
    ("[%-*d]", [6, 42]),
    ("%+.*d|%.*d", [5, 42, -1, 7]),
    ("%-8.3f|%e|%G", [bits(3.25), bits(12345.678), bits(1e-10)]),
    ("%g %g %E", [bits(100000.0), bits(1e6), bits(-0.000123)]),
    ("%10.4e|%f", [bits(-6.5e-7), bits(2.0)]),
    ("%p %s %s", [0x10000, 0, "demo"]),
    ("%p", [0xFFFFFFFF12345678]),
    ("%5%|%c%c", [0x41, 0x7A]),
    ("%08X %x %o %#x", [0xDEADBEEF, ALL, 8, 255]),
    ("%qx %llu %llX", [0x123456789ABCDEF0, ALL, 0xFEDCBA9876543210]),
    ("end %", []),
    ("%ld %lx", [0x1FFFFFFFF, 0x1FFFFFFFF]),
    ("%.3s|%-6s|%6s", ["abcdef", "xy", "xy"]),
    ("%d %d %d %d %d %d %d %d %d %d", list(range(1, 11))),
    ("%s=%d %s=%x %s", ["a", 1, "b", 0xAB, "c"]),
    ("plain text, no conversions", []),
    ("%05d|% d|%+d", [42, 42, 0xFFFFFFFF]),
]

SPEC = re.compile(r'%([-+ #0-9.*lhLqjzt]*)(.?)', re.S)


def s32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


def s64(v):
    return v - (1 << 64) if v & (1 << 63) else v


def render(fmt, slots):
    out = []
    pos = 0
    i = 0
    while pos < len(fmt):
        if fmt[pos] != '%':
            out.append(fmt[pos])
            pos += 1
            continue
        m = SPEC.match(fmt, pos)
        spec, conv = m.group(1), m.group(2)
        pos = m.end()
        if conv == '':
            break  # a lone "%" at the end
        if conv == '%':
            out.append('%')
            continue
        wide = 'll' in spec or 'q' in spec
        plain = re.sub(r'[lhLqjzt]', '', spec)
        stars = []
        for _ in range(plain.count('*')):
            stars.append(s32(slots[i]))
            i += 1
        v = slots[i]
        i += 1
        if conv == 'p':
            out.append('0x%08X' % (v & 0xFFFFFFFF))
            continue
        if conv == 's':
            v = '(null)' if v == 0 else v
        elif conv in 'eEfFgG':
            v = struct.unpack('<d', struct.pack('<Q', v))[0]
        elif conv in 'di':
            v = s64(v) if wide else s32(v)
        elif conv == 'c':
            v = v & 0xFFFFFFFF
        else:
            v = v if wide else v & 0xFFFFFFFF
        out.append(('%' + plain + conv) % tuple(stars + [v]))
    return ''.join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--out', required=True)
    a = ap.parse_args()
    os.makedirs(os.path.dirname(os.path.abspath(a.out)), exist_ok=True)
    with open(a.out, 'w') as f:
        for fmt, slots in CASES:
            cells = ['S:' + s.encode().hex() if isinstance(s, str) else '%X' % s for s in slots]
            f.write('%s\t%s\t%s\n' % (fmt.encode().hex(), ','.join(cells), render(fmt, slots).encode().hex()))


if __name__ == '__main__':
    main()
