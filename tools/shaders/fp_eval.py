#!/usr/bin/env python3
"""Outside oracle of what a fragment program computes.

Decodes RSX fragment-program microcode from its stored bytes (written from the
instruction field table, not from the runtime's code) and evaluates a subset of its
opcodes per pixel: MOV, MUL, ADD, MAD, DP2, DP2A, DP3, DP4, DST, MIN, MAX, SLT, SGE, SLE,
SGT, SNE, SEQ, FRC, FLR, RCP, RSQ, EX2, LG2, LIT, LIF, LRP, POW, COS, SIN, NRM, RFL, DIV,
DIVSQ, STR, SFL, DDX and DDY of input operands, the pack and unpack pairs, KIL, TEX, TXP,
TXL and TXB (2D, one level, point or linear, clamped to the edge), if/else, counted
loops and break, with swizzles, write masks,
absolute value, negate, clamp, saturate, result scale, execute masks and condition
registers. Colour is read from r0 (full registers, one output).

usage: fp_eval.py CASE.json   (prints a JSON list: per pixel [r, g, b, a], or null when
the pixel is discarded). CASE.json: {"program": "<hex>", "pixels": [{"inputs": {"4":
[x, y, z, w], ...}, "right": {...}, "below": {...}}, ...] (the inputs at the pixel and at
its right and lower neighbours, for DDX and DDY), "textures": {"0": {"w": W, "h": H, "rgba": [bytes], "linear":
false}}}.
"""
import json
import math
import struct
import sys


def word(data, at):
    b0, b1, b2, b3 = data[at:at + 4]
    return (b2 << 24) | (b3 << 16) | (b0 << 8) | b1


def bits(v, low, n):
    return (v >> low) & ((1 << n) - 1)


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0] if math.isfinite(x) else x


class Discard(Exception):
    pass


def decode(data):
    """The instructions as dicts, each with its byte offset and inline constant."""
    out, offset = [], 0
    while offset + 16 <= len(data):
        w = [word(data, offset + 4 * i) for i in range(4)]
        flow = bits(w[2], 31, 1)
        has_const = not flow and any(bits(x, 0, 2) == 2 for x in w[1:])
        const = [0.0] * 4
        if has_const and offset + 32 <= len(data):
            const = [struct.unpack("<f", struct.pack("<I", word(data, offset + 16 + 4 * i)))[0] for i in range(4)]
        out.append({"offset": offset, "w": w, "flow": flow, "const": const})
        if w[0] & 1:
            break
        offset += 32 if has_const else 16
    return out


def texture_sample(tex, u, v):
    w, h, data = tex["w"], tex["h"], tex["rgba"]

    def texel(x, y):
        x = min(max(x, 0), w - 1)
        y = min(max(y, 0), h - 1)
        return [data[(y * w + x) * 4 + c] / 255.0 for c in range(4)]

    if not tex.get("linear"):
        return texel(int(math.floor(u * w)), int(math.floor(v * h)))
    x, y = u * w - 0.5, v * h - 0.5
    x0, y0 = math.floor(x), math.floor(y)
    fx, fy = x - x0, y - y0
    a, b = texel(x0, y0), texel(x0 + 1, y0)
    c, d = texel(x0, y0 + 1), texel(x0 + 1, y0 + 1)
    return [(a[i] * (1 - fx) + b[i] * fx) * (1 - fy) + (c[i] * (1 - fx) + d[i] * fx) * fy for i in range(4)]


def u32_to_f(u):
    return struct.unpack("<f", struct.pack("<I", u & 0xFFFFFFFF))[0]


def f_to_u32(f):
    return struct.unpack("<I", struct.pack("<f", f))[0]


def sat(x):
    return min(max(x, 0.0), 1.0)


def lin2srgb(v):
    v = [sat(x) for x in v]
    return [sat(x * 12.92 if x < 0.0031308 else 1.055 * x ** (1 / 2.4) - 0.055) for x in v]


