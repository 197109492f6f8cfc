#!/usr/bin/env bash
# The matching library through hle_script, natively or under the Wine runner: offline,
# a context start answered 0x6F01 (cause 10, 0x80022C05) through the callback check and
# a request refused before it starts; then two scripts against tools/relay_server.py on
# 127.0.0.1 (started and stopped here by its process id, with a time limit), one creating
# a room of 2 and one finding and joining it (the full room then listed only for full
# rooms), greeting, changing the room's flags and internal data, leaving, and making a
# room for 300 (255). Every callback is the script's own function, and each event's data
# is fetched by its key and decoded by tools/np2_event_data.py through its rebased guest
# pointers.
#   matching_script_e2e.sh RUNNER HLE_SCRIPT   (RUNNER empty for a native build)
. "$(dirname "$0")/../support/script_e2e.sh" "$@"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
unset PS3_NET_ONLINE QRRL_SERVER PS3_NP_ONLINE_ID PS3_NP_SIGNALING_DELAY_MS PS3_NET_P2P_PORT
relay=
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; [ -n "$relay" ] && kill "$relay" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

# Guest layout of the scripts.
#   0x300000 communication id, 0x300020 context id out, 0x300030 the default request
#   option {request callback, 0x55}, 0x300040 request ids out, 0x300100 a request's
#   parameter (128 bytes), 0x300200 a message; the callbacks' OPDs at 0x310000 (context),
#   0x310008 (request), 0x310010 (room event), 0x310018 (message), 0x310020 (signaling);
#   the event data of key K at 0x320000 + K * 0x1000.
zeros=$(printf '0%.0s' $(seq 256))
setup() {
  cat <<SCRIPT
str 0x300000 DEMO00001
store8 0x30000a 0
func 0x310000
func 0x310008
func 0x310010
func 0x310018
func 0x310020
store32 0x300030 0x310008
store32 0x300034 0x55
call sceNp2Init 0x20000 0x400000
call sceNpMatching2Init2 0 0 0
call sceNpMatching2CreateContext 0 0x300000 0 0x300020
call sceNpMatching2RegisterContextCallback 1 0x310000 0x66
call sceNpMatching2RegisterRoomEventCallback 1 0x310010 0
call sceNpMatching2RegisterRoomMessageCallback 1 0x310018 0
call sceNpMatching2RegisterSignalingCallback 1 0x310020 0
call sceNpMatching2SetDefaultRequestOptParam 1 0x300030
call sceNpMatching2ContextStart 1
call cellSysutilCheckCallback
SCRIPT
}
param() { echo "fill 0x300100 $zeros"; }
pump() {  # pump N: N callback checks 50 ms apart
  for _ in $(seq "$1"); do printf 'sleep 50\ncall cellSysutilCheckCallback\n'; done
}
fetch() {  # fetch K...: the event data of each key into its buffer, then the buffer
  for k in "$@"; do
    printf 'call sceNpMatching2GetEventData 1 %d 0x%x 4096\ndump 0x%x 4096\n' "$k" $((0x320000 + k * 0x1000)) \
      $((0x320000 + k * 0x1000))
  done
}
# key_of FILE CALLBACK EVENT [N]: the key (r6) of the Nth (first) callback line with that
# event (r5).
key_of() {
  grep -E "^callback 0x00$2 r3=[0-9a-fx]+ r4=[0-9a-fx]+ r5=0x0*$3 r6=" "$1" | sed -n "${4:-1}p" |
    sed -E 's/.* r6=(0x[0-9a-f]+) .*/\1/'
}
# decode FILE KIND KEY: the dump of KEY's buffer through tools/np2_event_data.py.
decode() {
  python3 - "$1" "$((0x320000 + $3 * 0x1000))" "$work/event.bin" <<'PY' || return 1
import struct, sys
want = "bytes 0x%08x " % int(sys.argv[2])
line = next(l for l in open(sys.argv[1]) if l.startswith(want))
open(sys.argv[3], "wb").write(struct.pack(">I", int(sys.argv[2])) + bytes.fromhex(line.split()[2]))
PY
  python3 "$here/../../tools/np2_event_data.py" "$2" "$work/event.bin"
}
expect_decoded() {  # expect_decoded FILE KIND KEY LINE...
  local file=$1 kind=$2 key=$3 text
  shift 3
  [ -n "$key" ] || fail "no $kind event in $(basename "$file")"
  text=$(decode "$file" "$kind" "$key") || fail "the decoder refused $kind data of key $key"
  for line in "$@"; do grep -qxF -- "$line" <<<"$text" || fail "$kind: no line '$line' in: $text"; done
}

# Offline: the context start fails through its callback, requests are refused.
offline=$work/offline.txt
{
  setup
  echo "call sceNpMatching2GetWorldInfoList 1 0 0 0x300040"
} >"$offline"
run_hle "$(host_path "$offline")"
[ "$rc" = 0 ] || fail "offline: exit code $rc"
untagged "$out" >"$work/offline.answers"
grep -qx 'callback 0x00310000 r3=0x0000000000000001 r4=0x0000000000006f01 r5=0x000000000000000a r6=0x0000000080022c05 thread=script' \
  "$work/offline.answers" || fail "offline: the context callback"
