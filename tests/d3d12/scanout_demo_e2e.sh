#!/usr/bin/env bash
# The demo's "scanout" scene through the renderer, natively (the stand-in device) or
# under Wine (the real device on the virtual display): the TOLVANE dumps of the frame
# replays are the frame's clear colour (0, 0, 25 or 26) everywhere while the demo has
# not set its display buffers, and from then on exactly the pattern the demo wrote
# (red x, green y, blue x XOR y), never anything else. Both builds compare against the
# same computed pattern, so their dumps are byte-identical.
#   scanout_demo_e2e.sh RUNNER VELMORA DISC PYTHON3   (RUNNER empty for a native build)
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../boot/run_velmora.sh" "$1" "$2"
disc=$3 python=$4
if [ -n "$runner" ] && [ -z "${DISPLAY:-}" ]; then echo "SKIP: no X display (DISPLAY is unset)"; exit 77; fi
cd "$work"
mkdir dumps

# Every 10th replay is dumped, at most 24: replays run on every render pass until the
# first flip, then once a flip, so the dumps span the demo's start and its frames.
(export TOLVANE_DUMP=24 TOLVANE_DUMP_EVERY=10 TOLVANE_DUMP_DIR="$(host_path "$work/dumps")"
 PS3_ARGV="only=frames;frames=60;scene=scanout" velmora_run --game "$(host_path "$disc")"; exit "$rc")
rc=$?
tr -d '\r' <"$out_file" >"$work/out.txt"
[ "$rc" = 0 ] || fail "exit code $rc, expected 0"
grep -q -x '\[demo\] frames: 60 frames' "$work/out.txt" || fail "no '[demo] frames: 60 frames' line"
grep -q -F '[D3D12] Backend ready: 1280x720 (guest 1280x720, scale 1/1)' "$work/out.txt" || fail "no Backend ready line"
n=$(grep -c -E '^\[D3D12\] dumped .*frame_[0-9]{3}\.bmp \(1280x720\)$' "$work/out.txt")
[ "$n" -ge 2 ] || fail "$n dump lines, expected 2 or more"

# Each dump as "clear", "pattern" or "other: ..."; one word per file in file order.
kinds=$("$python" - "$work/dumps" <<'EOF'
import os, struct, sys
folder = sys.argv[1]
w, h = 1280, 720
pattern = bytearray()
for fy in range(h):                      # the BMP's rows run bottom-up
    y = h - 1 - fy
    pattern += bytes(b for x in range(w) for b in ((x ^ y) & 255, y & 255, x & 255))
pattern = bytes(pattern)
for name in sorted(os.listdir(folder)):
    data = open(os.path.join(folder, name), "rb").read()
    if data[:2] != b"BM" or struct.unpack_from("<iiH", data, 18) != (w, h, 1) or struct.unpack_from("<H", data, 28)[0] != 24:
        print("other:%s:header" % name)
        continue
    pixels = data[struct.unpack_from("<I", data, 10)[0]:]
    if pixels == pattern:
        print("pattern")
    elif len(pixels) == len(pattern) and set(pixels[0::3]) <= {25, 26} and set(pixels[1::3]) == {0} and \
            set(pixels[2::3]) == {0}:
        print("clear")
    else:
        first = next((i for i in range(min(len(pixels), len(pattern))) if pixels[i] != pattern[i]), len(pixels))
        print("other:%s:byte%d" % (name, first))
EOF
) || fail "the dump reader failed"
seq=$(echo "$kinds" | tr '\n' ' ')
echo "dumps: $seq"
[ "$(echo "$kinds" | grep -c .)" = "$n" ] || fail "$n dump lines but these files: $seq"
echo "$kinds" | grep -q '^other' && fail "a dump is neither the clear colour nor the pattern: $seq"
# The first replays normally come before the demo sets its buffers, but a loaded machine
# may start the demo first: the clear dumps are counted, not required.
echo "$kinds" | tr '\n' ' ' | grep -q -E '^(clear )*(pattern )+$' ||
  fail "the dumps are not the clear colour until the pattern, then the pattern: $seq"
echo "demo scanout: $(echo "$kinds" | grep -c '^clear') dumps of the clear colour before the display buffers were set, then the pattern exactly"
