#!/usr/bin/env bash
# The demo title's spurs step end to end, natively or under Wine: the runtime's
# Initialize line with the step's name prefix, then the step's line with the SPU count
# and the pseudo group id read back, then "[demo] done"; spus= chooses the count, and 7
# SPUs are refused (the step fails and the demo ends with 1).
#   demo_spurs_e2e.sh RUNNER VELMORA DISC   (RUNNER empty for a native build)
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../boot/run_velmora.sh" "$1" "$2"
disc=$3
cd "$work"

for spus in default 4; do
  n=$spus
  args="only=spurs"
  if [ "$spus" = default ]; then n=2; else args="$args;spus=$spus"; fi
  PS3_ARGV="$args" velmora_run --game "$(host_path "$disc")"
  [ "$rc" = 0 ] || fail "spus=$spus: exit code $rc, expected 0"
  tr -d '\r' <"$out_file" >"$work/out.txt"
  expected=(
    "^\[cellSpurs\] Initialize \"velmora\" ea=0x[0-9A-F]{8} nSpus=$n \(real BE instance \+ kernel poll\)$"
    "^\[demo\] spurs: $n SPUs, group 0x7000000F, wid 0 added and removed$"
    '^\[demo\] done$'
  )
  line=0
  for pattern in "${expected[@]}"; do
    found=$(tail -n +"$((line + 1))" "$work/out.txt" | grep -n -m1 -E "$pattern" | cut -d: -f1)
    [ -n "$found" ] || fail "spus=$spus: no line matching '$pattern' after line $line of standard output"
    line=$((line + found))
  done
done

PS3_ARGV="only=spurs;spus=7" velmora_run --game "$(host_path "$disc")"
[ "$rc" = 1 ] || fail "spus=7: exit code $rc, expected 1"
tr -d '\r' <"$out_file" | grep -q -x -F '[demo] spurs: error 0x80410702' || fail "spus=7: no refusal line"
echo "demo spurs step: the instance is made, read back, given a workload and finalised in both builds"
