#!/usr/bin/env bash
# The synchronisation libraries driven by hle_script as a game drives them, natively or
# under the Wine runner:
#   sync_script_e2e.sh RUNNER HLE_SCRIPT   (RUNNER empty natively)
# Each script line's answer is compared with the expected answer written beside it, and
# no call may reach the transitional handler.
. "$(dirname "$0")/../support/script_e2e.sh" "$@"

cat >"$work/sync.txt" <<'SCRIPT'
# cellSync mutex: a free word, lock, unlock; try-lock on a held word
store32 0x20000 0x00050005
call cellSyncMutexLock 0x20000
load32 0x20000
call cellSyncMutexUnlock 0x20000
load32 0x20000
store32 0x20000 0x00050006
call cellSyncMutexTryLock 0x20000
load32 0x20000
call cellSyncMutexLock 0x20002
# barrier of 2: notify, try-wait busy, notify, try-wait clear
call cellSyncBarrierInitialize 0x20100 2
call cellSyncBarrierNotify 0x20100
call cellSyncBarrierTryWait 0x20100
call cellSyncBarrierTryNotify 0x20100
call cellSyncBarrierTryWait 0x20100
# cellSync queue of depth 4: one push, the size, a pop, and a busy try-pop
fill 0x21000 00112233445566778899aabbccddeeff
call cellSyncQueueInitialize 0x20200 0x22000 16 4
call cellSyncQueuePush 0x20200 0x21000
call cellSyncQueueSize 0x20200 0x20300
load32 0x20300
call cellSyncQueueTryPop 0x20200 0x23000
dump 0x23000 16
call cellSyncQueueTryPop 0x20200 0x23000
call cellSyncQueueInitialize 0x20200 0x22000 16 0x10000001
# LF queue of depth 2: try-push 0, 0, full
call cellSyncLFQueueInitialize 0x20400 0x22000 16 2 0
call cellSyncLFQueueTryPush 0x20400 0x21000
call cellSyncLFQueueTryPush 0x20400 0x21000
call cellSyncLFQueueTryPush 0x20400 0x21000
call cellSyncLFQueueDepth 0x20400 0x20300
load32 0x20300
# SPURS queue of depth 4 owned by a taskset, a waiting task 7 signalled by a push
call _cellSpursQueueInitialize 0 0x24000 0x20500 0x22000 16 4 1
store8 0x20520 2
store8 0x20521 7
store8 0x20522 9
call cellSpursQueuePushBody 0x20500 0x21000 0
load8 0x20520
load8 0x20521
load32 0x24040
call cellSpursQueueSize 0x20500 0x20300
load32 0x20300
call cellSpursQueuePopBody 0x20500 0x23010 0 0
call cellSpursQueuePopBody 0x20500 0x23010 0 0
# cellSync2: a mutex held by this thread, a semaphore of 2 without room for 3, a queue
call cellSync2MutexInit 0x20600 0
call cellSync2MutexLock 0x20600 0
call cellSync2MutexUnlock 0x20600
call cellSync2MutexTryLock 0x20700
call cellSync2SemaphoreInit 0x20800 2 0
call cellSync2SemaphoreAcquire 0x20800 3 1000
call cellSync2SemaphoreGetValue 0x20800 0x20300
load32 0x20300
call cellSync2QueueInit 0x20900 0x25000 16 2
call cellSync2QueueTryPush 0x20900 0x21000
call cellSync2QueueTryPush 0x20900 0x21000
call cellSync2QueueTryPush 0x20900 0x21000
# job queue: ids 1 and 2
call cellSpursJobQueueAttributeInitialize 0x20A00
dump 0x20A00 16
call cellSpursCreateJobQueue 0 0x20B00 0x20A00
call cellSpursJobQueuePush 0x20B00 0 0 0 0x20300
load32 0x20300
call cellSpursJobQueuePushJob 0x20B00 0 0 0x20300
load32 0x20300
call cellSpursJobQueueWait 0x20B00 3
# daisy pipes: depth 257 refused, the second pipe's index word
call cellDaisyPipeAttributeInitialize 0x20C00 0 16 257
call cellDaisyPipeAttributeInitialize 0x20C00 0 16 2
call cellDaisyCreatePipe 0 0x20D00 0x20C00
call cellDaisyCreatePipe 0 0x20D10 0x20C00
dump 0x20D10 4
call cellDaisyPipePush 0x20D10 0x21000
call cellDaisyPipeGetCount 0x20D10 0x20300
load32 0x20300
# sheap: 256 bytes aligned to 16; blocks at base and base + 16; 224 free; a double free
fill 0x20E00 000260000000010000000010
call cellSheapInitialize 0x20E00 0x20300
load32 0x20300
call cellSheapAllocate 0 1
call cellSheapAllocate 0 1
call cellSheapQueryFree 0 0x20300
load32 0x20300
call cellSheapFree 0 0x26000
call cellSheapFree 0 0x26000
call cellSheapAllocate 0 0xFFFFFFFF
SCRIPT

