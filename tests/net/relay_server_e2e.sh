#!/usr/bin/env bash
# The relay client cases that need tools/relay_server.py (relay_server_test.cpp),
# natively or under the Wine runner: starts the server on 127.0.0.1, passes its port in
# VELMORA_RELAY, runs the cases, and stops it by process id (it also ends by itself).
#   relay_server_e2e.sh RUNNER NET_TESTS   (RUNNER empty for a native build)
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
runner=$1 tests=$2
work=$(mktemp -d)
python3 "$here/../../tools/relay_server.py" --ready "$work/ready" --log "$work/relay.log" --seconds 90 &
relay=$!
trap 'kill "$relay" 2>/dev/null; wait "$relay" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  [ -s "$work/ready" ] && break
  sleep 0.1
done
[ -s "$work/ready" ] || { echo "FAIL: the relay server did not start"; exit 1; }
VELMORA_RELAY=$(cat "$work/ready")
export VELMORA_RELAY
if [ -n "$runner" ]; then "$runner" "$tests" --gtest_filter='RelayServer.*'; else "$tests" --gtest_filter='RelayServer.*'; fi
