#!/usr/bin/env bash
# The demo's net step, natively or under the Wine runner: its four lines offline, online
# (PS3_NET_ONLINE: host sockets with ids from 1 and a receive that would block as
# 0x80010223, connected state 3, terms status 2), and with a chosen online id (the
# hardware address from python3's FNV-1a of the id).
#   net_demo_e2e.sh RUNNER VELMORA DISC   (RUNNER empty for a native build)
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../boot/run_velmora.sh" "$1" "$2"
disc=$3
cd "$work"
unset PS3_NET_ONLINE QRRL_SERVER PS3_NP_ONLINE_ID

offline_sockets='socket 3 4, sendto 100, recvfrom -1 errno 35'
check() {  # check WHAT STATE STATUS ID MAC [SOCKETS]
  [ "$rc" = 0 ] || fail "$1: exit code $rc, expected 0"
  tr -d '\r' <"$out_file" | grep '^\[demo\]' >"$work/got.txt"
  grep -Eqx "\[demo\] net: ${6:-$offline_sockets}, poll [0-9]+ ms" "$work/got.txt" ||
    fail "$1: the socket line"
  grep -qxF "[demo] np: id \"$4\" mac $5 state $2" "$work/got.txt" || fail "$1: the np line"
  grep -qxF "[demo] eula: status $3" "$work/got.txt" || fail "$1: the eula line"
  grep -Eqx '\[demo\] ssl: [0-9a-f]{32}' "$work/got.txt" || fail "$1: the ssl line"
  grep -qx '\[demo\] done' "$work/got.txt" || fail "$1: not done"
}

PS3_ARGV="only=net" velmora_run --game "$(host_path "$disc")"
check offline 0 "5 error 0x8002E500" PS3Player 00:04:1F:AB:CD:EF
first=$(grep '^\[demo\] ssl:' "$work/got.txt")

PS3_NET_ONLINE=1 PS3_ARGV="only=net" velmora_run --game "$(host_path "$disc")"
check online 3 "2 error 0x00000000" PS3Player 00:04:1F:AB:CD:EF 'socket 1 2, sendto 100, recvfrom -2147417565 errno 35'
[ "$(grep '^\[demo\] ssl:' "$work/got.txt")" != "$first" ] || fail "the same random bytes twice"

mac=$(python3 "$here/../../tools/fixtures/fnv1a_ids.py" --out "$work/fnv.txt" velmora && python3 -c "
h = int(open('$work/fnv.txt').read().split()[0], 16)
print('00:04:1F:%02X:%02X:%02X' % ((h >> 16) & 255, (h >> 8) & 255, h & 255))")
PS3_NP_ONLINE_ID=velmora PS3_ARGV="only=net" velmora_run --game "$(host_path "$disc")"
check "chosen id" 0 "5 error 0x8002E500" velmora "$mac"
echo "net demo: the net step's lines offline, online and with a chosen id"