def srgb2lin(v):
    return [((max(x + 0.055, 0.0)) / 1.055) ** 2.4 if x > 0.04045 else x / 12.92 for x in v]


def pk4ub(v):
    b = [int(round(sat(x) * 255.0)) for x in v]
    return u32_to_f(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24)


def up4ub(f):
    u = f_to_u32(f)
    return [((u >> (8 * i)) & 255) / 255.0 for i in range(4)]


def pk4b(v):
    b = [int(round(min(max(x, -1.0), 1.0) * 127.0)) & 255 for x in v]
    return u32_to_f(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24)


def up4b(f):
    u = f_to_u32(f)
    out = []
    for i in range(4):
        b = (u >> (8 * i)) & 255
        out.append(min(max((b - 256 if b > 127 else b) / 127.0, -1.0), 1.0))
    return out


def pk2us(v):
    b = [int(round(sat(x) * 65535.0)) for x in v[:2]]
    return u32_to_f(b[0] | b[1] << 16)


def up2us(f):
    u = f_to_u32(f)
    lo, hi = (u & 65535) / 65535.0, (u >> 16) / 65535.0
    return [lo, hi, lo, hi]


def pk2h(v):
    h = [struct.unpack("<H", struct.pack("<e", x))[0] for x in v[:2]]
    return u32_to_f(h[0] | h[1] << 16)


def up2h(f):
    u = f_to_u32(f)
    lo = struct.unpack("<e", struct.pack("<H", u & 65535))[0]
    hi = struct.unpack("<e", struct.pack("<H", u >> 16))[0]
    return [lo, hi, lo, hi]


def compare(mask, value):
    return (mask & 1 and value < 0) or (mask & 2 and value == 0) or (mask & 4 and value > 0)


