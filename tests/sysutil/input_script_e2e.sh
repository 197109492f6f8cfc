#!/usr/bin/env bash
# The input libraries driven by hle_script as a game drives them, natively or under
# the Wine runner:   input_script_e2e.sh RUNNER HLE_SCRIPT   (RUNNER empty natively)
# Every library once through the dispatcher with its records read back; the XInput
# report of the build (none natively, Wine's own XInput1_4 under Wine, where all four
# users read as disconnected); and a PAD_SCRIPT press reaching the GetData record.
. "$(dirname "$0")/../support/script_e2e.sh" "$@"
unset PS3_SDK_VERSION PS3_HLE_UNRESOLVED PS3_VFS_ROOT PS3_ARGV PS3_CAMERA PAD_SCRIPT PAD_NO_KEYBOARD PAD_CLOCK

cat >"$work/input.txt" <<'SCRIPT'
# pads: Init, the users as the host reports them, port 0's record
call cellPadInit 4
call cellPadGetInfo2 0x20000
dump 0x20000 28
call cellPadGetData 0 0x20100
dump 0x20100 20
call cellPadGetData 1 0x20100
call cellPadGetData 4 0x20100
call cellPadEnd
call cellPadGetData 0 0x20100
# keyboard, key to character, mouse
call cellKbInit 1
call cellKbGetData 0 0x20200
dump 0x20200 12
call cellKey2CharOpen 1 0x20300
call cellKey2CharKeyCodeToChar 0 0 2 4 0x20310 0x20320
load16 0x20310
load8 0x20320
call cellMouseInit 1
call cellMouseGetData 0 0x20400
call cellMouse_moveEvent 0 0xF0 0x10
call cellMouseGetData 0 0x20400
dump 0x20400 8
call cellMicInit
call cellMicOpen 0
# camera and motion controller
call cellCameraInit
call cellCameraOpenEx 0 0x20500
load32 0x20510
call cellCameraStart
call cellCameraRead 0 0x20600 0x20604
load32 0x20600
dump 0x3200000 4
dump 0x3200280 4
store32 0x20704 7
call cellGemInit 0x20700
call cellGemGetInfo 0x20800
load32 0x20800
SCRIPT
cat >"$work/want.txt" <<'WANT'
r3 0x0000000000000000
r3 0x0000000000000000
bytes 0x00020000 00000004000000010000000000000001000000000000000000000000
r3 0x0000000000000000
bytes 0x00020100 0000000800000074000000000080008000800080
r3 0x0000000000000000
r3 0x0000000080121107
r3 0x0000000000000000
r3 0x0000000080121104
r3 0x0000000000000000
r3 0x0000000000000000
bytes 0x00020200 000000000000000000000000
r3 0x0000000000000000
r3 0x0000000000000000
mem 0x00020310 0x41
mem 0x00020320 0x1
r3 0x0000000000000000
r3 0x0000000080121305
r3 0x0000000000000000
r3 0x0000000000000000
bytes 0x00020400 0100f01000000000
r3 0x0000000000000000
r3 0x0000000080140104
r3 0x0000000000000000
r3 0x0000000000000000
mem 0x00020510 0x4b000
r3 0x0000000000000000
r3 0x0000000000000000
mem 0x00020600 0x1
bytes 0x03200000 00000001
bytes 0x03200280 ff00ff00
r3 0x0000000000000000
r3 0x0000000000000000
mem 0x00020800 0x4
WANT
run_hle - <"$work/input.txt"
[ "$rc" = 0 ] || fail "exit code $rc, expected 0"
grep -v '^\[' "$out" >"$work/got.txt"
diff -u "$work/want.txt" "$work/got.txt" || fail "the calls answered otherwise"
if [ -n "$runner" ]; then
  grep -q -F "[cellPad] XInput from XInput1_4.dll" "$out" || fail "no XInput report"
else
  grep -q -F "[cellPad] no XInput DLL (XInput1_4, XInput1_3, XInput9_1_0): no XInput pads" "$out" || fail "no XInput report"
fi
! grep -q -F "transitional handler" "$err" || fail "an input call reached the transitional handler"

# PAD_SCRIPT: a press due at once shows in the first record, and is reported.
cat >"$work/script.txt" <<'SCRIPT'
call cellPadInit 1
call cellPadGetData 0 0x20100
dump 0x20100 12
SCRIPT
PAD_SCRIPT="0:0x4080" PAD_NO_KEYBOARD=1 run_hle - <"$work/script.txt"
[ "$rc" = 0 ] || fail "PAD_SCRIPT: exit code $rc, expected 0"
grep -q -F "bytes 0x00020100 000000080000007400800040" "$out" || fail "PAD_SCRIPT: the press is not in the record"
grep -q -F "[cellPad] PAD_SCRIPT: 1 event(s)" "$out" || fail "PAD_SCRIPT: no parse report"
grep -q -F "[cellPad] PAD_SCRIPT t=0.0s press 0x4080" "$out" || fail "PAD_SCRIPT: no press report"
echo "input script e2e: ok"
