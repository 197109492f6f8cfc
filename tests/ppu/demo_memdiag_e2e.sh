#!/usr/bin/env bash
# The demo's memdiag step under the memory diagnostics, natively or under Wine: the
# guard page's WRITE and CLEARED lines name the step's function, the holders keep a
# word written over, the read watch's guest-state dump follows five real guest
# frames, and the truncation tracker reports a byte store's read-back.
#   demo_memdiag_e2e.sh RUNNER VELMORA DISC   (RUNNER empty for a native build)
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../boot/run_velmora.sh" "$1" "$2"
disc=$3
cd "$work"

memdiag() {
  local argv=$1
  shift
  (export "$@"; PS3_ARGV="only=memdiag;$argv" velmora_run --game "$(host_path "$disc")"; exit "$rc")
  rc=$?
  tr -d '\r' <"$out_file" >"$work/out.txt"
  tr -d '\r' <"$err_file" >"$work/err.txt"
  [ "$rc" = 0 ] || fail "$argv: exit code $rc, expected 0"
  grep -q -x '\[demo\] done' "$work/out.txt" || fail "$argv: no [demo] done"
}
count() { grep -c -F -e "$1" "$2" || true; }

# The guard: two stores from the step's function, the second clearing the word.
memdiag 'w32=300040:5;w32=300040:0' PPU_GUARD_EA=300040
grep -q -F '[GUARD] armed on guest 0x00300040 (host page ' "$work/err.txt" || fail "guard: not armed"
# The guest function a WRITE line names is the nearest translated one below the host
# code that stored, so it depends on the build's code layout (the asan build puts
# another demo function there): the lines are counted by their guest address.
n=$(count '[GUARD] WRITE guest=0x00300040 from RIP rva=' "$work/err.txt")
[ "$n" = 2 ] || fail "guard: $n WRITE lines for the watched word, expected 2"
[ "$(count '[GUARD] CLEARED 0x00300040: 0x00000005 -> 0' "$work/err.txt")" = 1 ] || fail "guard: no CLEARED line"

# The holders: a word written over reads back held a moment later. The hold threads
# write every 2 ms, but on a loaded machine (ctest runs tests side by side) a thread can
# wait well past 10 ms for a core, so the step gives them half a second.
memdiag 'w32=300100:1;w32=300200:2;sleep=500;r32=300100;r32=300200' PPU_POKE=300100:CAFEF00D PPU_KEEP_EA=300200:16
grep -q -x -F '[poke] holding 0x00300100 = 0xCAFEF00D' "$work/err.txt" || fail "poke: no holding line"
grep -q -x -F '[keep] snapshotting 0x00300200..0x0030020F and restoring it' "$work/err.txt" || fail "keep: no snapshot line"
grep -q -x -F '[demo] memdiag: r32 0x00300100 = 0xCAFEF00D' "$work/out.txt" || fail "poke: the word was not held"
grep -q -x -F '[demo] memdiag: r32 0x00300200 = 0x0' "$work/out.txt" || fail "keep: the word was not restored"

# The read watch five guest frames deep: the back chain names the step's function five times.
memdiag 'w32=300300:7;depth=5;r32=300300' PPU_RWATCH=300300
grep -q -F '[rwatch] n=1 read4 0x00300300 = 0x7 guest-fn=0x00011400' "$work/err.txt" || fail "rwatch: no report"
chain=$(grep -F '[GSTACK:rw] chain:' "$work/err.txt")
n=$(grep -o -F ' func_00011400+0x40' <<<"$chain" | wc -l)
[ "$n" = 5 ] || fail "rwatch: the chain names the step's function $n times, expected 5: $chain"

# The truncation tracker: a byte store cuts a word down to the value, a read sees it.
memdiag 'w32=300400:01000041;w8=300400:0;r32=300400' PT=41 PPU_HOTREAD=1
grep -q -F '[PT-HIT] persistent trunc [0x00300400]=0x00000041' "$work/err.txt" || fail "PT: no hit"
grep -q -x -F '[demo] memdiag: r32 0x00300400 = 0x41' "$work/out.txt" || fail "PT: the read"
echo "demo memdiag: guard, holders, read-watch chain and truncation tracker report in this build"
