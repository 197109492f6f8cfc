#!/usr/bin/env bash
# The demo title's jobchain step end to end, natively or under Wine: the chain's one job,
# found by the fingerprint of the binary read from the disc, runs once per kick, its sum
# arrives in the first completion event of each kick, and the demo ends with "[demo] done".
#   demo_jobchain_e2e.sh RUNNER VELMORA DISC   (RUNNER empty for a native build)
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../boot/run_velmora.sh" "$1" "$2"
disc=$3
cd "$work"

# The sum of (i x 5 + 1) mod 256 over 4,096 bytes: every 256 of them are 0..255 once.
sum=$((16 * 255 * 256 / 2))
for kicks in default 3; do
  n=$kicks
  args="only=jobchain"
  if [ "$kicks" = default ]; then n=2; else args="$args;kicks=$kicks"; fi
  PS3_VERBOSE=1 PS3_ARGV="$args" velmora_run --game "$(host_path "$disc")"
  [ "$rc" = 0 ] || fail "kicks=$kicks: exit code $rc, expected 0"
  tr -d '\r' <"$out_file" >"$work/out.txt"
  tr -d '\r' <"$err_file" >"$work/err.txt"
  grep -q -E '^\[spurs-job\] dispatch HIT fp=0x[0-9A-F]{16} image=268438860 job=0x[0-9A-F]{8}$' "$work/err.txt" ||
    fail "kicks=$kicks: no dispatch HIT line on standard error"
  expect_in_order "$work/out.txt" \
    "^\[demo\] jobchain: $n kicks, $((3 * n)) events, sum $sum$" \
    '^\[demo\] done$'
done
echo "demo jobchain step: the chain's job runs once per kick and its sum arrives in the completion events in both builds"
