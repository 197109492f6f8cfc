#!/usr/bin/env bash
# The disk cache under Wine with the platform's compiler and BCrypt, across processes:
# the first run compiles and writes, the second only hits, a flipped byte in the file
# makes the third compile and rewrite, and python3 checks the file's header (the name
# and bytes 0-31 the SHA-256 of the source, bytes 32-63 that of the blob, the size, the
# profile).
#   shader_cache_wine.sh RUNNER TESTS_EXE PYTHON3
set -u
runner=$1 tests=$2 python=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
run() {
  RSX_SHADER_CACHE_DIR="Z:$work/cache" "$runner" "$tests" \
    --gtest_also_run_disabled_tests --gtest_filter=ShaderCacheRealChild.DISABLED_OneRequest 2>&1 | tr -d '\r'
}
mkdir -p "$work/cache"
first=$(run); echo "$first" | grep -q "counts hits=0 compiles=1 writes=1" || fail "first run: $first"
second=$(run); echo "$second" | grep -q "counts hits=1 compiles=0 writes=0" || fail "second run: $second"
file=$(ls "$work/cache"/*.dxbc) || fail "no cache file"
"$python" - "$file" <<'PY' || fail "header check"
import hashlib, struct, sys, os
path = sys.argv[1]
data = open(path, 'rb').read()
source = b"float4 main(float4 p : ATTR0) : SV_Position { return p * 0.5; }\n"
assert os.path.basename(path) == 'vs_5_0_' + hashlib.sha256(source).hexdigest() + '.dxbc', path
assert data[0:32] == hashlib.sha256(source).digest(), 'source hash'
size, = struct.unpack_from('<I', data, 64)
blob = data[76:]
assert size == len(blob) and 32 <= size <= 4194304, 'size'
assert data[32:64] == hashlib.sha256(blob).digest(), 'blob hash'
assert data[68:76] == b'vs_5_0\0\0', 'profile'
assert blob[:4] == b'DXBC', 'magic'
PY
"$python" -c "import sys; p=sys.argv[1]; d=bytearray(open(p,'rb').read()); d[100]^=1; open(p,'wb').write(d)" "$file"
third=$(run); echo "$third" | grep -q "counts hits=0 compiles=1 writes=1" || fail "after the flip: $third"
fourth=$(run); echo "$fourth" | grep -q "counts hits=1 compiles=0 writes=0" || fail "after the rewrite: $fourth"
echo "PASS"
