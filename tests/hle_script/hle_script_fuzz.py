#!/usr/bin/env python3
"""hle_script against random garbage and random mutations of a good script.

Run on the sanitizer build: every script must end with exit code 0 (it ran) or 2 (a bad
script, nothing ran), never a crash, a hang or a sanitizer report.

A script that would run a call whose effect a mutation made unknown (a system call or
firmware call of any number or name, a callback through any OPD, a long sleep or dump)
could block or end the process on purpose, which is no fault of the runner. Such a
script gets a bad last line: it is still read and checked whole, and must end with 2.

    hle_script_fuzz.py HLE_SCRIPT [--cases N] [--seed S]
"""
import argparse
import os
import random
import subprocess
import sys
import tempfile

GOOD = """# a good script: memory kinds, callbacks and calls with known effects
call cellSysmoduleLoadModule 0x0011
call cellSysmoduleIsLoaded 0x0011
sc 1
str 0x10000 hello
store8 0x20000 -1
store16 0x20002 0x1234
store32 0x20004 -0x76543211
store64 0x20008 0x0123456789ABCDEF
load8 0x20000
load16 0x20002
load32 0x20004
load64 0x20008
fill 0x30000 DEADbeef00
dump 0x30000 5
func 0x40000 0x55
gcall 0x40000 1 2 3 -4
clock
sleep 1
clock
"""
SEED_LINES = {line.strip() for line in GOOD.splitlines()}
KINDS = ["call", "sc", "store8", "store16", "store32", "store64", "load8", "load16", "load32", "load64",
         "fill", "dump", "str", "func", "gcall", "sleep", "clock"]
# Kinds whose effect depends on what a number or name selects.
UNKNOWN_EFFECT = {"call", "sc", "gcall"}
NUMBERS = ["0", "1", "-1", "0x", "-0", "0xFFFFFFFF", "0x100000000", "0xFFFFFFFFFFFFFFFF",
           "18446744073709551616", "-9223372036854775808", "255", "256", "-129", "0x7E000000",
           "0x0F7FFF00", "0xDF000000", "0x1000000", "0x1000001", "4294967295", "1e3", "f1=1.5",
           "f13=-0", "f14=1", "f0=2", "ffff", "0x-1", "--1"]
MARKER = "hle_script_fuzz_bad_line"


def number(text):
    try:
        return int(text, 0)
    except ValueError:
        return None


def may_run_unknown(line):
    """True when the line, if it checks out, could do something a mutation chose."""
    stripped = line.strip(" \t\r")
    if stripped in SEED_LINES or not stripped or stripped.startswith("#"):
        return False
    tokens = stripped.split()  # a superset of the runner's separators: never fewer tokens
    if not tokens:
        return False
    kind = tokens[0]
    if kind in UNKNOWN_EFFECT:
        return True
    if kind == "sleep":
        n = number(tokens[1]) if len(tokens) > 1 else 0
        return n is None or n > 20
    if kind == "dump":
        n = number(tokens[2]) if len(tokens) > 2 else 0
        return n is None or n > 0x10000
    return False


def garbage(rng):
    lines = []
    for _ in range(rng.randint(1, 12)):
        roll = rng.random()
        if roll < 0.3:
            lines.append(bytes(rng.randrange(256) for _ in range(rng.randint(0, 60))).decode("latin-1"))
        elif roll < 0.5:
            lines.append("fill 0x%x %s" % (rng.randrange(1 << 32), "".join(rng.choice("0123456789abcdefgX")
                                                                   for _ in range(rng.randint(0, 64)))))
        else:
            kind = rng.choice(KINDS)
            ops = [rng.choice(NUMBERS) for _ in range(rng.randint(0, 10))]
            sep = rng.choice([" ", "\t", "  "])
            lines.append(sep.join([kind] + ops))
    return lines


def mutate(rng):
    lines = GOOD.splitlines()
    for _ in range(rng.randint(1, 3)):
        i = rng.randrange(len(lines))
        tokens = lines[i].split(" ")
        op = rng.randrange(9)
        if op == 0:  # replace a token by a boundary number
            tokens[rng.randrange(len(tokens))] = rng.choice(NUMBERS)
        elif op in (7, 8):  # an operand at a random guest address or of a random value
            if len(tokens) > 1:
                tokens[rng.randrange(1, len(tokens))] = "0x%x" % rng.randrange(1 << rng.choice([8, 16, 32]))
        elif op == 1:  # drop a token
            del tokens[rng.randrange(len(tokens))]
        elif op == 2:  # duplicate a token
            j = rng.randrange(len(tokens))
            tokens.insert(j, tokens[j])
        elif op == 3:  # another kind
            tokens[0] = rng.choice(KINDS)
        elif op == 4:  # flip a byte
            text = bytearray(lines[i].encode("latin-1"))
            if text:
                text[rng.randrange(len(text))] = rng.randrange(256)
            tokens = [text.decode("latin-1")]
        elif op == 5:  # cut the line
            tokens = [lines[i][:rng.randrange(len(lines[i]) + 1)]]
        else:  # swap with another line
            j = rng.randrange(len(lines))
            lines[i], lines[j] = lines[j], lines[i]
            continue
        lines[i] = " ".join(tokens)
    return lines


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tool")
    ap.add_argument("--cases", type=int, default=200)
    ap.add_argument("--seed", type=int, default=int(os.environ.get("HLE_SCRIPT_FUZZ_SEED", "8")))
    args = ap.parse_args()
    args.tool = os.path.abspath(args.tool)
    rng = random.Random(args.seed)
    env = dict(os.environ)
    for name in ("PS3_ARGV", "PS3_VFS_ROOT", "PS3_HLE_UNRESOLVED"):
        env.pop(name, None)
    failures = 0
    ran = checked_only = 0
    with tempfile.TemporaryDirectory() as work:
        for case in range(args.cases):
            lines = garbage(rng) if case % 2 == 0 else mutate(rng)
            text = "\n".join(lines) + rng.choice(["\n", "\r\n", ""])
            # Judged on the lines as the runner splits them (garbage may hold line feeds).
            forced_bad = any(may_run_unknown(line) for line in text.split("\n"))
            if forced_bad:
                text += "\n" + MARKER + "\n"
            try:
                proc = subprocess.run([args.tool], input=text.encode("latin-1"), stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE, env=env, cwd=work, timeout=60)
            except subprocess.TimeoutExpired:
                print("FAIL case %d (seed %d): no end within 60 s\n%s" % (case, args.seed, text))
                failures += 1
                continue
            err = proc.stderr.decode("latin-1")
            sanitizer = any(s in err for s in ("AddressSanitizer", "LeakSanitizer", "runtime error:"))
            allowed = (2,) if forced_bad else (0, 2)
            if proc.returncode not in allowed or sanitizer:
                print("FAIL case %d (seed %d): exit code %d, expected %s\n--- script\n%s\n--- stderr\n%s"
                      % (case, args.seed, proc.returncode, allowed, text, err[-4000:]))
                failures += 1
            elif proc.returncode == 0:
                ran += 1
            else:
                checked_only += 1
    print("hle_script fuzz: %d cases, %d ran, %d refused, %d failures" % (args.cases, ran, checked_only, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
