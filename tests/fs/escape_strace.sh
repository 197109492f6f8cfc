#!/usr/bin/env bash
# Guest paths that try to leave their roots touch no host file: the demo's files step
# reads them under strace -f -e trace=%file, and no traced call names the marker file
# placed just outside the roots (each read answers an error instead).
#   escape_strace.sh VELMORA DISC STRACE
set -u
velmora=$1 disc=$2 strace=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/run/vfs/dev_hdd0"
echo secret >"$work/escape_marker"
echo secret >"$work/run/escape_marker"
cd "$work/run"
paths="/dev_hdd0/../../escape_marker;/dev_hdd0/../escape_marker;/dev_bdvd/../escape_marker"
paths="$paths;/dev_bdvd/PS3_GAME/../../escape_marker;\\dev_hdd0\\..\\..\\escape_marker;/app_home/../../escape_marker"
paths="$paths;/dev_bdvd/C:/escape_marker;../escape_marker"
PS3_ARGV="only=files;$paths" "$strace" -f -e trace=%file -o "$work/trace" "$velmora" --game "$disc" >"$work/out" 2>&1
rc=$?
fail() { echo "FAIL: $*"; cat "$work/out"; exit 1; }
[ "$rc" = 0 ] || fail "exit code $rc"
n=$(grep -c 'error 0x80010006' "$work/out")
[ "$n" = 8 ] || fail "expected 8 refused paths, saw $n"
if grep -n 'escape_marker' "$work/trace"; then fail "a traced file call named the marker"; fi
echo "escapes: 8 paths refused, no traced file call outside the roots"
