#!/usr/bin/env bash
# The network libraries through hle_script, natively or under the Wine runner, wired as
# start-up wires them: the offline socket rows by the NIDs of the game's exports, the
# network terms delivered by the callback check, and the open PSID (system call 872)
# derived from the chosen online id.
#   net_script_e2e.sh RUNNER HLE_SCRIPT   (RUNNER empty for a native build)
set -u
runner=$1 tool=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*"
  echo "--- stdout"; cat "$work/raw"
  echo "--- stderr"; cat "$work/err"
  exit 1
}
run() {  # run SCRIPT: results (lines not beginning with '[') in $work/out
  if [ -n "$runner" ]; then "$runner" "$tool" "$1" >"$work/raw" 2>"$work/err"; else "$tool" "$1" >"$work/raw" 2>"$work/err"; fi
  rc=$?
  [ "$rc" = 0 ] || fail "exit code $rc"
  tr -d '\r' <"$work/raw" | grep -v '^\[' >"$work/out"
}
script=$work/net.txt
cat >"$script" <<'SCRIPT'
call socket 2 2 0
call socket 2 2 0
call sendto 3 0x300000 100 0 0x300100 16
call recvfrom 3 0x300000 100 0x80 0 0
call listen 3 1
call _sys_net_errno_loc
func 0x310000
call sceNpEulaCheckEulaStatus 0x300200 0 0 0x310000 0x77
call cellSysutilCheckCallback
sc 872 0x300300
dump 0x300300 16
SCRIPT
run "$(if [ -n "$runner" ]; then winepath -w "$script"; else echo "$script"; fi)"
cat >"$work/want" <<'WANT'
r3 0x0000000000000003
r3 0x0000000000000004
r3 0x0000000000000064
r3 0xffffffffffffffff
r3 0xffffffff80010209
WANT
head -5 "$work/out" | diff -u "$work/want" - || fail "the socket rows"
errno_loc=$(sed -n 6p "$work/out")
[ "$errno_loc" != "r3 0x0000000000000000" ] || fail "no errno word"
grep -qx 'callback 0x00310000 r3=0x0000000000000005 r4=0x000000008002e500 r5=0x0000000000000000 r6=0x0000000000000077 thread=script' "$work/out" ||
  fail "the terms' offline answer"
grep -qx 'bytes 0x00300300 00000000000000000000000000000000' "$work/out" || fail "an open PSID without an online id"
tr -d '\r' <"$work/raw" | grep -qx '\[cellSysutilNpEula\] callback status=5 delivered' || fail "the delivery line"

# Online with a chosen id: the terms are accepted and the PSID is derived from the id.
PS3_NET_ONLINE=1 PS3_NP_ONLINE_ID=velmora run "$(if [ -n "$runner" ]; then winepath -w "$script"; else echo "$script"; fi)"
grep -qx 'callback 0x00310000 r3=0x0000000000000002 r4=0x0000000000000000 r5=0x0000000000000001 r6=0x0000000000000077 thread=script' "$work/out" ||
  fail "the terms' online answer"
grep 'bytes 0x00300300 ' "$work/out" | grep -qv ' 00000000000000000000000000000000$' || fail "an open PSID from the online id"
tr -d '\r' <"$work/raw" | grep -qx '\[qrrl\] player "velmora" (offline)' || fail "the player line"
echo "net script: offline sockets, terms and the open PSID as start-up wires them"
