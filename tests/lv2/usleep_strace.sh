#!/bin/bash
# usleep(999) spins without a host sleep; usleep(2000) sleeps once: counted with strace.
# usleep_strace.sh <lv2_tests>
set -u
tests=$1
count() {
  VELMORA_USLEEP_PROBE=$1 strace -f -qq -e trace=clock_nanosleep,nanosleep \
    "$tests" --gtest_filter=GuestTimeProbe.OneUsleep 2>&1 >/dev/null | grep -c 'nanosleep('
}
fail=0
for row in "999 0" "2000 1" "0 0"; do
  set -- $row
  got=$(count "$1")
  if [ "$got" != "$2" ]; then
    echo "usleep($1): $got host sleeps, expected $2"
    fail=1
  else
    echo "usleep($1): $got host sleeps"
  fi
done
exit $fail
