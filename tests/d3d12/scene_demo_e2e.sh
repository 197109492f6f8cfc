#!/usr/bin/env bash
# The demo's scenes through the renderer, natively (the stand-in device) or under Wine
# (the real device on the virtual display); every run passes frames=N.
# - The default scene "quad": natively the stand-in device's trace shows the atlas
#   upload (R8_UNORM, 64x64, 256-byte rows), root signature "basic", the textured
#   pipeline and DrawInstanced(6, 1, 0, 0) on the basic vertex buffer; under Wine the run
#   ends, the atlas is uploaded and the dumps equal tools/fixtures/quad_scene.py's reference.
#   Wine's Direct3D 12 over a Vulkan driver without descriptor indexing refuses every
#   descriptor table ("Invalid heap for base descriptor": it registers no shader-visible
#   heap then), so there the atlas reads as a null view and the reference is the quad
#   blended at coverage 0, the clear colour.
# - The same quad without its texture (the basic triangle pipeline): natively the trace
#   shows that pipeline and the one draw; under Wine every dump equals the reference with
#   the atlas read as 1 (the corner colours interpolated over the two triangles).
# - The built-in "vpquad" (the quad through the guest's own shaders): natively the pass
#   that draws it and its translated texts, which glslang compiles; under Wine its run ends.
# - A scene file that clears the screen: every dump is that colour, the same bytes in
#   both builds (both compare with the same computed image).
# - A scene file that loads a file beside it and dumps it back: the "[scene] dump" line
#   holds the file's bytes; a dump longer than one console write is refused.
# - A scene with a vertex program runs to its end: natively its vertex shaders land in
#   RSX_CAP_DIR and compile with glslang; under Wine "[VP] VS compile FAIL" is logged.
#   scene_demo_e2e.sh RUNNER VELMORA DISC PYTHON3 QUAD_REFERENCE   (RUNNER empty natively)
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../boot/run_velmora.sh" "$1" "$2"
disc_in=$3 python=$4 reference=$5
if [ -n "$runner" ] && [ -z "${DISPLAY:-}" ]; then echo "SKIP: no X display (DISPLAY is unset)"; exit 77; fi
cd "$work"
# A copy of the disc with the test's scenes beside the demo's files.
cp -r "$disc_in" disc
scenes=disc/PS3_GAME/USRDIR/scenes
mkdir -p "$scenes"

run_scene() {  # run_scene NAME ARGV [ENV=VALUE...]: stdout in $work/NAME.txt, dumps in $work/NAME
  local name=$1 argv=$2
  shift 2
  mkdir -p "$work/$name"
  (export TOLVANE_DUMP=3 TOLVANE_DUMP_MINDRAWS=1 TOLVANE_DUMP_DIR="$(host_path "$work/$name")" "$@"
   PS3_ARGV="only=frames;$argv" velmora_run --game "$(host_path "$work/disc")"; exit "$rc")
  rc=$?
  tr -d '\r' <"$out_file" >"$work/$name.txt"
}

# ---- The default scene: the quad.
if [ -n "$runner" ]; then
  run_scene quad "frames=20" VKD3D_DEBUG=err
else
  run_scene quad "frames=20" D3D12_STANDIN_TRACE="$work/trace.txt"
