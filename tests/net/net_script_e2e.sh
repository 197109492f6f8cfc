#!/usr/bin/env bash
# The network libraries through hle_script, natively or under the Wine runner, wired as
# start-up wires them: the offline socket rows by the NIDs of the game's exports, the
# network terms delivered by the callback check, and the open PSID (system call 872)
# derived from the chosen online id.
#   net_script_e2e.sh RUNNER HLE_SCRIPT   (RUNNER empty for a native build)
. "$(dirname "$0")/../support/script_e2e.sh" "$@"
run() {  # run SCRIPT: it must succeed; the answers without tagged log lines in $work/answers
  run_hle "$1"
  [ "$rc" = 0 ] || fail "exit code $rc"
  untagged "$out" >"$work/answers"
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
run "$(host_path "$script")"
cat >"$work/want" <<'WANT'
r3 0x0000000000000003
r3 0x0000000000000004
r3 0x0000000000000064
r3 0xffffffffffffffff
r3 0xffffffff80010209
WANT
head -5 "$work/answers" | diff -u "$work/want" - || fail "the socket rows"
errno_loc=$(sed -n 6p "$work/answers")
[ "$errno_loc" != "r3 0x0000000000000000" ] || fail "no errno word"
grep -qx 'callback 0x00310000 r3=0x0000000000000005 r4=0x000000008002e500 r5=0x0000000000000000 r6=0x0000000000000077 thread=script' "$work/answers" ||
  fail "the terms' offline answer"
grep -qx 'bytes 0x00300300 00000000000000000000000000000000' "$work/answers" || fail "an open PSID without an online id"
grep -qx '\[cellSysutilNpEula\] callback status=5 delivered' "$out" || fail "the delivery line"

# Online with a chosen id: the terms are accepted and the PSID is derived from the id.
PS3_NET_ONLINE=1 PS3_NP_ONLINE_ID=velmora run "$(host_path "$script")"
grep -qx 'callback 0x00310000 r3=0x0000000000000002 r4=0x0000000000000000 r5=0x0000000000000001 r6=0x0000000000000077 thread=script' "$work/answers" ||
  fail "the terms' online answer"
grep 'bytes 0x00300300 ' "$work/answers" | grep -qv ' 00000000000000000000000000000000$' || fail "an open PSID from the online id"
grep -qx '\[qrrl\] player "velmora" (offline)' "$out" || fail "the player line"

# Online (PS3_NET_ONLINE without QRRL_SERVER): the game's socket exports reach host
# sockets, error codes arrive sign-extended in all 64 bits, and the relay stays offline.
online=$work/online.txt
cat >"$online" <<'SCRIPT'
fill 0x300100 10020000000000000000000000000000
str 0x300200 10.0.0.1
call socket 2 2 0
call bind 1 0x300100 16
call recvfrom 1 0x300000 100 0x80 0 0
call socketclose 0
call socketclose 1
call inet_addr 0x300200
call _sys_net_errno_loc
SCRIPT
PS3_NET_ONLINE=1 run "$(host_path "$online")"
cat >"$work/want" <<'WANT'
r3 0x0000000000000001
r3 0x0000000000000000
r3 0xffffffff80010223
r3 0xffffffff80010209
r3 0x0000000000000000
r3 0x000000000a000001
WANT
grep '^r3 ' "$work/answers" | head -6 | diff -u "$work/want" - || fail "the online socket rows"
[ "$(grep '^r3 ' "$work/answers" | sed -n 7p)" != "r3 0x0000000000000000" ] || fail "no online errno word"
grep -qx '\[sys_net\] PS3_NET_ONLINE: host sockets registered (28 exports)' "$out" || fail "the registration line"
grep -qx '\[sys_net\] socket(2, 2, 0) -> 1' "$out" || fail "the host socket line"
! grep -q 'could not reach' "$out" || fail "the relay client tried to connect"
echo "net script: offline sockets, terms and the open PSID as start-up wires them; host sockets online"
