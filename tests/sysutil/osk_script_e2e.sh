#!/usr/bin/env bash
# The keyboard dialog driven by hle_script as a game drives it, natively, where no
# dialog comes up: LoadAsync and a pump give the finished event (0x503) to the
# registered callback, UnloadAsync then answers result 2 (aborted), and the next pump
# gives the unloaded event (0x504). No call may reach the transitional handler.
#   osk_script_e2e.sh RUNNER HLE_SCRIPT   (native only: RUNNER empty)
. "$(dirname "$0")/../support/script_e2e.sh" "$@"
cat >"$work/script.txt" <<'LINES'
func 0x30000
call cellSysutilRegisterCallback 0 0x30000 0
call cellOskDialogInit
store32 0x20000 0
store32 0x20010 0
store16 0x21000 0x004E
store16 0x21002 0
store16 0x21100 0
store32 0x22000 0x21000
store32 0x22004 0x21100
store32 0x22008 16
call cellOskDialogLoadAsync 0 0x20000 0x22000
sleep 100
call cellSysutilCheckCallback
store32 0x23000 0xFFFF
store32 0x23004 16
store32 0x23008 0x23100
call cellOskDialogUnloadAsync 0x23000
load32 0x23000
call cellSysutilCheckCallback
call cellOskDialogGetSize 0x23200 0x23204
dump 0x23200 8
call cellImeJpOpen 0 0x23300
call cellImeJpAddChar 0 0x3042
call cellImeJpClose 0
call cellOskDialogEnd
LINES
run_hle "$work/script.txt"
[ "$rc" = 0 ] || fail "hle_script exit $rc"
no_transitional "a keyboard call"
got=$(grep -E '^(r3|mem|bytes|callback) ' "$out" | sed 's/ r4=.*//')
expect="r3 0x0000000000000000
r3 0x0000000000000000
r3 0x0000000000000000
callback 0x00030000 r3=0x0000000000000503
r3 0x0000000000000000
r3 0x0000000000000000
mem 0x00023000 0x2
callback 0x00030000 r3=0x0000000000000504
r3 0x0000000000000000
r3 0x0000000000000000
bytes 0x00023200 00000280000000f0
r3 0x0000000000000000
r3 0x0000000000000000
r3 0x0000000000000000
r3 0x0000000000000000"
[ "$got" = "$expect" ] || fail "expected:
$expect
got:
$got"
grep -q -F '[cellOskDialog] LoadAsync native token=1 limit=16 panels=0x0' "$out" || fail "no LoadAsync line"
echo "osk script: ok"