# The answers in order: each call's r3, then what load and dump show. The taskset word
# at +0x40 carries task 7's signal bit; the semaphore still holds its 2 units after the
# failed 3-unit acquisition; the huge sheap allocation answers 0.
cat >"$work/expected.txt" <<'EXPECTED'
r3 0x0000000000000000
mem 0x00020000 0x50006
r3 0x0000000000000000
mem 0x00020000 0x60006
r3 0xffffffff8041010a
mem 0x00020000 0x50006
r3 0xffffffff80410110
r3 0x0000000000000000
r3 0x0000000000000000
r3 0xffffffff8041010a
r3 0x0000000000000000
r3 0x0000000000000000
r3 0x0000000000000000
r3 0x0000000000000000
r3 0x0000000000000000
mem 0x00020300 0x1
r3 0x0000000000000000
bytes 0x00023000 00112233445566778899aabbccddeeff
r3 0xffffffff8041010a
r3 0xffffffff80410102
r3 0x0000000000000000
r3 0x0000000000000000
r3 0x0000000000000000
r3 0xffffffff80410112
r3 0x0000000000000000
mem 0x00020300 0x2
r3 0x0000000000000000
r3 0x0000000000000000
mem 0x00020520 0x1
mem 0x00020521 0x9
mem 0x00024040 0x1000000
r3 0x0000000000000000
mem 0x00020300 0x1
r3 0x0000000000000000
r3 0xffffffff8041090a
r3 0x0000000000000000
r3 0x0000000000000000
r3 0x0000000000000000
r3 0xffffffff80410153
r3 0x0000000000000000
r3 0xffffffff80410152
r3 0x0000000000000000
mem 0x00020300 0x2
r3 0x0000000000000000
r3 0x0000000000000000
r3 0x0000000000000000
r3 0xffffffff80410154
r3 0x0000000000000000
bytes 0x00020a00 40000000010000000808080808080808
r3 0x0000000000000000
r3 0x0000000000000000
mem 0x00020300 0x1
r3 0x0000000000000000
mem 0x00020300 0x2
r3 0xffffffff80410a06
r3 0xffffffff80410b03
r3 0x0000000000000000
r3 0x0000000000000000
r3 0x0000000000000000
bytes 0x00020d10 00000001
r3 0x0000000000000000
r3 0x0000000000000000
mem 0x00020300 0x1
r3 0x0000000000000000
mem 0x00020300 0x0
r3 0x0000000000026000
r3 0x0000000000026010
r3 0x0000000000000000
mem 0x00020300 0xe0
r3 0x0000000000000000
r3 0xffffffff80410401
r3 0x0000000000000000
EXPECTED

run_hle "$work/sync.txt"
[ "$rc" = 0 ] || fail "exit code $rc"
no_transitional "a synchronisation call"
expect_line "$out" '[cellSpurs] QueuePushBody(q=0x00020500 data=0x00021000 blocking=0)'
expect_line "$out" '[cellSheap] Initialize()'
diff -u "$work/expected.txt" <(untagged "$out") >"$work/diff" || fail "answers differ from the expected ones: $(cat "$work/diff")"
echo "synchronisation calls through hle_script answer as expected"
