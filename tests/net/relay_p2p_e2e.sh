#!/usr/bin/env bash
# Two runtimes playing peer-to-peer through tools/relay_server.py on 127.0.0.1
# (relay_p2p_pair_test.cpp is one side): first with the members given out at dead
# loopback addresses and stream routes pushed, so that datagrams and the stream go
# through the relay; then with the real addresses, where everything stays direct.
# Each side's runner can differ (one under Wine, one native). The server and both sides
# are stopped by process id, and every one ends by itself.
#   relay_p2p_e2e.sh CREATOR_RUNNER CREATOR_TESTS JOINER_RUNNER JOINER_TESTS
#   (a runner is empty for a native build)
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
c_runner=$1 c_tests=$2 j_runner=$3 j_tests=$4
[ -x "$j_tests" ] || { echo "SKIP: no $j_tests"; exit 77; }
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"' EXIT
fail=0

# A P2P port: the runtime binds it for datagrams and, for its stream listener, for TCP
# too, falling back to any port when TCP has it taken (a direct connect then has nothing
# to reach). So the port must be free for both, and below the range the host hands out
# to outgoing connections, which other tests running beside this one keep taking.
free_port() {
  python3 - <<'PY'
import random, socket
for _ in range(200):
    port = random.randrange(20000, 32000)
    try:
        for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
            with socket.socket(socket.AF_INET, kind) as s:
                s.bind(("0.0.0.0", port))
    except OSError:
        continue
    print(port)
    break
PY
}

# One run: the server with the given options, both sides, their outputs in $work/$1.*.
run_pair() {
  local name=$1
  shift
  rm -f "$work/ready"
  python3 "$here/../../tools/relay_server.py" --ready "$work/ready" --log "$work/$name.relay" --seconds 80 \
    --relay-allowed "$@" &
  local relay=$!
  pids+=("$relay")
  for _ in $(seq 100); do
    [ -s "$work/ready" ] && break
    sleep 0.1
  done
  [ -s "$work/ready" ] || { echo "FAIL: the relay server did not start"; return 1; }
  export VELMORA_RELAY
  VELMORA_RELAY=$(cat "$work/ready")
  local args=(--gtest_filter='RelayP2pPair.OneSide')
  VELMORA_P2P_ROLE=create VELMORA_P2P_PORT=$(free_port) timeout 70 ${c_runner:+"$c_runner"} "$c_tests" "${args[@]}" \
    >"$work/$name.create" 2>&1 &
  local creator=$!
  pids+=("$creator")
  sleep 0.5
  VELMORA_P2P_ROLE=join VELMORA_P2P_PORT=$(free_port) VELMORA_P2P_OUT="$work/$name.stream" \
    timeout 70 ${j_runner:+"$j_runner"} "$j_tests" "${args[@]}" >"$work/$name.join" 2>&1 &
  local joiner=$!
  pids+=("$joiner")
  local rc=0
  wait "$creator" || rc=1
  wait "$joiner" || rc=1
  kill "$relay" 2>/dev/null
  wait "$relay" 2>/dev/null
  # A side under Wine ends its lines with CR LF.
  sed -i 's/\r$//' "$work/$name.create" "$work/$name.join"
  if [ $rc -ne 0 ]; then
    echo "FAIL: $name: a side failed"
    sed 's/^/  creator: /' "$work/$name.create" | tail -40
    sed 's/^/  joiner: /' "$work/$name.join" | tail -40
  fi
  return $rc
}

expect() {  # expect FILE TEXT
  grep -qF -- "$2" "$1" || { echo "FAIL: $(basename "$1") lacks: $2"; fail=1; }
}
lacks() {  # lacks FILE TEXT
  if grep -qF -- "$2" "$1"; then echo "FAIL: $(basename "$1") has: $2"; fail=1; fi
}

# The stream's SHA-256 against python's over the same bytes (byte i = i * 13 mod 256).
stream_ok() {
  python3 - "$1" <<'PY'
import hashlib, sys
want = hashlib.sha256(bytes((i * 13) % 256 for i in range(1 << 20))).hexdigest()
got = hashlib.sha256(open(sys.argv[1], "rb").read()).hexdigest()
sys.exit(0 if want == got else 1)
PY
}

# Through the relay: dead addresses and ports, stream routes pushed.
if run_pair relayed --advertise-dead --advertise-dead-port --route-streams; then
  for side in create join; do
    f="$work/relayed.$side"
    expect "$f" "[qrrl] P2P socket seen at 127.0.0.1:"
    expect "$f" "; its datagrams go through the relay"
    expect "$f" "[qrrl] streams to user"
    if ! grep -qE '^\[p2p-pair\] datagram from 127\.0\.0\.2[0-9][0-9]:[0-9]+ "velmora p2p (creator|joiner) [0-9]+"$' "$f"; then
      echo "FAIL: $side: no datagram from the advertised address"
      fail=1
    fi
    expect "$f" "[p2p-pair] done"
  done
  expect "$work/relayed.create" "through the relay: open"
  expect "$work/relayed.join" "[qrrl] stream from user"
  expect "$work/relayed.join" "[p2p-pair] stream 1048576 bytes fnv 0x"
  stream_ok "$work/relayed.stream" || { echo "FAIL: the relayed stream's SHA-256 differs"; fail=1; }
else
  fail=1
fi

# Direct: the real addresses, no routes; no relay line appears.
if run_pair direct; then
  for side in create join; do
    f="$work/direct.$side"
    expect "$f" "[qrrl] P2P socket seen at 127.0.0.1:"
    lacks "$f" "through the relay"
    if ! grep -qE '^\[p2p-pair\] datagram from 127\.0\.0\.1:[0-9]+ "velmora p2p (creator|joiner) [0-9]+"$' "$f"; then
      echo "FAIL: $side: no direct datagram"
      fail=1
    fi
  done
  expect "$work/direct.join" "[p2p-pair] stream 1048576 bytes fnv 0x"
  stream_ok "$work/direct.stream" || { echo "FAIL: the direct stream's SHA-256 differs"; fail=1; }
else
  fail=1
fi
[ $fail -eq 0 ] && echo "relay p2p: relayed and direct pairs passed"
exit $fail
