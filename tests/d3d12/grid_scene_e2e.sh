#!/usr/bin/env bash
# The demo's "grid" scene (one indexed 16-bit triangle list of 96 indices, drawn twice a
# frame over unchanged data) through the renderer, natively (the stand-in device) or
# under Wine; every run passes frames=N with PERF=1.
# - The PERF report: the first one shows the static cache's misses and its one promotion,
#   the next one only hits, two a replay.
# - Natively the stand-in's trace shows, in the first frame, the second draw on the first
#   one's index range and vertices (the per-frame cache), and in a later frame the pair of
#   static copies before the first draw, whose indices then come from the static buffer.
#   grid_scene_e2e.sh RUNNER VELMORA DISC   (RUNNER empty natively)
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../boot/run_velmora.sh" "$1" "$2"
disc=$3
if [ -n "$runner" ] && [ -z "${DISPLAY:-}" ]; then echo "SKIP: no X display (DISPLAY is unset)"; exit 77; fi

trace=()
[ -z "$runner" ] && trace=(D3D12_STANDIN_TRACE="$work/trace.txt")
(export PERF=1 "${trace[@]}"
 PS3_ARGV="only=frames;frames=42;scene=grid" velmora_run --game "$(host_path "$disc")"; exit "$rc")
rc=$?
[ "$rc" = 0 ] || fail "exit code $rc, expected 0"
perf=$(tr -d '\r' <"$out_file" | grep -E '^\[PERF\]')
first=$(echo "$perf" | sed -n 1p)
second=$(echo "$perf" | sed -n 2p)
[ -n "$second" ] || fail "fewer than two [PERF] lines"
echo "$first" | grep -qE 'sc hit=[0-9]+ miss=[1-9][0-9]* prom=1 ' || fail "first report: $first"
echo "$second" | grep -qE 'sc hit=40 miss=0 prom=0 ' || fail "second report: $second"

if [ -z "$runner" ]; then
  # The first frame with draws: two identical draws (the second on the first one's
  # indices and vertices). The next frame: the ring's staging copies, then the static
  # copies of the promoted draw (25 vertices, 96 indices), then the draws.
  draws=$(sed -n '/^DrawIndexedInstanced(/,$p' "$work/trace.txt" | grep -E '^(DrawIndexedInstanced|Present)\(' | head -3)
  [ "$(echo "$draws" | sed -n 1p)" = "$(echo "$draws" | sed -n 2p)" ] || fail "first frame: $draws"
  echo "$draws" | sed -n 1p | grep -qE '^DrawIndexedInstanced\(96, 1, ' || fail "first frame: $draws"
  echo "$draws" | sed -n 3p | grep -qE '^Present\(' || fail "first frame: $draws"
  copy='^CopyBufferRegion\(dst=[0-9]+\+0 <- src=[0-9]+\+[0-9]+, '
  expect_in_order "$work/trace.txt" '^DrawIndexedInstanced\(96, 1, ' '^DrawIndexedInstanced\(96, 1, ' '^Present\(' \
    "${copy}6400 bytes\)" "${copy}384 bytes\)" "${copy}6400 bytes\)" "${copy}384 bytes\)" \
    '^DrawIndexedInstanced\(96, 1, 0, 0, 0\)'
fi
echo "PASS"
