#!/usr/bin/env python3
"""Outside oracle of what a vertex program computes.

Decodes RSX vertex-program microcode (16-byte instructions of four host-order words,
written from the instruction field table, not from the runtime's code) and evaluates
straight-line programs per vertex: vector MOV, MUL, ADD, MAD, DP3, DPH, DP4, MIN, MAX,
SLT, SGE, FRC, FLR and scalar MOV, RCP, RSQ, EX2, LG2, with swizzles, negate, absolute
value, write masks, saturate, relative constants through ARL, and the output, temporary
and scalar-temporary destinations. A multiply with a zero factor gives zero. Attributes
are given as floats, or decoded here from big-endian bytes with struct ('>f', '>e',
'>h', 'B') for the GPU-fetch form.

usage: vp_eval.py CASE.json   (prints a JSON list of eight numbers per vertex: the
position after the position scale and offset, then col0).
CASE.json: {"words": [u32...], "constants": {"n": [x, y, z, w]}, "posscale": [4],
"posoffset": [4], "vertices": [{"n": [x, y, z, w]}...]} or, for fetched attributes,
"fetch": {"raw": [bytes], "count": N, "attrs": {"n": {"address": A, "stride": S,
"type": T, "size": C, "base": W, "default": [4]}}}.
"""
import json
import math
import struct
import sys


def bits(v, lo, n):
    return (v >> lo) & ((1 << n) - 1)


def vmul(a, b):
    return [0.0 if x == 0.0 or y == 0.0 else x * y for x, y in zip(a, b)]


def fetch_attribute(raw, a, vid):
    value = list(a["default"])
    t, size = a["type"], a["size"]
    addr = a["address"] + (vid - a["base"]) * a["stride"]
    if t == 0:
        return value
    if t == 6:
        p = struct.unpack_from(">I", bytes(raw), addr)[0]
        def signed(v, n):
            return v - (1 << n) if v & (1 << (n - 1)) else v
        return [signed(p & 0x7FF, 11) / 1023.0, signed((p >> 11) & 0x7FF, 11) / 1023.0,
                signed(p >> 22, 10) / 511.0, 1.0]
    for k in range(size):
        if t == 1:
            value[k] = struct.unpack_from(">h", bytes(raw), addr + 2 * k)[0] / 32767.0
        elif t == 3:
            value[k] = struct.unpack_from(">e", bytes(raw), addr + 2 * k)[0]
        elif t == 4:
            value[k] = raw[addr + k] / 255.0
        elif t == 5:
            value[k] = float(struct.unpack_from(">h", bytes(raw), addr + 2 * k)[0])
        elif t == 7:
            value[k] = float(raw[addr + k])
        else:
            value[k] = struct.unpack_from(">f", bytes(raw), addr + 4 * k)[0]
    return value


