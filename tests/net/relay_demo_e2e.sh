#!/usr/bin/env bash
# The demo's score step, natively or under the Wine runner, against tools/relay_server.py
# on 127.0.0.1 (stopped by its process id; it also ends by itself): online the login
# line, the recorded score's rank and the first ranks read back from the server's table
# (the server's log shows the client's bytes, and the login cookie never appears in the
# runtime's output); offline both operations answer 0x8002A1A1 and the step still
# succeeds.
#   relay_demo_e2e.sh RUNNER VELMORA DISC   (RUNNER empty for a native build)
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../boot/run_velmora.sh" "$1" "$2"
disc=$3
cd "$work"
unset PS3_NET_ONLINE QRRL_SERVER PS3_NP_ONLINE_ID PS3_NET_TRACE
# Board 1 of the server's table: score, online id, date (Unix seconds), comment.
cat >"$work/scores" <<'ROWS'
1 500000000 alpha 1700000000 first place
1 1000 beta 0
ROWS
python3 "$here/../../tools/relay_server.py" --ready "$work/ready" --log "$work/relay.log" --scores "$work/scores" \
  --seconds 90 &
relay=$!
trap 'kill "$relay" 2>/dev/null; wait "$relay" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  [ -s "$work/ready" ] && break
  sleep 0.1
done
[ -s "$work/ready" ] || fail "the relay server did not start"
port=$(awk '{print $2}' "$work/ready")

PS3_NET_ONLINE=1 QRRL_SERVER="127.0.0.1:$port" PS3_NP_ONLINE_ID=velmora PS3_NET_TRACE=1 PS3_ARGV="only=score" \
  velmora_run --game "$(host_path "$disc")"
[ "$rc" = 0 ] || fail "online: exit code $rc"
expect_in_order "$out_file" \
  "^\[qrrl\] connected to 127\.0\.0\.1:$port as \"velmora\" \(DEMO00001_00\), user 1001, seen from 127\.0\.0\.1, p2p port 3658$" \
  '^\[sceNpScore\] RecordScore\(board 1, 123456789\)$' \
  '^\[demo\] score: record 0x00000000 rank 2$' \
  '^\[demo\] score: ranking 0x00000003 total 3$' \
  '^\[demo\] score: #1 alpha 500000000 "first place" 63835596800000000$' \
  '^\[demo\] score: #2 velmora 123456789 "velmora demo" 6[0-9]{16}$' \
  '^\[demo\] score: #3 beta 1000 "" 0$' \
  '^\[demo\] done$'
# The client's bytes as the server saw them: the login and the two requests.
login=$(python3 -c 'print((b"DEMO00001_00" + b"velmora".ljust(16, b"\0") + (3658).to_bytes(2, "big")).hex())')
grep -qE "type 0x01 seq 1 len 30 payload $login$" "$work/relay.log" || fail "the login's bytes: $(grep 'type 0x01' "$work/relay.log")"
grep -qE "type 0x20 seq 2 len 27 payload 000000010000000000075bcd15000c$(python3 -c 'print(b"velmora demo".hex())')$" \
  "$work/relay.log" || fail "the record's bytes: $(grep 'type 0x20' "$work/relay.log")"
grep -qE "type 0x21 seq 3 len 10 payload 0000000100000001000a$" "$work/relay.log" ||
  fail "the ranking's bytes: $(grep 'type 0x21' "$work/relay.log")"
cookie=$(sed -n 's/.*login user 1001 cookie \([0-9]*\) .*/\1/p' "$work/relay.log")
[ -n "$cookie" ] || fail "the server logged no cookie"
hex=$(printf '%08x' "$cookie")
if tr -d '\r' <"$out_file" | grep -qiE "$cookie|$hex"; then fail "the login cookie appears in the output"; fi

PS3_ARGV="only=score" velmora_run --game "$(host_path "$disc")"
[ "$rc" = 0 ] || fail "offline: exit code $rc"
expect_in_order "$out_file" \
  '^\[demo\] score: record 0x8002A1A1 rank 0$' \
  '^\[demo\] score: ranking 0x8002A1A1 total 0$' \
  '^\[demo\] done$'
if grep -q '^\[qrrl\] connected' "$out_file"; then fail "offline: a connection"; fi
echo "score demo: recorded and ranked through the relay server online, 0x8002A1A1 offline"
