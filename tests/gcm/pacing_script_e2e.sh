#!/usr/bin/env bash
# Frame pacing driven by hle_script as a game drives it, natively or under the Wine
# runner:   pacing_script_e2e.sh RUNNER HLE_SCRIPT
# With GCM_HANDLER_THREAD=0 a due handler runs on the script's thread at its next
# firmware call, timer sleep or semaphore wait; with 1 it runs on the handler thread.
. "$(dirname "$0")/../support/script_e2e.sh" "$@"

# run SCRIPT: the script on standard input; the answers without tagged log lines in $work/answers.
run() { run_hle - <"$1"; untagged "$out" >"$work/answers"; }

# ---- Handlers on the script's thread --------------------------------------------------
# Each tick makes a vblank due; the next firmware call, timer sleep (system call 141) or
# semaphore wait (system call 92, the semaphore of id 1 that the script creates) runs
# the handler before its own result.
cat >"$work/pump.txt" <<'SCRIPT'
func 0x30000
call cellGcmInit 0x10000 0x100000 0x30100000
call cellGcmSetVBlankHandler 0x30000
call cellGcmTickVBlank
call cellGcmGetCurrentDisplayBufferId
call cellGcmTickVBlank
sc 141 10
sc 90 0x20000 0 0 1
load32 0x20000
call cellGcmTickVBlank
sc 92 1 300000
call cellGcmTickVBlank
call cellGcmTickVBlank
call cellGcmGetVBlankCount
SCRIPT
GCM_HANDLER_THREAD=0 run "$work/pump.txt"
[ "$rc" = 0 ] || fail "pump script: exit code $rc"
grep -q -x "mem 0x00020000 0x1" "$work/answers" || fail "the semaphore is not id 1"
# Every handler call is on the script's thread, with the vblank count 1, 2, 3, 4.
for n in 1 2 3 4; do
  grep -q -E "^callback 0x00030000 r3=0x0*$n r4=.* thread=script$" "$work/answers" || fail "no vblank handler call with count $n on the script thread"
done
! grep -q "thread=other" "$work/answers" || fail "a handler ran on another thread with GCM_HANDLER_THREAD=0"
# Each call comes right before the result of the line that pumped it: the display
# buffer id, the sleep, the semaphore wait (timed out) and GetVBlankCount.
for n in 1 2 3 4; do
  grep -A1 -E "^callback 0x00030000 r3=0x0*$n " "$work/answers" | tail -n 1 | grep -q '^r3 ' ||
    fail "vblank handler call $n is not followed by the pumping line's result"
done
grep -A1 -E "^callback 0x00030000 r3=0x0*3 " "$work/answers" | tail -n 1 | grep -q -x "r3 0xffffffff8001000b" ||
  fail "the semaphore wait's result after the handler is not ETIMEDOUT"
# A tick's own call pumps the vblank of the tick before it.
grep -A1 -E "^callback 0x00030000 r3=0x0*5 " "$work/answers" | tail -n 1 | grep -q -x "r3 0x0000000000000005" ||
  fail "the fifth handler call does not come before GetVBlankCount's 5"
[ "$(grep -c '^callback 0x00030000' "$work/answers")" = 5 ] || fail "expected 5 vblank handler calls"

# ---- The handler thread --------------------------------------------------------------
cat >"$work/thread.txt" <<'SCRIPT'
func 0x30000
call cellGcmInit 0x10000 0x100000 0x30100000
call cellGcmSetDisplayBuffer 0 0 5120 1280 720
call cellGcmSetFlipHandler 0x30000
call cellGcmSetFlipCommand 0
call cellGcmGetFlipStatus
call cellGcmTickFlip
call cellGcmGetFlipStatus
sleep 200
call cellGcmGetFlipStatus
SCRIPT
GCM_HANDLER_THREAD=1 run "$work/thread.txt"
[ "$rc" = 0 ] || fail "thread script: exit code $rc"
grep -q -E "^callback 0x00030000 r3=0x0*1 .* thread=other$" "$work/answers" || fail "the flip handler did not run on the handler thread"
! grep -q "thread=script" "$work/answers" || fail "a handler ran on the script's thread with GCM_HANDLER_THREAD=1"
[ "$(grep '^r3 ' "$work/answers" | tail -n 1)" = "r3 0x0000000000000000" ] || fail "the flip status did not return to 0"
echo "frame pacing through hle_script: handlers at the next call, sleep and semaphore wait, or on their own thread"
