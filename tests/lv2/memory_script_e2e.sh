#!/usr/bin/env bash
# User and virtual memory, the process library and the fibers driven by hle_script as a
# game drives them, natively or under the Wine runner:
#   memory_script_e2e.sh RUNNER HLE_SCRIPT
# Each script line's answer is compared with the expected answer written beside it.
. "$(dirname "$0")/../support/script_e2e.sh" "$@"
unset PS3_ARGV PS3_MEMTRACE SYS_HEAP_DBG

cat >"$work/memory.txt" <<'SCRIPT'
# user memory: 1 byte on 64 KiB pages at the start of user memory, zero-filled; 1 MiB pages aligned
sc 348 1 0 0x20000
load32 0x20000
load32 0x10000000
sc 348 0x100000 0x400 0x20004
load32 0x20004
sc 352 0x20008
dump 0x20008 8
sc 349 0x10000000
sc 349 0x10000000
# a container charges the budget; 343 of the budget id
sc 324 0x20010 0x200000
sc 343 0x20018 0xFFFFFFFF
dump 0x20018 8
# the mapper: 256 MiB aligned to 256 MiB, then an alignment that is no power of two
sc 330 0x10000000 0 0x10000000 0x20020
load32 0x20020
sc 330 0x10000000 0 0x30000 0x20024
# virtual memory: 32 MiB with 1 MiB physical, twice
sc 300 0x2000000 0x100000 0 0 0 0x20028
load32 0x20028
sc 300 0x2000000 0x100000 0 0 0 0x2002C
load32 0x2002C
sc 301 0x60000000
# the heap: two blocks, a free, the same block again
call _sys_malloc 1
call _sys_malloc 100
call _sys_free 0x50000010
call _sys_malloc 1
# strings and memory
str 0x20100 velmora
call _sys_strlen 0x20100
call _sys_memset 0x20200 0x41 5
dump 0x20200 6
call _sys_memcpy 0x20300 0x20100 8
dump 0x20300 8
call _sys_strcmp 0x20100 0x20300
# formatted printing into guest memory, with a cut
str 0x20400 %d-%s-%x
call _sys_sprintf 0x20500 0x20400 -5 0x20100 0xBEEF
dump 0x20500 20
call _sys_snprintf 0x20600 6 0x20400 -5 0x20100 0xBEEF
dump 0x20600 8
# random bytes near the top of guest space: cut there
call sys_get_random_number 0xFFFFFFF0 0x100000
# fibers: a scheduler and one fiber running the script's function, joined with its status
call cellFiberPpuInitializeScheduler 0x20800
func 0x21000 0x3
call cellFiberPpuCreateFiber 0x20800 0x20880 0x21000 0x77 1 0x30000 0x4000
call cellFiberPpuRunFibers 0x20800
call cellFiberPpuJoinFiber 0x20880 0x20900
load32 0x20900
call cellFiberPpuCreateFiber 0x20800 0x20880 0x21000 0x77 1 0x30000 0x4000
call cellFiberPpuYield
call cellFiberPpuFinalizeScheduler 0x20800
SCRIPT

# The answers in order: a system call's or firmware call's r3, then what load and dump show.
cat >"$work/expected.txt" <<'EXPECTED'
r3 0x0000000000000000
mem 0x00020000 0x10000000
mem 0x10000000 0x0
r3 0x0000000000000000
mem 0x00020004 0x10100000
r3 0x0000000000000000
bytes 0x00020008 0d5000000d3f0000
r3 0x0000000000000000
r3 0xffffffff80010002
r3 0x0000000000000000
r3 0x0000000000000000
bytes 0x00020018 0d5000000d200000
r3 0x0000000000000000
mem 0x00020020 0x40000000
r3 0xffffffff80010002
r3 0x0000000000000000
mem 0x00020028 0x60000000
r3 0x0000000000000000
mem 0x0002002c 0x62000000
r3 0x0000000000000000
r3 0x0000000050000010
r3 0x0000000050000050
r3 0x0000000000000000
r3 0x0000000050000010
r3 0x0000000000000007
r3 0x0000000000020200
bytes 0x00020200 414141414100
r3 0x0000000000020300
bytes 0x00020300 76656c6d6f726100
r3 0x0000000000000000
r3 0x000000000000000f
bytes 0x00020500 2d352d76656c6d6f72612d626565660000000000
r3 0x0000000000000005
bytes 0x00020600 2d352d7665000000
r3 0x0000000000000000
r3 0x0000000000000000
r3 0x0000000000000000
callback 0x00021000 r3=0x0000000000000077 r4=0x0000000000000000 r5=0x0000000000000000 r6=0x0000000000000000 thread=script
r3 0x0000000000000000
r3 0x0000000000000000
mem 0x00020900 0x3
r3 0xffffffff8076000f
r3 0xffffffff80760009
r3 0x0000000000000000
EXPECTED

run_hle "$work/memory.txt"
[ "$rc" = 0 ] || fail "exit code $rc"
diff -u "$work/expected.txt" <(untagged "$out") >"$work/diff" || fail "answers differ from the expected ones: $(cat "$work/diff")"
echo "memory, process-library and fiber calls through hle_script answer as expected"
