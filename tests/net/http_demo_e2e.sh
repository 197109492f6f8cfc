#!/usr/bin/env bash
# The demo's http step, natively or under the Wine runner, against python3 servers on
# 127.0.0.1 stopped by process id: skipped without http=; a generated file from
# `python3 -m http.server --bind 127.0.0.1` (its length and FNV-1a from python3); a body
# ended by closing (no length: -1, then the body's); the custom header reaching the
# server; and a failure line naming the call when nothing listens.
#   http_demo_e2e.sh RUNNER VELMORA DISC   (RUNNER empty for a native build)
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../boot/run_velmora.sh" "$1" "$2"
disc=$3
cd "$work"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
python3 "$here/../../tools/fixtures/http_peer.py" --port-file "$work/peer_port" --seconds 90 &
pids+=($!)
mkdir "$work/files"
python3 - "$work/files/page.bin" <<'PY'
import random, sys
rng = random.Random(7)
open(sys.argv[1], "wb").write(bytes(rng.randrange(256) for _ in range(54321)))
PY
file_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
(cd "$work/files" && exec timeout 90 python3 -m http.server --bind 127.0.0.1 "$file_port" >/dev/null 2>&1) &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$work/peer_port" ] &&
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $file_port), 1)" 2>/dev/null && break
  sleep 0.1
done
[ -s "$work/peer_port" ] || fail "the HTTP peer did not start"
peer=$(cat "$work/peer_port")
fnv() {
  python3 - "$1" <<'PY'
import sys
h = 0x811C9DC5
for b in open(sys.argv[1], "rb").read():
    h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
print("0x%08X" % h)
PY
}
demo_lines() { tr -d '\r' <"$out_file" | grep '^\[demo\]' >"$work/got.txt"; }

PS3_ARGV="only=http" velmora_run --game "$(host_path "$disc")"
demo_lines
[ "$rc" = 0 ] || fail "skipped: exit code $rc"
grep -qx '\[demo\] http: skipped' "$work/got.txt" || fail "the skipped line"

PS3_ARGV="only=http;http=http://127.0.0.1:$file_port/page.bin" velmora_run --game "$(host_path "$disc")"
demo_lines
[ "$rc" = 0 ] || fail "file: exit code $rc"
want="[demo] http: status 200 length 54321 body 54321 fnv $(fnv "$work/files/page.bin") after 54321"
grep -qxF "$want" "$work/got.txt" || fail "file: wanted '$want'"

PS3_ARGV="only=http;http=http://127.0.0.1:$peer/close" velmora_run --game "$(host_path "$disc")"
demo_lines
python3 -c 'open("close.bin", "wb").write(bytes(i % 251 for i in range(1234)))'
want="[demo] http: status 200 length -1 body 1234 fnv $(fnv close.bin) after 1234"
grep -qxF "$want" "$work/got.txt" || fail "closing: wanted '$want'"

PS3_ARGV="only=http;http=http://127.0.0.1:$peer/echo?q=1" velmora_run --game "$(host_path "$disc")"
demo_lines
printf 'GET /echo?q=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velmora-Demo: 1\r\n\r\n' >echo.bin
want="[demo] http: status 200 length 62 body 62 fnv $(fnv echo.bin) after 62"
grep -qxF "$want" "$work/got.txt" || fail "echo: wanted '$want'"

PS3_ARGV="only=http;http=http://127.0.0.1:1/" velmora_run --game "$(host_path "$disc")"
demo_lines
[ "$rc" != 0 ] || fail "refused: the step succeeded"
grep -qx '\[demo\] http: cellHttpSendRequest 0x80710107' "$work/got.txt" || fail "refused: no failure line"
grep -qx '\[demo\] failed: http' "$work/got.txt" || fail "refused: no step failure"
echo "http demo: skipped without a URL, a file, a closing body, the custom header, a refused connect"
