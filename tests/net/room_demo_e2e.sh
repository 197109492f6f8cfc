#!/usr/bin/env bash
# The demo's room step with two runtimes against tools/relay_server.py on 127.0.0.1
# (stopped by its process id; it also ends by itself): one creates a room of 4, the
# other searches for rooms that are not full and joins the first listed. Each prints
# the other's arrival (its 0x1101 or the room data), the other's connection (0x5102)
# and the other's hello message, and both end by themselves. Without a setting the
# step skips. Natively or under the Wine runner; given a second runtime, the joiner is
# that one (the creator under Wine and the joiner native).
#   room_demo_e2e.sh RUNNER VELMORA DISC [J_RUNNER J_VELMORA J_DISC]
#   (a runner is empty for a native build)
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../boot/run_velmora.sh" "$1" "$2"
disc=$3
j_runner=${4-$1} j_velmora=${5-$2} j_disc=${6-$3}
[ -x "$j_velmora" ] || { echo "SKIP: no $j_velmora"; exit 77; }
. "$here/room_pair.sh"
cd "$work"
unset PS3_NET_ONLINE QRRL_SERVER PS3_NP_ONLINE_ID PS3_NP_SIGNALING_DELAY_MS

PS3_ARGV="only=room" velmora_run --game "$(host_path "$disc")"
[ "$rc" = 0 ] || fail "no setting: exit code $rc"
expect_in_order "$out_file" '^\[demo\] room: skipped$' '^\[demo\] done$'

start_relay
common=(PS3_NET_ONLINE=1 "QRRL_SERVER=127.0.0.1:$port")
run_side creator "$runner" "$velmora" "$disc" "${common[@]}" PS3_NP_ONLINE_ID=creator "PS3_ARGV=only=room;room=create"
wait_line creator '^\[demo\] room: created' 30
run_side joiner "$j_runner" "$j_velmora" "$j_disc" "${common[@]}" PS3_NP_ONLINE_ID=joiner "PS3_ARGV=only=room;room=join"
wait_sides 60 creator joiner
side_ok creator
side_ok joiner
out_file=$work/creator err_file=$work/creator.err
expect_in_order "$out_file" \
  '^\[demo\] room: context 0x6F02 error 0x00000000$' \
  '^\[demo\] room: created 4294967297 as member 1$' \
  '^\[demo\] room: event 0x1101 member 2 joiner$' \
  '^\[demo\] room: signaling 0x5102 member 2$' \
  '^\[demo\] room: done$' '^\[demo\] done$'
expect_in_order "$out_file" '^\[demo\] room: message from 2: hello from joiner$'
out_file=$work/joiner err_file=$work/joiner.err
expect_in_order "$out_file" \
  '^\[demo\] room: context 0x6F02 error 0x00000000$' \
  '^\[demo\] room: search 1 matching 1 listed$' \
  '^\[demo\] room: joined 4294967297 as member 2$' \
  '^\[demo\] room: signaling 0x5102 member 1$' \
  '^\[demo\] room: done$' '^\[demo\] done$'
expect_in_order "$out_file" '^\[demo\] room: message from 1: hello from creator$'
# The joiner's room data named the creator as the first member, as the runtime logged it.
expect_in_order "$out_file" '^\[sceNpMatching2\] joined room 4294967297 as member 2 \(2/4\)$'
echo "room demo: created, found, joined, connected and greeted through the relay server"
