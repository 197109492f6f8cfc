#!/usr/bin/env bash
# The HTTP client's cases against python3 servers on 127.0.0.1, natively or under the
# Wine runner: tools/fixtures/http_peer.py (the raw-socket peer) and
# `python3 -m http.server --bind 127.0.0.1` serving a generated file, both stopped by
# process id (and each ending by itself). Natively, the cases run a second time in a
# private mount namespace whose /etc/hosts gives one name ::1 first and then 127.0.0.1.
#   http_client_e2e.sh RUNNER NET_TESTS   (RUNNER empty for a native build)
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
runner=$1 tests=$2
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
wait_file() {
  for _ in $(seq 100); do
    [ -s "$1" ] && return 0
    sleep 0.1
  done
  return 1
}
python3 "$here/../../tools/fixtures/http_peer.py" --port-file "$work/peer_port" --seconds 120 &
pids+=($!)
wait_file "$work/peer_port" || { echo "FAIL: the HTTP peer did not start"; exit 1; }

# The file server: a free port from python, a seeded 300,001-byte file and its SHA-256.
mkdir "$work/files"
python3 - "$work/files/blob.bin" <<'PY'
import random, sys
rng = random.Random(62)
open(sys.argv[1], "wb").write(bytes(rng.randrange(256) for _ in range(300001)))
PY
file_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
(cd "$work/files" && exec timeout 120 python3 -m http.server --bind 127.0.0.1 "$file_port" >/dev/null 2>&1) &
pids+=($!)
for _ in $(seq 100); do
  python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $file_port), 1)" 2>/dev/null && break
  sleep 0.1
done
sha=$(sha256sum "$work/files/blob.bin" | cut -d' ' -f1)

export VELMORA_HTTP_PEER=$(cat "$work/peer_port")
export VELMORA_HTTP_FILES="$file_port blob.bin 300001 $sha"
filter='HttpPeer.*'
if [ -n "$runner" ]; then
  "$runner" "$tests" --gtest_filter="$filter" || exit 1
  exit 0
fi
"$tests" --gtest_filter="$filter" || exit 1
# The any-family lookup: a private /etc/hosts in its own mount namespace.
printf '::1 velmora-dual\n127.0.0.1 velmora-dual\n127.0.0.1 localhost\n' >"$work/hosts"
if unshare -m true 2>/dev/null; then
  VELMORA_HTTP_DUAL_NAME=velmora-dual unshare -m bash -c \
    'mount --bind "$1" /etc/hosts && exec "$2" --gtest_filter=HttpPeer.RefusedConnectionAndAnyFamilyLookup' \
    _ "$work/hosts" "$tests" || exit 1
else
  echo "FAIL: unshare -m is not available for the private /etc/hosts"
  exit 1
fi
