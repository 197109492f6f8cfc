#!/usr/bin/env bash
# The quit sequence driven by hle_script, natively or under the Wine runner: two
# requests print one "[quit] requested" line, the registered slots 0 and 2 get the
# exit-game status with their userdata at the next pump, and the quit thread ends the
# process with code 0 after the grace time.
#   quit_script_e2e.sh RUNNER HLE_SCRIPT   (RUNNER empty for a native build)
. "$(dirname "$0")/../support/script_e2e.sh" "$@"
cat >"$work/quit.txt" <<'SCRIPT'
func 0x30000
func 0x30010
call cellSysutilRegisterCallback 0 0x30000 0x11
call cellSysutilRegisterCallback 2 0x30010 0x22
quit window closed
quit window closed
sleep 200
call cellSysutilCheckCallback
sleep 20000
SCRIPT
export PS3_QUIT_GRACE_MS=500
run_hle - <"$work/quit.txt"
[ "$rc" = 0 ] || fail "exit code $rc, expected 0"
[ "$(grep -c '^\[quit\] requested' "$out")" = 1 ] || fail "not exactly one request line"
expected=(
  '^\[quit\] requested \(window closed\)$'
  '^\[quit\] REQUEST_EXITGAME to 2 sysutil callback\(s\); waiting up to 500 ms for the game$'
  '^callback 0x00030000 r3=0x0000000000000101 r4=0x0000000000000000 r5=0x0000000000000011 .*thread=script$'
  '^callback 0x00030010 r3=0x0000000000000101 r4=0x0000000000000000 r5=0x0000000000000022 .*thread=script$'
  '^\[quit\] the game did not exit on its own; ending it \(save in flight: no, waited 0 ms\) -> exit 0$'
)
line=0
for pattern in "${expected[@]}"; do
  found=$(tail -n +"$((line + 1))" "$out" | grep -n -m1 -E "$pattern" | cut -d: -f1)
  [ -n "$found" ] || fail "no line matching '$pattern' after line $line"
  line=$((line + found))
done
echo "quit from a script: one request, both slots asked, exit code 0"
