#!/usr/bin/env bash
# The audio-port library driven by hle_script as a game drives it, natively or under
# the Wine runner:   audio_script_e2e.sh RUNNER HLE_SCRIPT   (RUNNER empty natively)
# Ports, the configuration record, a notify event received in system call 130 while the
# mixing thread runs, close and status, Quit; then PS3_NO_AUDIO.
. "$(dirname "$0")/../support/script_e2e.sh" "$@"

run() {  # run SCRIPT: the script on standard input; it must succeed without the transitional handler
  run_hle - <"$1"
  [ "$rc" = 0 ] || fail "hle_script exit $rc"
  no_transitional "an audio call"
}

script=$work/ports.txt
{
  echo "call cellAudioQuit"
  echo "call cellAudioInit"
  echo "call cellAudioInit"
  echo "store64 0x20000 6"
  echo "store64 0x20008 8"
  echo "call cellAudioPortOpen 0x20000 0x20100"
  echo "store64 0x20000 2"
  echo "call cellAudioPortOpen 0x20000 0x20100"
  echo "load32 0x20100"
  echo "load64 0x58100000"
  echo "store64 0x20000 8"
  echo "store64 0x20008 32"
  for _ in 1 2 3 4 5 6 7 8; do echo "call cellAudioPortOpen 0x20000 0x20100"; done
  echo "load32 0x20100"
  echo "call cellAudioGetPortConfig 7 0x20200"
  echo "dump 0x20200 32"
  echo "call cellAudioCreateNotifyEventQueue 0x20300 0x20308"
  echo "load32 0x20300"
  echo "load64 0x20308"
  echo "call cellAudioPortStart 0"
  echo "sc 130 1 0x20400 1000000"
  echo "load64 0x20400"
  echo "call cellAudioPortGetStatus 0 0x20500"
  echo "load32 0x20500"
  echo "call cellAudioPortClose 0"
  echo "call cellAudioPortGetStatus 0 0x20500"
  echo "load32 0x20500"
  echo "call cellAudioSetPersonalDevice 1 2"
  echo "call cellAudioQuit"
  echo "call cellAudioPortStart 1"
} >"$script"
run "$script"
expect="r3 0x0000000080310703
r3 0x0000000000000000
r3 0x0000000080310701
r3 0x0000000080310704
r3 0x0000000000000000
mem 0x00020100 0x0
mem 0x58100000 0x0
r3 0x0000000000000000
r3 0x0000000000000000
r3 0x0000000000000000
r3 0x0000000000000000
r3 0x0000000000000000
r3 0x0000000000000000
r3 0x0000000000000000
r3 0x0000000080310705
mem 0x00020100 0x7
r3 0x0000000000000000
bytes 0x00020200 58f0000000000001000000000000000800000000000000200004000058e00000
r3 0x0000000000000000
mem 0x00020300 0x1
mem 0x00020308 0x8000000000000001
r3 0x0000000000000000
r3 0x0000000000000000
mem 0x00020400 0x8000000000000001
r3 0x0000000000000000
mem 0x00020500 0x2
r3 0x0000000000000000
r3 0x0000000000000000
mem 0x00020500 0x0
r3 0x0000000000000000
r3 0x0000000000000000
r3 0x0000000080310703"
got=$(grep -v '^\[' "$out")
[ "$got" = "$expect" ] || fail "results differ: expected
$expect
got
$got"
grep -q -x -F "[cellAudio] PortOpen(nChannel=6, nBlock=8)" "$out" || fail "no PortOpen line for the refused open"
grep -q -x -F "[cellAudio] Mixing thread started" "$out" || fail "no mixing thread start line"
grep -q -x -F "[cellAudio] CreateNotifyEventQueue -> id=1 key=0x8000000000000001" "$out" || fail "no queue line"
grep -q -x -F "[cellAudio] SetPersonalDevice(stream=1, device=2) - stub" "$out" || fail "no personal device line"
grep -q -x -F "[cellAudio] GetPortConfig(port=7) status=READY bufEA=0x58E00000 ridxEA=0x58F00000" "$err" ||
  fail "no GetPortConfig line"

# PS3_NO_AUDIO: Init answers not initialised and prints its one line, nothing else.
printf 'call cellAudioInit\ncall cellAudioPortStart 0\n' >"$script"
PS3_NO_AUDIO=1 WINEDEBUG=${WINEDEBUG:-} run "$script"
[ "$(grep -v '^\[' "$out")" = "r3 0x0000000080310703
r3 0x0000000080310703" ] || fail "PS3_NO_AUDIO: Init was not refused"
[ "$(grep '^\[cellAudio\] ' "$out" | head -1)" = "[cellAudio] PS3_NO_AUDIO -- reporting audio unavailable" ] ||
  fail "PS3_NO_AUDIO: its line is missing"
! grep -q -F "[cellAudio] Init()" "$out" || fail "PS3_NO_AUDIO: Init went on"
echo "audio script: ok"