def run(words, constants, v):
    r = [[0.0] * 4 for _ in range(32)]
    o = [[0.0, 0.0, 0.0, 1.0] for _ in range(16)]
    a = [[0, 0, 0, 0], [0, 0, 0, 0]]
    c = lambda n: constants.get(str(n & 511), [0.0, 0.0, 0.0, 0.0])
    for i in range(len(words) // 4):
        w0, w1, w2, w3 = words[4 * i:4 * i + 4]
        srcs = [(w2 >> 23) | (bits(w1, 0, 8) << 9), bits(w2, 6, 17), (w3 >> 21) | (bits(w2, 0, 6) << 11)]
        absb = [bits(w0, 21, 1), bits(w0, 22, 1), bits(w0, 23, 1)]

        def operand(k):
            s = srcs[k]
            t = s & 3
            if t == 3:
                index = bits(w1, 12, 10)
                if w3 & 2:
                    index = (index + a[bits(w0, 24, 1)][bits(w0, 0, 2)]) & 511
                val = c(index)
            elif t == 2:
                val = v[bits(w1, 8, 4)]
            else:
                val = r[bits(s, 2, 5)]
            val = [val[bits(s, 14 - 2 * n, 2)] for n in range(4)]
            if absb[k]:
                val = [abs(x) for x in val]
            if s & (1 << 16):
                val = [-x for x in val]
            return val

        s0, s1, s2 = operand(0), operand(1), operand(2)
        vop, sop = bits(w1, 22, 5), bits(w1, 27, 5)
        vmask = [bits(w3, 16 - n, 1) for n in range(4)]
        smask = [bits(w3, 20 - n, 1) for n in range(4)]
        sat = bits(w0, 26, 1)

        def write(dst, val, mask):
            if sat:
                val = [min(max(x, 0.0), 1.0) for x in val]
            for n in range(4):
                if mask[n]:
                    dst[n] = val[n]

        out_index, vtemp, stemp = bits(w3, 2, 5), bits(w0, 15, 6), bits(w3, 7, 6)
        if any(vmask) and vop:
            dot3 = lambda x, y: sum(vmul(x, y)[:3])
            table = {
                1: lambda: s0, 2: lambda: vmul(s0, s1), 3: lambda: [x + y for x, y in zip(s0, s2)],
                4: lambda: [x + y for x, y in zip(vmul(s0, s1), s2)], 5: lambda: [dot3(s0, s1)] * 4,
                6: lambda: [dot3(s0, s1) + s1[3]] * 4, 7: lambda: [sum(vmul(s0, s1))] * 4,
                9: lambda: [min(x, y) for x, y in zip(s0, s1)], 10: lambda: [max(x, y) for x, y in zip(s0, s1)],
                11: lambda: [float(x < y) for x, y in zip(s0, s1)], 12: lambda: [float(x >= y) for x, y in zip(s0, s1)],
                14: lambda: [x - math.floor(x) for x in s0], 15: lambda: [float(math.floor(x)) for x in s0],
            }
            if vop == 13:
                for n in range(4):
                    if vmask[n]:
                        a[bits(w0, 24, 1)][n] = int(math.floor(s0[n]))
            else:
                val = table[vop]()
                if (w0 >> 30) & 1 and out_index != 31:
                    write(o[out_index & 15], val, vmask)
                if vtemp != 63:
                    write(r[vtemp & 31], val, vmask)
        if any(smask) and sop:
            x = s2[0]
            table = {1: lambda: s2, 2: lambda: [1.0 / x] * 4, 4: lambda: [1.0 / math.sqrt(max(abs(x), 1e-10))] * 4,
                     14: lambda: [2.0 ** x] * 4, 13: lambda: [math.log2(max(abs(x), 1e-10))] * 4}
            val = table[sop]()
            if not (w0 >> 30) & 1 and out_index != 31:
                write(o[out_index & 15], val, smask)
            if stemp != 63:
                write(r[stemp & 31], val, smask)
        if w3 & 1:
            break
    return o


def main():
    case = json.load(open(sys.argv[1]))
    scale, offset = case["posscale"], case["posoffset"]
    if "fetch" in case:
        f = case["fetch"]
        vertices = []
        for vid in range(f["count"]):
            v = [[0.0, 0.0, 0.0, 1.0] for _ in range(16)]
            for n, a in f["attrs"].items():
                v[int(n)] = fetch_attribute(f["raw"], a, vid)
            vertices.append(v)
    else:
        vertices = []
        for given in case["vertices"]:
            v = [[0.0, 0.0, 0.0, 1.0] for _ in range(16)]
            for n, val in given.items():
                v[int(n)] = val
            vertices.append(v)
    result = []
    for v in vertices:
        o = run(case["words"], case["constants"], v)
        p = o[0]
        pos = [p[0] * scale[0] + p[3] * offset[0], p[1] * scale[1] + p[3] * offset[1], p[2] * scale[2] + p[3] * offset[2], p[3]]
        result.extend(pos + o[1])
    print(json.dumps(result))


main()
