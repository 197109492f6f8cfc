#!/usr/bin/env bash
# The demo's room step with p2p=1: two runtimes meet in a room through
# tools/relay_server.py on 127.0.0.1, exchange datagrams on P2P sockets and send a 1 MiB
# stream from the creator to the joiner. First with the members given out at dead
# loopback addresses and ports and stream routes pushed, so that datagrams and the
# stream go through the relay (both sides print the other's datagram with the advertised
# address rewritten in; the stream's FNV-1a and the server's SHA-256 of it match
# python's over the same bytes); then with the real addresses, where everything stays
# direct and no relay line appears. Each side has its own runner (one can run under
# Wine and the other natively).
#   room_p2p_e2e.sh C_RUNNER C_VELMORA C_DISC J_RUNNER J_VELMORA J_DISC
#   (a runner is empty for a native build)
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../boot/run_velmora.sh" "$1" "$2"
c_runner=$1 c_velmora=$2 c_disc=$3 j_runner=$4 j_velmora=$5 j_disc=$6
for v in "$c_velmora" "$j_velmora"; do [ -x "$v" ] || { echo "SKIP: no $v"; exit 77; }; done
. "$here/room_pair.sh"
cd "$work"
unset PS3_NET_ONLINE QRRL_SERVER PS3_NP_ONLINE_ID PS3_NP_SIGNALING_DELAY_MS PS3_NET_P2P_PORT PS3_NET_TRACE

free_port() {
  python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# The stream's bytes (byte i = i * 13 mod 256): "FNV SHA256".
read -r want_fnv want_sha < <(python3 -c '
import hashlib
data = bytes((i * 13) % 256 for i in range(1 << 20))
h = 0x811C9DC5
for b in data:
    h = ((h ^ b) * 16777619) & 0xFFFFFFFF
print("0x%08X %s" % (h, hashlib.sha256(data).hexdigest()))')

# One run of the pair against the server started with ARGS: the creator, then (once
# its room exists) the joiner; both must end with 0.
run_pair() {
  local name=$1
  shift
  start_relay --relay-allowed "$@"
  c_port=$(free_port)
  j_port=$(free_port)
  while [ "$j_port" = "$c_port" ]; do j_port=$(free_port); done
  local common=(PS3_NET_ONLINE=1 "QRRL_SERVER=127.0.0.1:$port")
  run_side "$name.creator" "$c_runner" "$c_velmora" "$c_disc" "${common[@]}" PS3_NP_ONLINE_ID=creator \
    "PS3_NET_P2P_PORT=$c_port" "PS3_ARGV=only=room;room=create;p2p=1"
  out_file=$work/$name.creator err_file=$work/$name.creator.err
  wait_line "$name.creator" '^\[demo\] room: created' 40 || fail "$name: the creator made no room"
  run_side "$name.joiner" "$j_runner" "$j_velmora" "$j_disc" "${common[@]}" PS3_NP_ONLINE_ID=joiner \
    "PS3_NET_P2P_PORT=$j_port" "PS3_ARGV=only=room;room=join;p2p=1"
  wait_sides 100 "$name.creator" "$name.joiner" || fail "$name: a side did not end"
  stop_relay
  cp "$work/relay.log" "$work/$name.relay"
  side_ok "$name.creator"
  side_ok "$name.joiner"
}

# Both sides: the room, the other's datagram from ADDRESS (a regular expression), done.
expect_side() {
  local name=$1 other=$2 address=$3 member=$4
  out_file=$work/$name err_file=$work/$name.err
  expect_in_order "$out_file" '^\[demo\] room: (created|joined) 4294967297 as member [12]$' \
    "^\\[demo\\] room: signaling 0x5102 member $member\$" \
    "^\\[demo\\] p2p: member $member at "
  expect_in_order "$out_file" "^\\[demo\\] p2p: datagram from $address \"velmora p2p $other [0-9]+\"\$" \
    '^\[demo\] p2p: done$' '^\[demo\] room: done$' '^\[demo\] done$'
  expect_in_order "$out_file" '^\[qrrl\] P2P socket seen at 127\.0\.0\.1:[0-9]+$'
}
has() {  # has NAME TEXT
  grep -qF -- "$2" "$work/$1" || { out_file=$work/$1 err_file=$work/$1.err; fail "$1 lacks: $2"; }
}
lacks() {  # lacks NAME TEXT
  if grep -qF -- "$2" "$work/$1"; then out_file=$work/$1 err_file=$work/$1.err; fail "$1 has: $2"; fi
}

# Alone in a room (a server of its own, beside the pairs' runs): nobody connects, so the
# step says so and fails after its wait.
python3 "$here/../../tools/relay_server.py" --ready "$work/lone.ready" --seconds 90 &
side_pids+=($!)
for _ in $(seq 100); do
  [ -s "$work/lone.ready" ] && break
  sleep 0.1
done
[ -s "$work/lone.ready" ] || fail "the lone relay server did not start"
run_side lone "$c_runner" "$c_velmora" "$c_disc" PS3_NET_ONLINE=1 "QRRL_SERVER=127.0.0.1:$(awk '{print $2}' "$work/lone.ready")" \
  PS3_NP_ONLINE_ID=lone "PS3_NET_P2P_PORT=$(free_port)" "PS3_ARGV=only=room;room=create;p2p=1"

# Through the relay: dead addresses and ports, stream routes pushed.
run_pair relayed --advertise-dead --advertise-dead-port --route-streams
dead='127\.0\.0\.2[0-9][0-9]:[0-9]+'
expect_side relayed.creator joiner "$dead" 2
expect_side relayed.joiner creator "$dead" 1
for side in creator joiner; do
  has "relayed.$side" "; its datagrams go through the relay"
  has "relayed.$side" "[qrrl] streams to user"
done
has relayed.creator "through the relay: open"
has relayed.creator "[demo] p2p: stream sent 1048576 bytes"
has relayed.joiner "[qrrl] stream from user"
has relayed.joiner "[demo] p2p: stream 1048576 bytes fnv $want_fnv"
grep -qE "^stream token [0-9]+ opener 1048576 bytes sha256 $want_sha\$" "$work/relayed.relay" ||
  fail "the relay server saw no whole stream with python's SHA-256"
# The login cookie went out in every hello and relayed datagram, but never to a log line.
cookie=$(grep -oE 'login user [0-9]+ cookie [0-9]+ id creator' "$work/relayed.relay" | awk '{print $5}')
[ -n "$cookie" ] || fail "no login of the creator in the server's log"
if grep -qw -- "$cookie" "$work/relayed.creator" "$work/relayed.creator.err"; then fail "the creator logged its cookie"; fi

# Direct: the real addresses, no routes; no relay line appears.
run_pair direct
expect_side direct.creator joiner "127\\.0\\.0\\.1:$j_port" 2
expect_side direct.joiner creator "127\\.0\\.0\\.1:$c_port" 1
for side in creator joiner; do lacks "direct.$side" "through the relay"; done
has direct.joiner "[demo] p2p: stream 1048576 bytes fnv $want_fnv"
lacks direct.joiner "[qrrl] stream from user"

wait_sides 60 lone || fail "the lone creator did not end"
out_file=$work/lone err_file=$work/lone.err
[ "$(cat "$work/lone.rc")" = 1 ] || fail "alone: exit code $(cat "$work/lone.rc") (1 expected)"
expect_in_order "$out_file" '^\[demo\] room: created ' '^\[demo\] p2p: no member connected$' '^\[demo\] p2p: done$' \
  '^\[demo\] room: done$' '^\[demo\] failed: room$'
echo "room p2p: relayed and direct pairs passed; alone, the step failed"
