#!/usr/bin/env bash
# Closing the game's window under Wine ends the demo title cleanly: the quit sequence
# asks the game to exit, the demo's frame loop sees the request at its next pump and
# ends the process itself with code 0, long before the grace period would run out.
# Skips (77) without an X display or xdotool.
#   quit_window_wine.sh RUNNER VELMORA DISC
set -u
runner=$1 velmora=$2 disc=$3
if [ -z "${DISPLAY:-}" ]; then echo "SKIP: no X display (DISPLAY is unset)"; exit 77; fi
command -v xdotool >/dev/null || { echo "SKIP: xdotool is missing"; exit 77; }
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- stdout"; tr -d '\r' <"$work/out"
  echo "--- stderr"; tr -d '\r' <"$work/err" | tail -n 40
  exit 1
}
# wait_exit SECONDS: waits for the run; its exit code in $rc (124: still running).
wait_exit() {
  rc=124
  for _ in $(seq $(($1 * 10))); do
    if ! kill -0 "$pid" 2>/dev/null; then wait "$pid"; rc=$?; pid=; return; fi
    sleep 0.1
  done
}

cd "$work"
win_disc=$(winepath -w "$disc" 2>/dev/null) || win_disc=$disc
# A grace period far longer than the test waits: only the game's own exit ends the run in time.
PS3_QUIT_GRACE_MS=60000 "$runner" "$velmora" --game "$win_disc" >"$work/out" 2>"$work/err" </dev/null &
pid=$!
# The frame loop has started once its callback is registered.
for _ in $(seq 300); do
  grep -q "RegisterCallback(slot=0" "$work/out" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
grep -q "RegisterCallback(slot=0" "$work/out" || fail "the demo never reached its frame loop"
id=$(xdotool search --name '^Velmora( [|] FPS: .*)?$' 2>/dev/null | head -n1)
[ -n "$id" ] || fail "no window called Velmora"
# Alt+F4 through the X server's input, as a player closes it; sent again if a settling
# Wine prefix missed it.
for _ in 1 2 3 4 5; do
  xdotool windowfocus --sync "$id" 2>/dev/null
  xdotool key alt+F4
  wait_exit 4
  [ "$rc" = 124 ] || break
  grep -q "\[quit\] requested" "$work/out" && { wait_exit 10; break; }
done
[ "$rc" != 124 ] || fail "still running after the window was closed"
[ "$rc" = 0 ] || fail "exit code $rc, expected 0"
tr -d '\r' <"$work/out" >"$work/out.txt"
line=0
for pattern in '^\[quit\] requested \(window closed\)$' '^\[demo\] frames: exit requested$'; do
  found=$(tail -n +"$((line + 1))" "$work/out.txt" | grep -n -m1 -E "$pattern" | cut -d: -f1)
  [ -n "$found" ] || fail "no line matching '$pattern' after line $line"
  line=$((line + found))
done
! grep -q "the game did not exit on its own" "$work/out.txt" || fail "the quit thread ended the run, not the game"
grep -q -x "\[demo\] dialog: result 1" "$work/out.txt" || fail "no dialog result line"
echo "closing the window: the game exited on its own request with code 0"
