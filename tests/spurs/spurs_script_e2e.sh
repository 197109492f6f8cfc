#!/usr/bin/env bash
# SPURS instances, workloads, event ports and information driven by hle_script as a game
# drives them, natively or under the Wine runner:
#   spurs_script_e2e.sh RUNNER HLE_SCRIPT   (RUNNER empty natively)
# Each script line's answer is compared with the expected answer written beside it, and
# no call may reach the transitional handler.
. "$(dirname "$0")/../support/script_e2e.sh" "$@"

cat >"$work/spurs.txt" <<'SCRIPT'
# an attribute with 3 SPUs and a 20-character prefix, then the SPURS2 form at 0x30000
call cellSpursAttributeInitialize 0x20000 3 100 1000 0
str 0x20200 ABCDEFGHIJKLMNOPQRST
call cellSpursAttributeSetNamePrefix 0x20000 0x20200 20
call cellSpursInitializeWithAttribute2 0x30000 0x20000
call cellSpursInitializeWithAttribute2 0x30040 0x20000
call cellSpursInitialize 0x30000 2 100 1000 0
dump 0x30060 0x18
# the SPU count, the information record and the pseudo thread ids
call cellSpursGetNumSpuThread 0x30000 0x20300
load32 0x20300
call cellSpursGetInfo 0x30000 0x20400
dump 0x20400 0x38
# a workload with a priority table and maximum 20, its information, then removal
fill 0x20500 0102030000000000
call cellSpursAddWorkload 0x30000 0x20304 0x40000 0x100 0x77 0x20500 1 20
load32 0x20304
load32 0x300B0
call cellSpursGetWorkloadInfo 0x30000 0 0x20600
dump 0x20600 0x30
call cellSpursReadyCountStore 0x30000 0 5
call cellSpursReadyCountCompareAndSwap 0x30000 0 0x20308 4 9
load32 0x20308
load8 0x30000
call _cellSpursWorkloadFlagReceiver 0x30000 0 1
call _cellSpursWorkloadFlagReceiver 0x30000 0 1
call cellSpursShutdownWorkload 0x30000 0
call cellSpursWaitForWorkloadShutdown 0x30000 0
call cellSpursRemoveWorkload 0x30000 0
load8 0x30080
# a dynamic event port, then Finalize; the address is no instance afterwards
sc 128 0x20310 0 0 16
load32 0x20310
call cellSpursAttachLv2EventQueue 0x30000 1 0x20314 1
load8 0x20314
call cellSpursFinalize 0x30000
call cellSpursGetNumSpuThread 0x30000 0x20300
call cellSpursGetInfo 0 0x20400
dump 0x20400 0x28
# the runtime-internal signal post: instance index 4, SPU 7
call cellSpurs_post_snr 0x70000047 0 1
SCRIPT

# The answers in order: each call's r3, then what load and dump show. The flag block
# (+0x60..+0x77) after Initialize: all ones, 0, the clear flag word, 0, SPURS2 bit 0x40,
# 3 SPUs, no receiver. The information record: 3 SPUs, group 0x7000000F, threads
# 0x70000000..2 (record 0).
cat >"$work/expected.txt" <<'EXPECTED'
r3 0x0000000000000000
r3 0x0000000000000000
r3 0x0000000000000000
r3 0xffffffff80410710
r3 0xffffffff8041070a
bytes 0x00030060 ffffffffffffffff00000000ffffffff00000000400003ff
r3 0x0000000000000000
mem 0x00020300 0x3
r3 0x0000000000000000
bytes 0x00020400 0000000300000000000000000000000000000000000000000000000000000000000000007000000f70000000700000017000000200000000
r3 0x0000000000000000
mem 0x00020304 0x0
mem 0x000300b0 0x80000000
r3 0x0000000000000000
bytes 0x00020600 000000000000007701020300000000000004000000000100000000000000000000010800000000000000000000000000
r3 0x0000000000000000
r3 0x0000000000000000
mem 0x00020308 0x5
mem 0x00030000 0x5
r3 0x0000000000000000
r3 0xffffffff8041070a
r3 0x0000000000000000
r3 0x0000000000000000
r3 0x0000000000000000
mem 0x00030080 0x3
r3 0x0000000000000000
mem 0x00020310 0x1
r3 0x0000000000000000
mem 0x00020314 0x10
r3 0x0000000000000000
r3 0xffffffff8041070f
r3 0x0000000000000000
bytes 0x00020400 00000001000000000000000000000000000000000000000000000000000000000000000000000000
r3 0x00000000ffffffff
EXPECTED

run_hle "$work/spurs.txt"
[ "$rc" = 0 ] || fail "exit code $rc"
no_transitional "a SPURS call"
expect_line "$out" '[cellSpurs] Initialize2 "ABCDEFGHIJKLMNO" ea=0x00030000 nSpus=3'
diff -u "$work/expected.txt" <(untagged "$out") >"$work/diff" || fail "answers differ from the expected ones: $(cat "$work/diff")"
echo "SPURS calls through hle_script answer as expected"