def run(program, pixel, textures):
    inputs = pixel["inputs"]
    r = [[0.0] * 4 for _ in range(48)]
    h = [[0.0] * 4 for _ in range(48)]
    cc = [[0.0] * 4, [0.0] * 4]

    def operand(w_op, absolute, clamp, ins, inputs=inputs):
        t = bits(w_op, 0, 2)
        if t == 0:
            v = list((h if bits(w_op, 8, 1) else r)[bits(w_op, 2, 6)])
        elif t == 1:
            index = bits(ins["w"][0], 13, 4)
            v = list(inputs.get(str(index), [0.0] * 4))
            if index in (1, 2):
                v = [min(max(x, 0.0), 1.0) for x in v]
        else:
            v = list(ins["const"])
        v = [v[bits(w_op, 9 + 2 * i, 2)] for i in range(4)]
        if absolute:
            v = [abs(x) for x in v]
        ranges = {1: (-65504.0, 65504.0), 2: (-2.0, 2.0), 3: (-1.0, 1.0), 4: (0.0, 1.0)}
        if clamp in ranges:
            lo, hi = ranges[clamp]
            v = [min(max(x, lo), hi) for x in v]
        if bits(w_op, 17, 1):
            v = [-x for x in v]
        return v

    def sources(ins):
        w = ins["w"]
        return (operand(w[1], bits(w[1], 29, 1), bits(w[2], 19, 3), ins),
                operand(w[2], bits(w[2], 18, 1), bits(w[2], 22, 3), ins),
                operand(w[3], bits(w[3], 18, 1), bits(w[2], 25, 3), ins))

    def expression(op, a, b, c, ins):
        bc = lambda s: [s] * 4
        if op == 0x01: return a
        if op == 0x02: return [a[i] * b[i] for i in range(4)]
        if op == 0x03: return [a[i] + b[i] for i in range(4)]
        if op == 0x04: return [a[i] * b[i] + c[i] for i in range(4)]
        if op == 0x05: return bc(sum(a[i] * b[i] for i in range(3)))
        if op == 0x06: return bc(sum(a[i] * b[i] for i in range(4)))
        if op == 0x07: return [1.0, a[1] * b[1], a[2], b[3]]
        if op == 0x08: return [min(a[i], b[i]) for i in range(4)]
        if op == 0x09: return [max(a[i], b[i]) for i in range(4)]
        tests = {0x0A: lambda x, y: x < y, 0x0B: lambda x, y: x >= y, 0x0C: lambda x, y: x <= y,
                 0x0D: lambda x, y: x > y, 0x0E: lambda x, y: x != y, 0x0F: lambda x, y: x == y}
        if op in tests: return [1.0 if tests[op](a[i], b[i]) else 0.0 for i in range(4)]
        if op == 0x10: return [x - math.floor(x) for x in a]
        if op == 0x11: return [float(math.floor(x)) for x in a]
        if op in (0x17, 0x18, 0x2F, 0x31):  # TEX, TXP, TXL and TXB of a one-level 2D texture
            unit = bits(ins["w"][0], 17, 4)
            tex = textures.get(str(unit), {"w": 1, "h": 1, "rgba": [0, 0, 0, 0]})
            if op == 0x18:
                return texture_sample(tex, a[0] / a[3], a[1] / a[3])
            return texture_sample(tex, a[0], a[1])
        if op in (0x15, 0x16):  # of an input operand: its change to the next pixel
            w = ins["w"]
            if bits(w[1], 0, 2) != 1:
                raise ValueError("DDX and DDY are evaluated for input operands only")
            there = operand(w[1], bits(w[1], 29, 1), bits(w[2], 19, 3), ins,
                            pixel["right" if op == 0x15 else "below"])
            return [there[i] - a[i] for i in range(4)]
        if op == 0x13: return bc(pk4b(a))
        if op == 0x14: return up4b(a[0])
        if op == 0x24: return bc(pk2h(a))
        if op == 0x25: return up2h(a[0])
        if op == 0x27: return bc(pk4ub(a))
        if op == 0x28: return up4ub(a[0])
        if op == 0x29: return bc(pk2us(a))
        if op == 0x2A: return up2us(a[0])
        if op == 0x2C: return bc(pk4ub(lin2srgb(a)))
        if op == 0x2D: return srgb2lin(up4ub(a[0]))
        if op == 0x22: return bc(math.cos(a[0]))
        if op == 0x23: return bc(math.sin(a[0]))
        if op == 0x26: return bc(a[0] ** b[0] if a[0] > 0 else (1.0 if b[0] == 0 else 0.0))
        if op == 0x1E:
            spec = a[1] ** min(max(a[3], -128.0), 128.0) if a[0] > 0 and a[1] > 0 else 0.0
            return [1.0, max(a[0], 0.0), spec, 1.0]
        if op == 0x3C: return [1.0, a[1], 2.0 ** a[3] if a[1] > 0 else 0.0, 1.0]
        if op == 0x2E: return bc(a[0] * b[0] + a[1] * b[1] + c[0])
        if op == 0x39:
            d = sum(x * x for x in a[:3])
            return [x / math.sqrt(d) for x in a[:3]] + [1.0] if d > 0 else [0.0, 0.0, 0.0, 1.0]
        if op == 0x36:
            d = sum(x * x for x in a[:3])
            ab = sum(a[i] * b[i] for i in range(3))
            return ([2.0 * ab / d * a[i] - b[i] for i in range(3)] if d > 0 else [-x for x in b[:3]]) + [1.0]
        if op == 0x3B: return [a[i] / math.sqrt(abs(b[0])) if abs(a[i]) > 0 else 0.0 for i in range(4)]
        if op == 0x1A: return bc(1.0 / a[0] if a[0] != 0 else math.inf)
        if op == 0x1B: return bc(1.0 / math.sqrt(abs(a[0])))
        if op == 0x1C: return bc(2.0 ** a[0])
        if op == 0x1D: return bc(math.log2(max(abs(a[0]), 1e-10)))
        if op == 0x1F: return [c[i] + (b[i] - c[i]) * a[i] for i in range(4)]  # lerp(s2, s1, s0)
        if op == 0x20: return [1.0] * 4
        if op == 0x21: return [0.0] * 4
        if op == 0x38: return bc(a[0] * b[0] + a[1] * b[1])
        if op == 0x3A: return [a[i] / b[0] for i in range(4)]
        raise ValueError("opcode 0x%02X is not evaluated" % op)

    def write(ins, v):
        w0, w1, w2 = ins["w"][0], ins["w"][1], ins["w"][2]
        has_dest = not bits(w0, 30, 1)
        set_cc = bits(w0, 8, 1)
        if not has_dest and not set_cc:
            return
        scale = {1: 2.0, 2: 4.0, 3: 8.0, 5: 0.5, 6: 0.25, 7: 0.125}.get(bits(w2, 28, 3), 1.0)
        v = [x * scale for x in v]
        if bits(w0, 31, 1):
            v = [min(max(x, 0.0), 1.0) for x in v]
        mask = [bool(bits(w0, 9 + i, 1)) for i in range(4)]
        if not any(mask):
            mask = [True] * 4
        exec_mask = bits(w1, 18, 3)
        test = cc[bits(w1, 31, 1)]
        cond = [test[bits(w1, 21 + 2 * i, 2)] for i in range(4)]
        if not has_dest:
            for i in range(4):
                if mask[i]:
                    cc[bits(w1, 30, 1)][i] = v[i]
            return
        dest = (h if bits(w0, 7, 1) else r)[bits(w0, 1, 6)]
        for i in range(4):
            if mask[i] and (exec_mask == 7 or (exec_mask != 0 and compare(exec_mask, cond[i]))):
                dest[i] = f32(v[i])
        if set_cc:
            for i in range(4):
                if mask[i]:
                    cc[bits(w1, 30, 1)][i] = dest[i]

    def condition(ins):
        w1 = ins["w"][1]
        m = bits(w1, 18, 3)
        if m == 7:
            return True
        if m == 0:
            return False
        return compare(m, cc[bits(w1, 31, 1)][bits(w1, 21, 2)])

    by_offset = {ins["offset"]: i for i, ins in enumerate(program)}

    class Break(Exception):
        pass

    def block(start, stop):
        """Runs instructions from index start while their offset is below stop."""
        i = start
        while i < len(program) and program[i]["offset"] < stop:
            ins = program[i]
            op = bits(ins["w"][0], 24, 6)
            if ins["flow"]:
                end = (ins["w"][3] * 4) & 0xFFFFFFFF
                if op == 0:
                    if condition(ins):
                        raise Break()
                    i += 1
                    continue
                if op == 2:
                    els = (ins["w"][2] * 4) & 0xFFFFFFFF
                    if els == end:
                        els = 0
                    split = els if els else end
                    if condition(ins):
                        block(i + 1, split)
                    elif els:
                        block(by_offset[els], end)
                    i = by_offset.get(end, len(program))
                    continue
                if op in (3, 4):
                    w2 = ins["w"][2]
                    inc = bits(w2, 19, 8) or 1
                    if condition(ins):
                        n = bits(w2, 10, 8)
                        while n < bits(w2, 2, 8):
                            try:
                                block(i + 1, end)
                            except Break:
                                break
                            n += inc
                    i = by_offset.get(end, len(program))
                    continue
                i += 1
                continue
            a, b, c = sources(ins)
            if op == 0x12:
                m = bits(ins["w"][1], 18, 3)
                test = cc[bits(ins["w"][1], 31, 1)]
                if m == 7 or (m and any(compare(m, test[bits(ins["w"][1], 21 + 2 * k, 2)]) for k in range(4))):
                    raise Discard()
            elif op != 0:
                write(ins, expression(op, a, b, c, ins))
            i += 1

    try:
        block(0, 1 << 32)
    except Discard:
        return None
    return [x if x == x else 0.0 for x in r[0]]


def main():
    case = json.load(open(sys.argv[1]))
    program = decode(bytes.fromhex(case["program"]))
    textures = case.get("textures", {})
    print(json.dumps([run(program, p, textures) for p in case["pixels"]]))


if __name__ == "__main__":
    main()
