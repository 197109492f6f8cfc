#!/usr/bin/env bash
# The keyboard fallback of the pads under Wine, on the virtual display: the demo's pad
# step runs with its window in front; holding Z (CROSS) and then Z with the Left arrow
# (CROSS and LEFT) through the X server reaches the demo as port 0's digital word.
#   pad_keys_wine.sh RUNNER VELMORA DISC
set -u
runner=$1 velmora=$2 disc=$3
if [ -z "${DISPLAY:-}" ]; then echo "SKIP: no X display (DISPLAY is unset)"; exit 77; fi
command -v xdotool >/dev/null || { echo "SKIP: xdotool is missing"; exit 77; }
work=$(mktemp -d)
pid=
cleanup() {
  xdotool keyup Left keyup z 2>/dev/null
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  [ -f "$work/out" ] && { echo "--- output"; tr -d '\r' <"$work/out"; }
  exit 1
}
unset PAD_NO_KEYBOARD PAD_SCRIPT PAD_CLOCK PAD_STICK PAD_SWEEP PAD_FILE PAD_AUTOPRESS QOPH_INJECT_PAD
cd "$work"

# Waits until the output holds a line matching $1 (at most $2 tenths of a second).
wait_line() {
  for _ in $(seq "$2"); do
    tr -d '\r' <"$work/out" | grep -q -x -E "$1" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
# Holds the keys for half a second with the window focused.
hold() {
  xdotool windowfocus --sync "$id" 2>/dev/null
  for k in "$@"; do xdotool keydown "$k"; done
  sleep 0.5
  for k in "$@"; do xdotool keyup "$k"; done
}

# 40 s of frames at most; the test ends it once it has seen what it needs.
win_disc=$(winepath -w "$disc" 2>/dev/null) || win_disc=$disc
PS3_ARGV="only=pad,frames;frames=2400" "$runner" "$velmora" --game "$win_disc" >"$work/out" 2>&1 </dev/null &
pid=$!
id=
for _ in $(seq 200); do
  id=$(xdotool search --name '^Velmora( [|] FPS: .*)?$' 2>/dev/null | head -n1)
  [ -n "$id" ] && break
  sleep 0.1
done
[ -n "$id" ] || fail "no window called Velmora appeared"
wait_line '\[cellPad\] GetData polling begins \(port 0\)' 200 || fail "the pad step did not start reading"
grep -q -F "[cellPad] XInput from XInput1_4.dll" <(tr -d '\r' <"$work/out") || fail "no XInput report"

ok=
for _ in 1 2 3; do  # a settling prefix may miss the first focus
  hold z
  wait_line '\[demo\] pad: port 0 buttons 0x4000' 20 && { ok=1; break; }
done
[ -n "$ok" ] || fail "holding Z did not reach the demo"
wait_line '\[demo\] pad: port 0 buttons 0x0000' 20 || fail "releasing Z did not reach the demo"
hold z Left
wait_line '\[demo\] pad: port 0 buttons 0x4080' 20 || fail "holding Z and Left did not reach the demo"
grep -q -F "[cellPad] keyboard fallback active on port 0 (no controller)" <(tr -d '\r' <"$work/out") ||
  fail "no keyboard fallback report"
# The order of the demo's lines: Z, its release, then Z with Left.
tr -d '\r' <"$work/out" | grep '^\[demo\] pad:' | awk '!seen[$0]++' | head -n3 >"$work/got.txt"
printf '%s\n' "[demo] pad: port 0 buttons 0x4000" "[demo] pad: port 0 buttons 0x0000" \
  "[demo] pad: port 0 buttons 0x4080" >"$work/want.txt"
diff -u "$work/want.txt" "$work/got.txt" || fail "the demo's lines came in another order"
echo "pad keys under Wine: Z gives 0x4000, its release 0x0000, Z with Left 0x4080"
