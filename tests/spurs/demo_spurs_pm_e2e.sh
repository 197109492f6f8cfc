#!/usr/bin/env bash
# The demo title's spurs_pm step end to end, natively or under Wine: the kernel resolves
# the policy module read from the disc, the module's runs count the guest counter up to
# count= (default 8), one run per ready-count raise, and the demo ends with "[demo] done".
#   demo_spurs_pm_e2e.sh RUNNER VELMORA DISC   (RUNNER empty for a native build)
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../boot/run_velmora.sh" "$1" "$2"
disc=$3
cd "$work"

for count in default 3; do
  n=$count
  args="only=spurs_pm"
  if [ "$count" = default ]; then n=8; else args="$args;count=$count"; fi
  PS3_ARGV="$args" velmora_run --game "$(host_path "$disc")"
  [ "$rc" = 0 ] || fail "count=$count: exit code $rc, expected 0"
  tr -d '\r' <"$out_file" >"$work/out.txt"
  expected=(
    '^\[cellSpurs\] wid=0 PM resolved \(fp=0x[0-9A-F]{16} image=268438843\)$'
    "^\[demo\] spurs_pm: counter $n after $n ready-count raises$"
    '^\[demo\] done$'
  )
  line=0
  for pattern in "${expected[@]}"; do
    found=$(tail -n +"$((line + 1))" "$work/out.txt" | grep -n -m1 -E "$pattern" | cut -d: -f1)
    [ -n "$found" ] || fail "count=$count: no line matching '$pattern' after line $line of standard output"
    line=$((line + found))
  done
done
echo "demo spurs_pm step: the host kernel runs the disc's policy module once per ready-count raise in both builds"