[ "$(tail -1 "$work/offline.answers")" = "r3 0xffffffff80022c05" ] || fail "offline: a request before the start"
no_transitional "the offline script"

# Online: the server, then the creator and (once the room exists) the joiner.
python3 "$here/../../tools/relay_server.py" --ready "$work/ready" --log "$work/relay.log" --seconds 100 &
relay=$!
for _ in $(seq 100); do
  [ -s "$work/ready" ] && break
  sleep 0.1
done
[ -s "$work/ready" ] || fail "the relay server did not start"
export PS3_NET_ONLINE=1 QRRL_SERVER="127.0.0.1:$(awk '{print $2}' "$work/ready")"

creator=$work/creator.txt
{
  setup
  # The world list completes at once: 68 bytes, its pointer at 0 rebased to buffer + 8;
  # a 10-byte copy rebases that pointer too (it fits), the same key reads again.
  echo "call sceNpMatching2GetWorldInfoList 1 0 0 0x300040"
  pump 1
  echo "call sceNpMatching2GetEventData 1 1 0x330000 100"
  echo "dump 0x330000 12"
  echo "call sceNpMatching2GetEventData 1 1 0x330100 10"
  echo "dump 0x330100 12"
  param
  echo "store32 0x300110 2"
  echo "call sceNpMatching2CreateJoinRoom 1 0x300100 0 0x300040"
  pump 400
  fetch 2 3 4 5 6 7 8 9 10
} >"$creator"
joiner=$work/joiner.txt
{
  setup
  param
  echo "store32 0x300110 1"
  echo "store32 0x300114 10"
  echo "store32 0x300118 0x20000000"
  echo "call sceNpMatching2SearchRoom 1 0x300100 0 0x300040"
  pump 20
  param
  echo "store64 0x300100 0x100000001"
  echo "call sceNpMatching2JoinRoom 1 0x300100 0 0x300040"
  pump 40
  # The room of 2 is full now: not listed for rooms that are not full, listed for full ones.
  for value in 0 0x20000000; do
    param
    echo "store32 0x300110 1"
    echo "store32 0x300114 10"
    echo "store32 0x300118 0x20000000"
    echo "store32 0x30011c $value"
    echo "call sceNpMatching2SearchRoom 1 0x300100 0 0x300040"
    pump 20
  done
  echo "str 0x300200 hello from joiner"
  param
  echo "store64 0x300100 0x100000001"
  echo "store8 0x300108 4"
  echo "store32 0x300114 0x300200"
  echo "store32 0x300118 17"
  echo "call sceNpMatching2SendRoomMessage 1 0x300100 0 0x300040"
  pump 20
  # Flag 0x10 set and the internal attribute 0x57 = "changed": two requests, two pushes.
  echo "str 0x300320 changed"
  echo "fill 0x300300 005700000030032000000007"
  param
  echo "store64 0x300100 0x100000001"
  echo "store32 0x300108 0x10"
  echo "store32 0x30010c 0x10"
  echo "store32 0x300110 0x300300"
  echo "store32 0x300114 1"
  echo "call sceNpMatching2SetRoomDataInternal 1 0x300100 0 0x300040"
  pump 20
  param
  echo "store64 0x300100 0x100000001"
  echo "call sceNpMatching2LeaveRoom 1 0x300100 0 0x300040"
  pump 20
  # A room for 300 is asked for as 255, as the member count's byte holds.
  param
  echo "store32 0x300110 300"
  echo "call sceNpMatching2CreateJoinRoom 1 0x300100 0 0x300040"
  pump 20
  fetch 1 2 3 4 5 6 7 8 9 10
} >"$joiner"

side() {  # side NAME SCRIPT ID: hle_script in the background, output in $work/NAME.out
  (
    export PS3_NP_ONLINE_ID=$3
    if [ -n "$runner" ]; then "$runner" "$tool" "$(host_path "$2")"; else "$tool" "$2"; fi >"$work/$1.raw" 2>"$work/$1.err"
    echo $? >"$work/$1.rc"
    tr -d '\r' <"$work/$1.raw" >"$work/$1.out"
  ) &
  pids+=($!)
}
side creator "$creator" creator
for _ in $(seq 300); do
  grep -q ' type 0x10 ' "$work/relay.log" 2>/dev/null && break
  sleep 0.1
done
side joiner "$joiner" joiner
for _ in $(seq 900); do
  [ -s "$work/creator.rc" ] && [ -s "$work/joiner.rc" ] && break
  sleep 0.1
done
for who in creator joiner; do
  cp "$work/$who.out" "$out" 2>/dev/null
  cp "$work/$who.err" "$err" 2>/dev/null
  [ "$(cat "$work/$who.rc" 2>/dev/null)" = 0 ] || fail "$who: exit code $(cat "$work/$who.rc" 2>/dev/null)"
  no_transitional "the $who script"
