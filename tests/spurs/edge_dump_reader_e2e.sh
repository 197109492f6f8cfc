#!/usr/bin/env bash
# An EDGE job dump read back by the python reader: the test binary's DumpForTheReader
# case writes one job (five handler calls, two DMAs, three atomics) and its LS at start;
# the reader must find the header, the histogram, the record counts and the LS.
# Arguments: runner (empty natively, wine for the windows build), spurs_tests, python3, reader.
set -euo pipefail
runner=$1
tests=$2
python=$3
reader=$4
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
host_path() { if [ -n "$runner" ]; then winepath -w "$1" 2>/dev/null || echo "Z:$1"; else echo "$1"; fi; }
EDGE_PROF_READER_DIR=$(host_path "$out") $runner "$tests" --gtest_filter=EdgeProf.DumpForTheReader >"$out/log" 2>&1 ||
  { cat "$out/log"; exit 1; }
got=$("$python" "$reader" "$out/job_0000.edgebin" --ls-start "$out/ls_start.bin" | tr -d '\r')
want="seq=1
spu=3
entry=0x135b8
ret=0x2000
desc=0x3000
r4=0x12345678
hctx=0x8000
verts=33
active=0
idx=0
last_idx=7
ops=5
dmas=2
atomics=3
patches=1
hist=op3:3,op12:1,op40:1
ls_start=same"
if [ "$got" != "$want" ]; then
  echo "reader output differs:"
  diff <(echo "$want") <(echo "$got") || true
  exit 1
fi
echo "edge dump reader: ok"
