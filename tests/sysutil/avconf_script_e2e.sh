#!/usr/bin/env bash
# The gamma override wins after start-up's registrations: a firmware call of
# cellVideoOutSetGamma with the gamma in f1 (f2 left 0, which the main form would read
# and refuse) is accepted, 1.25 is refused, and GetGamma stores 1.2's single-precision
# word; no call reaches the transitional handler. Natively or under the Wine runner.
#   avconf_script_e2e.sh RUNNER HLE_SCRIPT   (RUNNER empty for a native build)
set -u
runner=$1 tool=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  echo "--- stdout"; cat "$work/out"
  echo "--- stderr"; cat "$work/err"
  exit 1
}
cat >"$work/gamma.txt" <<'SCRIPT'
call cellVideoOutSetGamma 0 f1=1.2
call cellVideoOutSetGamma 0 f1=1.25
call cellVideoOutGetGamma 0 0x100000
dump 0x100000 4
call cellUserInfoGetStat 1 0x100010
SCRIPT
if [ -n "$runner" ]; then "$runner" "$tool" - <"$work/gamma.txt" >"$work/raw" 2>"$work/err"; else "$tool" - <"$work/gamma.txt" >"$work/raw" 2>"$work/err"; fi
rc=$?
tr -d '\r' <"$work/raw" >"$work/out"
[ "$rc" = 0 ] || fail "exit code $rc, expected 0"
grep -v '^\[' "$work/out" | grep -E '^(r3|bytes) ' >"$work/answers"
printf '%s\n' 'r3 0x0000000000000000' 'r3 0xffffffff8002b223' 'r3 0x0000000000000000' 'bytes 0x00100000 3f99999a' \
  'r3 0x0000000000000000' | diff - "$work/answers" >/dev/null || fail "answers differ: $(cat "$work/answers")"
grep -q -F '[cellAvconfExt] VideoOutSetGamma(1.20)' "$work/out" || fail "no override line"
! grep -q -F "transitional handler" "$work/out" "$work/err" || fail "a call reached the transitional handler"
echo ok
