#!/usr/bin/env bash
# The demo title's spurs_task step end to end, natively or under Wine: the task ELF read
# from the disc is dispatched to its translated image on a thread of its own, waits for
# its signal, returns, and the PPU's event-flag wait sees the bit the task set from SPU
# code, with the result 3 x arg= (default 7); the demo ends with "[demo] done".
#   demo_spurs_task_e2e.sh RUNNER VELMORA DISC   (RUNNER empty for a native build)
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../boot/run_velmora.sh" "$1" "$2"
disc=$3
cd "$work"

for arg in default 12; do
  n=$arg
  args="only=spurs_task"
  if [ "$arg" = default ]; then n=7; else args="$args;arg=$arg"; fi
  PS3_ARGV="$args" velmora_run --game "$(host_path "$disc")"
  [ "$rc" = 0 ] || fail "arg=$arg: exit code $rc, expected 0"
  expect_in_order "$err_file" \
    '^\[spu_workload\] dispatch HIT \(async\) fp=0x[0-9A-F]{16} args=0x00000000 image=268438844 -> spawning thread$' \
    '^\[spu_workload\] async image=268438844 RETURNED rc=0 \(job ran to completion, did not loop\)$'
  expect_in_order "$out_file" \
    "^\[demo\] spurs_task: task 0 result $((3 * n)), flag 0x0001$" \
    '^\[demo\] done$'
done
echo "demo spurs_task step: a task on its own thread waits for its signal and sets the flag the PPU waits on, in both builds"
