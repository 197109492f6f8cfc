#!/usr/bin/env bash
# The demo's pad step driven by PAD_SCRIPT, headless: a scripted press reaches the demo
# as a change of port 0's digital word, and its release as a second change.
#   pad_demo_e2e.sh RUNNER VELMORA DISC   (RUNNER empty for a native build)
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../boot/run_velmora.sh" "$1" "$2"
disc=$3
cd "$work"
unset PAD_CLOCK PAD_STICK PAD_SWEEP PAD_FILE PAD_AUTOPRESS QOPH_INJECT_PAD

for word in 0x4000 0x4080; do
  PAD_NO_KEYBOARD=1 PAD_SCRIPT="0:$word" PS3_ARGV="only=pad;frames=60" velmora_run --game "$(host_path "$disc")"
  [ "$rc" = 0 ] || fail "PAD_SCRIPT=0:$word: exit code $rc, expected 0"
  tr -d '\r' <"$out_file" | grep '^\[demo\]' >"$work/got.txt"
  printf '%s\n' "[demo] pad: port 0 buttons $(printf '0x%04X' "$word")" "[demo] pad: port 0 buttons 0x0000" \
    "[demo] done" >"$work/want.txt"
  diff -u "$work/want.txt" "$work/got.txt" || fail "PAD_SCRIPT=0:$word: other demo lines"
done
echo "pad demo: scripted presses reach the demo's lines"
