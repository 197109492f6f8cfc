#!/usr/bin/env bash
# The demo's room step with two runtimes against tools/relay_server.py on 127.0.0.1
# (stopped by its process id; it also ends by itself): one creates a room of 4, the
# other searches for rooms that are not full and joins the first listed. Each prints
# the other's arrival (its 0x1101 or the room data), the other's connection (0x5102)
# and the other's hello message, and both end by themselves. Without a setting the
# step skips. Natively or with both runtimes under the Wine runner.
#   room_demo_e2e.sh RUNNER VELMORA DISC   (RUNNER empty for a native build)
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../boot/run_velmora.sh" "$1" "$2"
disc=$3
cd "$work"
unset PS3_NET_ONLINE QRRL_SERVER PS3_NP_ONLINE_ID PS3_NP_SIGNALING_DELAY_MS

PS3_ARGV="only=room" velmora_run --game "$(host_path "$disc")"
[ "$rc" = 0 ] || fail "no setting: exit code $rc"
expect_in_order "$out_file" '^\[demo\] room: skipped$' '^\[demo\] done$'

python3 "$here/../../tools/relay_server.py" --ready "$work/ready" --log "$work/relay.log" --seconds 100 &
relay=$!
trap 'kill "$relay" 2>/dev/null; wait "$relay" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  [ -s "$work/ready" ] && break
  sleep 0.1
done
[ -s "$work/ready" ] || fail "the relay server did not start"
port=$(awk '{print $2}' "$work/ready")

# One runtime in the background with its own output files: its exit code goes to FILE.rc.
run_as() {
  local id=$1 mode=$2 file=$3
  (
    export PS3_NET_ONLINE=1 QRRL_SERVER="127.0.0.1:$port" PS3_NP_ONLINE_ID="$id" PS3_ARGV="only=room;room=$mode"
    if [ -n "$runner" ]; then
      "$runner" "$velmora" --game "$(host_path "$disc")" >"$file" 2>"$file.err" </dev/null
    else
      "$velmora" --game "$(host_path "$disc")" >"$file" 2>"$file.err" </dev/null
    fi
    echo $? >"$file.rc"
  ) &
}
run_as creator create "$work/creator"
for _ in $(seq 300); do
  tr -d '\r' <"$work/creator" 2>/dev/null | grep -q '^\[demo\] room: created' && break
  [ -s "$work/creator.rc" ] && break
  sleep 0.1
done
run_as joiner join "$work/joiner"
for _ in $(seq 600); do
  [ -s "$work/creator.rc" ] && [ -s "$work/joiner.rc" ] && break
  sleep 0.1
done
for who in creator joiner; do
  out_file=$work/$who err_file=$work/$who.err
  [ "$(cat "$work/$who.rc" 2>/dev/null)" = 0 ] || fail "$who: exit code $(cat "$work/$who.rc" 2>/dev/null)"
done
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