done

c=$work/creator.out j=$work/joiner.out
cp "$c" "$out"
grep -qx 'callback 0x00310000 r3=0x0000000000000001 r4=0x0000000000006f02 r5=0x000000000000000b r6=0x0000000000000000 thread=script' \
  "$c" || fail "creator: the context start"
grep -qx 'callback 0x00310008 r3=0x0000000000000001 r4=0x0000000000000001 r5=0x0000000000000002 r6=0x0000000000000001 thread=script' \
  "$c" || fail "creator: the world list's request callback"
grep -qx 'r3 0x0000000000000044' "$c" || fail "creator: the world list's 68 bytes"
grep -qx 'bytes 0x00330000 003300080000000100000001' "$c" || fail "creator: the world list rebased to buffer + 8"
grep -qx 'bytes 0x00330100 003301080000000100000000' "$c" || fail "creator: the 10-byte copy"
# The room: created, the joiner's arrival (0x1101), connection, greeting and leaving (0x1102).
expect_decoded "$c" join "$(key_of "$c" 310008 101)" 'join.room.room_id 4294967297' 'join.room.max_members 2' \
  'join.room.member_count 1' 'join.room.members[0].user.online_id creator' 'join.room.own members[0]'
expect_decoded "$c" member "$(key_of "$c" 310010 1101)" 'member.data.member_id 2' 'member.data.user.online_id joiner'
grep -qE '^callback 0x00310020 r3=0x0+1 r4=0x0+100000001 r5=0x0+2 r6=0x0+5102 thread=script$' "$c" ||
  fail "creator: the joiner's connection"
grep -qE '^callback 0x00310018 r3=0x0+1 r4=0x0+100000001 r5=0x0+2 ' "$c" || fail "creator: the joiner's message"
expect_decoded "$c" room_data "$(key_of "$c" 310010 1106)" 'update.room.room_id 4294967297' \
  'update.new_flags 0x00000010' 'update.previous_flags 0x00000000' 'update.attr_count 0'
expect_decoded "$c" room_data "$(key_of "$c" 310010 1106 2)" 'update.new_flags none' \
  'update.attrs[0] 0x0057=changed' 'update.attr_count 1' 'update.room.internal[0] 0x0057=changed'
expect_decoded "$c" member "$(key_of "$c" 310010 1102)" 'member.data.member_id 2' 'member.data.user.online_id joiner'
grep -qE '^callback 0x00310020 r3=0x0+1 r4=0x0+100000001 r5=0x0+2 r6=0x0+5101 thread=script$' "$c" ||
  fail "creator: the joiner's connection ending"

cp "$j" "$out"
expect_decoded "$j" search "$(key_of "$j" 310008 106)" 'search.matching 1' 'search.listed 1' \
  'search.rooms[0].room_id 4294967297' 'search.rooms[0].owner.online_id creator' 'search.rooms[0].current_members 1'
expect_decoded "$j" join "$(key_of "$j" 310008 102)" 'join.room.room_id 4294967297' 'join.room.member_count 2' \
  'join.room.members[0].user.online_id creator' 'join.room.members[1].user.online_id joiner' \
  'join.room.own members[1]' 'join.room.owner members[0]'
expect_decoded "$j" search "$(key_of "$j" 310008 106 2)" 'search.matching 0' 'search.listed 0'
expect_decoded "$j" search "$(key_of "$j" 310008 106 3)" 'search.matching 1' 'search.listed 1' \
  'search.rooms[0].room_id 4294967297' 'search.rooms[0].current_members 2' 'search.rooms[0].flags 0x20000000'
expect_decoded "$j" join "$(key_of "$j" 310008 101)" 'join.room.room_id 4294967298' 'join.room.max_members 255' \
  'join.room.member_count 1' 'join.room.members[0].user.online_id joiner'
grep -qE '^callback 0x00310020 r3=0x0+1 r4=0x0+100000001 r5=0x0+1 r6=0x0+5102 thread=script$' "$j" ||
  fail "joiner: the creator's connection"
grep -qE '^callback 0x00310008 r3=0x0+1 r4=0x[0-9a-f]+ r5=0x0+108 ' "$j" || fail "joiner: the message request"
grep -qE '^callback 0x00310008 r3=0x0+1 r4=0x[0-9a-f]+ r5=0x0+109 ' "$j" || fail "joiner: the room data request"
grep -qE '^callback 0x00310008 r3=0x0+1 r4=0x[0-9a-f]+ r5=0x0+103 ' "$j" || fail "joiner: the leave request"
grep -qE '^callback 0x00310020 r3=0x0+1 r4=0x0+100000001 r5=0x0+1 r6=0x0+5101 thread=script$' "$j" ||
  fail "joiner: leaving ends the connection"
# The server saw the message as one frame to the room.
grep -q ' type 0x15 ' "$work/relay.log" || fail "the server got no room message"
echo "matching script: offline start and refusal; a room created, found, joined, greeted and left through the relay server"
