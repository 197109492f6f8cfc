#!/usr/bin/env bash
# The matching library's event data against tools/np2_event_data.py, a python3 decoder
# written from the record layouts: net_tests writes each buffer GetEventData filled
# (MatchingOracle.*), and the decoder reads it through its guest pointers as the game
# would; every field the case set up must come out as given.
#   matching_oracle_e2e.sh NET_TESTS
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
VELMORA_NP2_DUMP=$work "$1" --gtest_filter='MatchingOracle.*' >"$work/log" 2>&1 || { cat "$work/log"; echo "FAIL: net_tests"; exit 1; }
decode() { python3 "$here/../../tools/np2_event_data.py" "$1" "$work/$1.bin"; }
expect() {
  local kind=$1 text
  shift
  text=$(decode "$kind") || { echo "FAIL: the decoder refused $kind.bin"; exit 1; }
  for line in "$@"; do
    grep -qxF -- "$line" <<<"$text" || { echo "FAIL: $kind: no line '$line'"; echo "$text"; exit 1; }
  done
}
expect search 'search.start_index 1' 'search.matching 1' 'search.listed 1' 'search.rooms_chained 1' \
  'search.rooms[0].room_id 42' 'search.rooms[0].public_slots 4' 'search.rooms[0].open_slots 1' \
  'search.rooms[0].current_members 3' 'search.rooms[0].owner.online_id owner-id' \
  'search.rooms[0].owner.online_name owner-id' 'search.rooms[0].flags 0x00000010' \
  'search.rooms[0].ints[0] 0x004C=7' 'search.rooms[0].bin54[0] 0x0054=fifty-four' 'search.rooms[0].bins[0] 0x0055=other'
expect join 'join.room.server_id 1' 'join.room.world_id 1' 'join.room.room_id 4294967297' 'join.room.max_members 4' \
  'join.room.member_count 2' 'join.room.members[0].user.online_id owner-id' 'join.room.members[0].member_id 1' \
  'join.room.members[0].flags 0x80000000' 'join.room.members[0].byte72 2' 'join.room.members[0].join_time_us 1700000000000000' \
  'join.room.members[1].user.online_id velmora' 'join.room.members[1].flags 0x00000000' \
  'join.room.members[1].attrs[0] 0x005A=mine' 'join.room.own members[1]' 'join.room.owner members[0]' \
  'join.room.flags 0x00000005' 'join.room.internal[0] 0x0057=inner'
expect member 'member.data.member_id 3' 'member.data.user.online_id third' 'member.data.attrs[0] 0x005B=hers' \
  'member.cause 0'
expect room_data 'update.room.room_id 4294967297' 'update.room.member_count 3' 'update.new_flags none' \
  'update.previous_flags none' 'update.attrs[0] 0x0057=changed' 'update.attr_count 1' \
  'update.room.internal[0] 0x0057=changed'
expect message 'message.cast 4' 'message.destination 2' 'message.sender.online_id third' 'message.text hello'
expect owner 'owner.previous 1' 'owner.new 2' 'owner.cause 1'
# A pointer outside the buffer is refused, not followed.
python3 - "$work/join.bin" <<'PY'
import sys
raw = bytearray(open(sys.argv[1], "rb").read())
raw[4:8] = b"\xff\xff\xff\x00"
open(sys.argv[1], "wb").write(raw)
PY
if decode join >/dev/null 2>&1; then echo "FAIL: a pointer outside the buffer was followed"; exit 1; fi
echo "matching oracle: search, join, member, room data, message and owner data decoded as given"
