#!/usr/bin/env bash
# The gamma override wins after start-up's registrations: a firmware call of
# cellVideoOutSetGamma with the gamma in f1 (f2 left 0, which the main form would read
# and refuse) is accepted, 1.25 is refused, and GetGamma stores 1.2's single-precision
# word; no call reaches the transitional handler. Natively or under the Wine runner.
#   avconf_script_e2e.sh RUNNER HLE_SCRIPT   (RUNNER empty for a native build)
. "$(dirname "$0")/../support/script_e2e.sh" "$@"
cat >"$work/gamma.txt" <<'SCRIPT'
call cellVideoOutSetGamma 0 f1=1.2
call cellVideoOutSetGamma 0 f1=1.25
call cellVideoOutGetGamma 0 0x100000
dump 0x100000 4
call cellUserInfoGetStat 1 0x100010
SCRIPT
run_hle - <"$work/gamma.txt"
[ "$rc" = 0 ] || fail "exit code $rc, expected 0"
untagged "$out" | grep -E '^(r3|bytes) ' >"$work/answers"
printf '%s\n' 'r3 0x0000000000000000' 'r3 0xffffffff8002b223' 'r3 0x0000000000000000' 'bytes 0x00100000 3f99999a' \
  'r3 0x0000000000000000' | diff - "$work/answers" >/dev/null || fail "answers differ: $(cat "$work/answers")"
grep -q -F '[cellAvconfExt] VideoOutSetGamma(1.20)' "$out" || fail "no override line"
no_transitional "a call"
echo ok
