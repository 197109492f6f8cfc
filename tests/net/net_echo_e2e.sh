#!/usr/bin/env bash
# The demo's echo step, natively or under the Wine runner, against python3 peers on
# 127.0.0.1 (tools/fixtures/net_peer.py --shared: UDP and TCP echoes on one port P, P + 1
# refusing), stopped by process id: skipped without echo=; online (PS3_NET_ONLINE) the
# three datagrams, the 262,144-byte stream, the refused connect and the lookup, each
# echo's FNV-1a checked against python3's; offline the step fails.
#   net_echo_e2e.sh RUNNER VELMORA DISC   (RUNNER empty for a native build)
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../boot/run_velmora.sh" "$1" "$2"
disc=$3
cd "$work"
unset PS3_NET_ONLINE QRRL_SERVER PS3_NP_ONLINE_ID PS3_NET_TRACE
python3 "$here/../../tools/fixtures/net_peer.py" --shared --ports "$work/ports" --seconds 90 &
peer=$!
trap 'kill "$peer" 2>/dev/null; wait "$peer" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  [ -s "$work/ports" ] && break
  sleep 0.1
done
[ -s "$work/ports" ] || fail "the peer did not start"
port=$(awk '{print $2}' "$work/ports")

demo_lines() { tr -d '\r' <"$out_file" | grep '^\[demo\]' >"$work/got.txt"; }

PS3_ARGV="only=echo" velmora_run --game "$(host_path "$disc")"
demo_lines
[ "$rc" = 0 ] || fail "skipped: exit code $rc"
grep -qx '\[demo\] echo: skipped' "$work/got.txt" || fail "the skipped line"

PS3_NET_ONLINE=1 PS3_ARGV="only=echo;echo=127.0.0.1:$port" velmora_run --game "$(host_path "$disc")"
demo_lines
[ "$rc" = 0 ] || fail "online: exit code $rc"
python3 - "$port" >"$work/want.txt" <<'PY'
import sys
def fnv(data):
    h = 0x811C9DC5
    for b in data:
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h
port = int(sys.argv[1])
for i in (1, 2, 3):
    text = b"velmora %d" % i
    print("[demo] echo: udp %u bytes from 127.0.0.1:%u fnv 0x%08X" % (len(text), port, fnv(text)))
stream = bytes((i * 7) % 256 for i in range(262144))
print("[demo] echo: tcp sent 262144 received 262144 fnv 0x%08X" % fnv(stream))
print("[demo] echo: refused 0x8001023D errno 61")
print("[demo] echo: dns 127.0.0.1")
print("[demo] done")
PY
diff -u "$work/want.txt" "$work/got.txt" || fail "online: the echo lines"

PS3_ARGV="only=echo;echo=127.0.0.1:$port" velmora_run --game "$(host_path "$disc")"
demo_lines
[ "$rc" != 0 ] || fail "offline: the step succeeded"
grep -qx '\[demo\] failed: echo' "$work/got.txt" || fail "offline: no failure line"
echo "echo demo: skipped without a peer, the four answers online, a failure offline"