fi
[ "$rc" = 0 ] || fail "quad: exit code $rc, expected 0"
grep -q -x '\[demo\] frames: 20 frames' "$work/quad.txt" || fail "quad: no '[demo] frames: 20 frames' line"
grep -q -x -F '[D3D12] atlas uploaded (64x64 R8) -> textured' "$work/quad.txt" || fail "quad: no atlas upload line"
ls "$work/quad"/*.bmp >/dev/null 2>&1 || fail "quad: no dumps"
if [ -n "$runner" ]; then
  atlas=checker
  tr -d '\r' <"$err_file" | grep -q -F 'Invalid heap for base descriptor' && atlas=zero
  echo "quad: the atlas under Wine: $atlas"
  "$python" "$reference" check --atlas=$atlas "$work/quad"/*.bmp >"$work/quad_check.txt" ||
    fail "quad: the dumps differ from the reference (atlas $atlas): $(head -n 3 "$work/quad_check.txt")"
else
  trace=$work/trace.txt
  expect_in_order "$trace" \
    '^CreateCommittedResource\(heap=1, texture 64x64, format=61, flags=0, state=0x400\)$' \
    '^CopyTextureRegion\(texture=[0-9]+ <- buffer=[0-9]+, 64x64, pitch 256\)$' \
    '^SetGraphicsRootSignature\(basic\)$' \
    '^IASetVertexBuffers\(0, buffer=[0-9]+\+0, 37748736 bytes, stride 36\)$' \
    '^SetPipelineState\(textured\)$' \
    '^DrawInstanced\(6, 1, 0, 0\)$'
  # Every frame's basic pass draws the one quad and nothing else.
  draws=$(grep -c '^DrawInstanced' "$trace")
  quads=$(grep -c -x -F 'DrawInstanced(6, 1, 0, 0)' "$trace")
  [ "$draws" -ge 20 ] && [ "$draws" = "$quads" ] || fail "quad: $draws draws, $quads of them the quad"
fi

# ---- The quad without its texture, from a scene file: the built-in scene's vertices
# and colours, no texture unit.
cat >"$scenes/plain.scene" <<'EOF'
fill local 0x1010000 16 0x41 0x82 0 0 0x41 0x82 0 0 0 0 0 0 0xBD 0x97 0x0A 0x3D
fill local 0x1010010 16 0x41 0x86 0 0 0x41 0x82 0 0 0x3D 0xCC 0xCC 0xCD 0xBD 0x97 0x0A 0x3D
fill local 0x1010020 16 0x41 0x86 0 0 0x41 0x86 0 0 0x3D 0xCC 0xCC 0xCD 0x3D 0x51 0xEB 0x85
fill local 0x1010030 16 0x41 0x82 0 0 0x41 0x86 0 0 0 0 0 0 0x3D 0x51 0xEB 0x85
fill local 0x1010040 4 0xFF 0 0 0xFF
fill local 0x1010044 4 0 0xFF 0 0xFF
fill local 0x1010048 4 0 0 0xFF 0xFF
fill local 0x101004C 4 0xFF 0xFF 0xFF 0xFF
m 0x1680 0x1010000
m 0x168C 0x1010040
m 0x1740 0x1042 0x2 0x2 0x0444
frame
m 0x1D90 0xFF203040
m 0x1D94 0xF3
m 0x1808 8
m 0x1814 0x03000000
m 0x1808 0
EOF
if [ -n "$runner" ]; then
  run_scene plain "frames=20;scene=/dev_bdvd/PS3_GAME/USRDIR/scenes/plain.scene"
else
  run_scene plain "frames=20;scene=/dev_bdvd/PS3_GAME/USRDIR/scenes/plain.scene" D3D12_STANDIN_TRACE="$work/plain_trace.txt"
fi
[ "$rc" = 0 ] || fail "plain quad: exit code $rc, expected 0"
grep -q -x '\[demo\] frames: 20 frames' "$work/plain.txt" || fail "plain quad: no '[demo] frames: 20 frames' line"
if [ -n "$runner" ]; then
  "$python" "$reference" check --atlas=one "$work/plain"/*.bmp >"$work/plain_check.txt" ||
    fail "plain quad: the dumps differ from the reference: $(head -n 3 "$work/plain_check.txt")"
else
  expect_in_order "$work/plain_trace.txt" '^SetGraphicsRootSignature\(basic\)$' '^SetPipelineState\(triangle\)$' \
    '^DrawInstanced\(6, 1, 0, 0\)$'
  grep -q '^SetPipelineState(textured)' "$work/plain_trace.txt" && fail "plain quad: drawn with the textured pipeline"
fi

# ---- The built-in "vpquad": the quad through its own vertex and fragment programs.
# Natively the trace shows the fragment program's pipeline built from its translated
# text, then pass 2 (root signature "VP", that pipeline, b0 and b1 at the draw's slots,
# 256-byte vertices, one DrawInstanced of the quad's six vertices); FP_DUMP's text and
# RSX_CAP_DIR's vertex shaders compile with glslang, without the alpha-test and sRGB
# patches the scene does not ask for. Under Wine the translated shaders fail in Wine's
# compiler (logged) and the run still ends.
# A shader cache of the test's own, so that every text is compiled in this run.
mkdir -p "$work/vpcap" "$work/shader_cache"
if [ -n "$runner" ]; then
  run_scene vpquad "frames=6;scene=vpquad" FP_DUMP=4 RSX_CAP_DIR="$(host_path "$work/vpcap")" \
    RSX_SHADER_CACHE_DIR="$(host_path "$work/shader_cache")"
else
  run_scene vpquad "frames=6;scene=vpquad" FP_DUMP=4 RSX_CAP_DIR="$work/vpcap" RSX_SHADER_CACHE_DIR="$work/shader_cache" \
    D3D12_STANDIN_TRACE="$work/vp_trace.txt"
fi
[ "$rc" = 0 ] || fail "vpquad: exit code $rc, expected 0"
grep -q -x '\[demo\] frames: 6 frames' "$work/vpquad.txt" || fail "vpquad: it did not run to its end"
if [ -n "$runner" ]; then
  cat "$work/vpquad.txt" "$err_file" | tr -d '\r' | grep -q -E '^\[(FP\] PS|VP\] VS) compile FAIL' ||
    fail "vpquad: no shader compile failure logged under Wine"
else
  grep -q -x -F '[FP] guest FP pipeline ready (fp=0x01020001)' "$work/vpquad.txt" || fail "vpquad: no guest fragment pipeline"
  expect_in_order "$work/vp_trace.txt" \
    '^D3DCompile\(guest_fp, main, ps_5_0, [0-9]+ bytes\)$' \
    '^CreateGraphicsPipelineState\(guest fp, rts=1, ' \
    '^SetGraphicsRootSignature\(VP\)$' \
    '^IASetVertexBuffers\(0, buffer=[0-9]+\+[0-9]+, [0-9]+ bytes, stride 256\)$' \
    '^SetPipelineState\([0-9]+\)$' \
    '^SetGraphicsRootConstantBufferView\(0, buffer=[0-9]+\+[0-9]+\)$' \
    '^SetGraphicsRootConstantBufferView\(2, buffer=[0-9]+\+[0-9]+\)$' \
    '^DrawInstanced\(6, 1, [0-9]+, 0\)$'
  ls "$work/vpcap"/vs_*.hlsl >/dev/null 2>&1 || fail "vpquad: RSX_CAP_DIR got no vs_*.hlsl file"
  [ -s "$work/fp_dump.hlsl" ] || fail "vpquad: FP_DUMP wrote no fp_dump.hlsl"
  "$python" - "$work/fp_dump.hlsl" "$work/vpcap" <<'PY' || fail "vpquad: the dumped fragment text is not as the scene asks"
import sys
dump = open(sys.argv[1]).read()
texts = [part.split(" */\n", 1)[1] for part in dump.split("/* fp_addr=")[1:]]
if not texts or not dump.startswith("/* fp_addr=0x01020001 "):
    sys.exit("no text of the scene's program")
for i, text in enumerate(texts):
    if "_rsx_alpha_ref" in text or "_rsx_srgb_output(" in text:
        sys.exit("text %d has a patch the scene does not ask for" % i)
    open("%s/fp_%02d.hlsl" % (sys.argv[2], i), "w").write(text)
PY
  if command -v glslangValidator >/dev/null; then
    for f in "$work/vpcap"/vs_*.hlsl; do
      glslangValidator -D -V -S vert -e main -o "$work/vs.spv" "$f" >"$work/glslang.txt" 2>&1 ||
        fail "vpquad: $(basename "$f") does not compile: $(cat "$work/glslang.txt")"
    done
    for f in "$work/vpcap"/fp_*.hlsl; do
      glslangValidator -D -V -S frag -e main --shift-texture-binding 0 --shift-sampler-binding 16 \
        --shift-UBO-binding 32 -o "$work/fp.spv" "$f" >"$work/glslang.txt" 2>&1 ||
        fail "vpquad: the dumped $(basename "$f") does not compile: $(cat "$work/glslang.txt")"
    done
  fi
fi

# ---- A screen clear from a scene file: the same image in both builds (both compare
# with one computed image). The render loop's replays before the scene's first frame
# show the renderer's own start-up colour (0, 0, 25 or 26).
cat >"$scenes/clear.scene" <<'EOF'
# A screen clear to (0x40, 0x50, 0x60) every frame.
frames 30
frame
m 0x1D90 0xFF405060   # SET_COLOR_CLEAR_VALUE
m 0x1D94 0xF3         # CLEAR_SURFACE: colour and depth
EOF
run_scene clear "scene=/dev_bdvd/PS3_GAME/USRDIR/scenes/clear.scene" TOLVANE_DUMP=40 TOLVANE_DUMP_EVERY=3 \
  TOLVANE_DUMP_MINDRAWS=0
[ "$rc" = 0 ] || fail "clear scene: exit code $rc, expected 0"
grep -q -x '\[demo\] frames: 30 frames' "$work/clear.txt" || fail "clear scene: the scene's 'frames 30' did not end it"
"$python" - "$work/clear" <<'PY' || fail "clear scene: the dumps are not the start-up colour, then the scene's colour"
import os, sys
folder = sys.argv[1]
scene = bytes([0x60, 0x50, 0x40]) * (1280 * 720)  # blue, green, red; 3,840-byte rows need no padding
start = {bytes([b, 0, 0]) * (1280 * 720) for b in (25, 26)}
kinds = []
for name in sorted(os.listdir(folder)):
    data = open(os.path.join(folder, name), "rb").read()
    pixels = data[data[10] | data[11] << 8:]
    kinds.append("scene" if pixels == scene else "start" if pixels in start else "other:" + name)
seq = " ".join(kinds)
print("clear scene dumps:", seq)
# Every dump from the scene's first on is the scene's, and a dump before it starts with
# the start-up colour. A replay between the two can show something else (seen once in
# many runs on a loaded machine), so the later dumps before the scene's are only printed.
first_scene = kinds.index("scene") if "scene" in kinds else -1
if first_scene < 0 or any(k != "scene" for k in kinds[first_scene:]) or (first_scene > 0 and kinds[0] != "start"):
    sys.exit(1)
PY

# ---- load and dump: the bytes come back.
"$python" -c "import sys; open(sys.argv[1], 'wb').write(bytes((i * 7 + 3) % 256 for i in range(300)))" "$scenes/data.bin"
cat >"$scenes/load.scene" <<'EOF'
frames 2
load local 0x1000000 data.bin
load main 0x100000 data.bin
dump local 0x1000000 300 back
dump main 0x100000 300 back_main
dump local 0 8200 too_long      # 8,200 bytes are 16,400 hex characters
EOF
run_scene load "scene=/dev_bdvd/PS3_GAME/USRDIR/scenes/load.scene"
[ "$rc" = 1 ] || fail "load scene: exit code $rc, expected 1 (the long dump is refused)"
want=$("$python" -c "import sys; print(open(sys.argv[1], 'rb').read().hex())" "$scenes/data.bin")
grep -q -x -F "[scene] dump back $want" "$work/load.txt" || fail "load scene: no dump line with the file's bytes"
grep -q -x -F "[scene] dump back_main $want" "$work/load.txt" || fail "load scene: no main-memory dump line with the file's bytes"
grep -q -E '^\[demo\] frames: scene .* line 6: dump too_long refused: [0-9]+ characters, more than one console write' "$work/load.txt" ||
  fail "load scene: the long dump was not refused"
grep -q 'dump too_long [0-9a-f]' "$work/load.txt" && fail "load scene: the long dump was written"

# ---- A scene with a vertex program: natively RSX_CAP_DIR gets the draws' vertex
# shaders, which glslang compiles; under Wine the whole-program shader fails in Wine's
# compiler ("[VP] VS compile FAIL") and the run still ends.
cat >"$scenes/vp.scene" <<'EOF'
frames 6
# o[0] = v[0]; o[1] = v[3] (the last instruction).
m 0x1E9C 0                 # SET_TRANSFORM_PROGRAM_LOAD
m 0x0B80 0x401F8000 0x0040000D 0x8106C043 0x6021FF80 0x401F8000 0x0040030D 0x8106C043 0x6021FF85
m 0x1EA0 0                 # SET_TRANSFORM_PROGRAM_START
m 0x1FF0 0x9               # attributes 0 and 3
fill local 0x1020000 48 0x3F 0x00 0x00 0x00
m 0x1680 0x1020000
m 0x1740 0x1042            # attribute 0: four floats, stride 16
frame
m 0x1D90 0xFF102030
m 0x1D94 0xF3
m 0x1808 5                 # triangles
m 0x1814 0x02000000        # three vertices from 0
m 0x1808 0
EOF
mkdir -p "$work/cap"
run_scene vp "scene=/dev_bdvd/PS3_GAME/USRDIR/scenes/vp.scene" RSX_CAP_DIR="$(host_path "$work/cap")"
[ "$rc" = 0 ] || fail "vertex-program scene: exit code $rc, expected 0"
grep -q -x '\[demo\] frames: 6 frames' "$work/vp.txt" || fail "vertex-program scene: it did not run to its end"
if [ -n "$runner" ]; then
  tr -d '\r' <"$err_file" | grep -q -F '[VP] VS compile FAIL' || fail "vertex-program scene: no '[VP] VS compile FAIL' line"
else
  ls "$work/cap"/vs_*.hlsl >/dev/null 2>&1 || fail "vertex-program scene: RSX_CAP_DIR got no vs_*.hlsl file"
  if command -v glslangValidator >/dev/null; then
    for f in "$work/cap"/vs_*.hlsl; do
      glslangValidator -D -V -S vert -e main -o "$work/vs.spv" "$f" >"$work/glslang.txt" 2>&1 ||
        fail "vertex-program scene: $(basename "$f") does not compile: $(cat "$work/glslang.txt")"
    done
  fi
fi

# ---- Bad scenes fail the step with a message naming the line.
printf 'frame\nm 0x1D91 1\n' >"$scenes/bad.scene"
run_scene bad "frames=2;scene=/dev_bdvd/PS3_GAME/USRDIR/scenes/bad.scene"
[ "$rc" = 1 ] || fail "bad scene: exit code $rc, expected 1"
grep -q -E '^\[demo\] frames: scene .*bad.scene line 2: m takes a method' "$work/bad.txt" || fail "bad scene: no message"
printf 'load local 0 ../../PARAM.SFO\n' >"$scenes/escape.scene"
run_scene escape "frames=2;scene=/dev_bdvd/PS3_GAME/USRDIR/scenes/escape.scene"
[ "$rc" = 1 ] || fail "escaping scene: exit code $rc, expected 1"
grep -q -F 'line 1: a loaded file lies beside the scene' "$work/escape.txt" || fail "escaping scene: no message"
echo "scenes: quad, plain quad, vpquad, clear, load and dump, a vertex program, bad scenes"
