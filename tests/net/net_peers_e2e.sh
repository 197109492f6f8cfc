#!/usr/bin/env bash
# The socket cases that need peers (host_peers_test.cpp), natively or under the Wine
# runner: starts tools/fixtures/net_peer.py on 127.0.0.1, passes its ports in
# VELMORA_NET_PEERS, runs the cases, and stops the peer by its process id (it also ends
# by itself after 60 s).
#   net_peers_e2e.sh RUNNER NET_TESTS   (RUNNER empty for a native build)
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
runner=$1 tests=$2
work=$(mktemp -d)
python3 "$here/../../tools/fixtures/net_peer.py" --ports "$work/ports" --seconds 60 &
peer=$!
trap 'kill "$peer" 2>/dev/null; wait "$peer" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  [ -s "$work/ports" ] && break
  sleep 0.1
done
[ -s "$work/ports" ] || { echo "FAIL: the peer did not start"; exit 1; }
VELMORA_NET_PEERS=$(cat "$work/ports")
export VELMORA_NET_PEERS
if [ -n "$runner" ]; then "$runner" "$tests" --gtest_filter='HostPeers.*'; else "$tests" --gtest_filter='HostPeers.*'; fi
