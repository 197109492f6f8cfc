// The synchronisation libraries' firmware handlers: the SPURS queue and LF queue, the
// cellSync mutex, barrier, rwm and queues, cellSync2, SPURS job queues, daisy pipes and
// sheap heaps. Arguments are the firmware function's own (guest addresses as u32, time-outs
// as u64 microseconds); each returns its CELL result. The registry rows reach them
// through hle_typed.
#pragma once
#include "guest_program.h"

// ---- SPURS queues ------------------------------------------------------------------------------
i32 _cellSpursQueueInitialize(u32 unused, u32 taskset, u32 queue, u32 buffer, u32 size, u32 depth, u32 direction);
i32 cellSpursQueuePushBody(u32 queue, u32 source, u32 blocking);
i32 cellSpursQueuePopBody(u32 queue, u32 destination, u32 peek, u32 blocking);
i32 cellSpursQueueSize(u32 queue, u32 out);
i32 cellSpursQueueClear(u32 queue);
i32 cellSpursQueueAttachLv2EventQueue(u32 queue);
i32 _cellSpursLFQueueInitialize(u32 owner, u32 queue, u32 buffer, u32 size, u32 depth, u32 direction);
i32 cellSpursLFQueueAttachLv2EventQueue(u32 queue);

// ---- cellSync mutex, barrier and rwm -----------------------------------------------------------
i32 cellSyncMutexInitialize(u32 mutex);
i32 cellSyncMutexLock(u32 mutex);
i32 cellSyncMutexTryLock(u32 mutex);
i32 cellSyncMutexUnlock(u32 mutex);
i32 cellSyncBarrierInitialize(u32 barrier, u32 total);
i32 cellSyncBarrierNotify(u32 barrier);  // also cellSyncBarrierTryNotify
i32 cellSyncBarrierWait(u32 barrier);
i32 cellSyncBarrierTryWait(u32 barrier);
i32 cellSyncRwmInitialize(u32 rwm, u32 buffer, u32 size);
i32 cellSyncRwmRead(u32 rwm, u32 destination);
i32 cellSyncRwmTryRead(u32 rwm, u32 destination);
i32 cellSyncRwmWrite(u32 rwm, u32 source);
i32 cellSyncRwmTryWrite(u32 rwm, u32 source);

// ---- cellSync queues ------------------------------------------------------------------------------
i32 cellSyncQueueInitialize(u32 queue, u32 buffer, u32 size, u32 depth);
i32 cellSyncQueueTryPush(u32 queue, u32 source);
i32 cellSyncQueuePush(u32 queue, u32 source);
i32 cellSyncQueueTryPop(u32 queue, u32 destination);
i32 cellSyncQueuePop(u32 queue, u32 destination);
i32 cellSyncQueuePeek(u32 queue, u32 destination);
i32 cellSyncQueueSize(u32 queue, u32 out);
i32 cellSyncQueueClear(u32 queue);
i32 cellSyncLFQueueInitialize(u32 queue, u32 buffer, u32 size, u32 depth, u32 direction);
i32 cellSyncLFQueuePush(u32 queue, u32 source);
i32 cellSyncLFQueueTryPush(u32 queue, u32 source);
i32 cellSyncLFQueuePop(u32 queue, u32 destination);
i32 cellSyncLFQueueTryPop(u32 queue, u32 destination);
i32 cellSyncLFQueueGetDirection(u32 queue, u32 out);
i32 cellSyncLFQueueDepth(u32 queue, u32 out);
i32 cellSyncLFQueueSize(u32 queue, u32 out);
i32 cellSyncLFQueueClear(u32 queue);

// ---- cellSync2 ------------------------------------------------------------------------------------
i32 cellSync2MutexAttributeInitialize(u32 attr);
i32 cellSync2MutexInit(u32 mutex, u32 attr);
i32 cellSync2MutexLock(u32 mutex, u64 timeout_us);
i32 cellSync2MutexTryLock(u32 mutex);
i32 cellSync2MutexUnlock(u32 mutex);
i32 cellSync2CondAttributeInitialize(u32 attr);
i32 cellSync2CondInit(u32 cond, u32 mutex);
i32 cellSync2CondWait(u32 cond, u64 timeout_us);
i32 cellSync2CondSignal(u32 cond);
i32 cellSync2CondSignalAll(u32 cond);
i32 cellSync2SemaphoreAttributeInitialize(u32 attr);
i32 cellSync2SemaphoreInit(u32 sema, i32 initial, u32 attr);
i32 cellSync2SemaphoreAcquire(u32 sema, u32 count, u64 timeout_us);
i32 cellSync2SemaphoreTryAcquire(u32 sema, u32 count);
i32 cellSync2SemaphoreRelease(u32 sema, u32 count);
i32 cellSync2SemaphoreGetValue(u32 sema, u32 out);
i32 cellSync2QueueAttributeInitialize(u32 attr);
i32 cellSync2QueueInit(u32 queue, u32 buffer, u32 size, u32 depth);
i32 cellSync2QueuePush(u32 queue, u32 source, u64 timeout_us);
i32 cellSync2QueueTryPush(u32 queue, u32 source);
i32 cellSync2QueuePop(u32 queue, u32 destination, u64 timeout_us);
i32 cellSync2QueueTryPop(u32 queue, u32 destination);
i32 cellSync2QueueSize(u32 queue, u32 out);

// ---- SPURS job queues ---------------------------------------------------------------------------
i32 cellSpursJobQueueAttributeInitialize(u32 attr);
i32 cellSpursJobQueueAttributeSetMaxGrab(u32 attr, u32 value);
i32 cellSpursCreateJobQueue(u32 unused, u32 job_queue, u32 attr);
i32 cellSpursDestroyJobQueue(u32 job_queue);
i32 cellSpursJobQueuePush(u32 job_queue, u32 r4, u32 r5, u32 r6, u32 id_out);
i32 cellSpursJobQueuePushJob(u32 job_queue, u32 r4, u32 r5, u32 id_out);
i32 cellSpursJobQueuePort2Create(u32 source, u32 destination);
i32 cellSpursJobQueuePort2PushSync(u32 port, u32 r4, u32 r5, u32 r6, u32 id_out);
i32 cellSpursJobQueueWait(u32 job_queue, u32 id);
i32 cellSpursJobQueueTryWait(u32 job_queue, u32 id);
i32 cellSpursJobQueueGetCount(u32 job_queue, u32 out);

// ---- Daisy pipes ----------------------------------------------------------------------------------
i32 cellDaisyPipeAttributeInitialize(u32 attr, u32 value, u32 entry_size, u32 depth);
// Reads three host-order words from attr at offsets 0, 4 and 8, the layout the attribute
// initialiser writes, and checks entry size and depth again. Their product is taken in 64 bits,
// because 0x80000000 x 2 would wrap to 0 in 32. The lowest free record is claimed under the table
// lock and its index stored in the pipe word, where 0 is a valid index. A full table and a failed
// buffer allocation both return DAISY_ERR_NO_RECORD, and the pipe word is written only on success.
i32 cellDaisyCreatePipe(u32 unused, u32 pipe, u32 attr);
// Frees the ring buffer, drops entries still queued and zeroes the record, which makes its index
// available to the next create. The guest's pipe word is left as it was; while the record stays
// free, calls through that word return DAISY_ERR_INVAL.
i32 cellDaisyDestroyPipe(u32 pipe);
// Copies entry_size bytes into the slot at write_index, then advances it modulo depth: with depth
// 4, index 3 goes back to 0. Fullness is judged by the separate count, since the read and write
// indices are equal both when the ring is empty and when it is full. Arguments are checked first,
// so a null source gives DAISY_ERR_INVAL even on a full pipe.
i32 cellDaisyPipePush(u32 pipe, u32 source);  // also cellDaisyPipeTryPush
// Takes the oldest entry, so entries leave in push order. The copy and the index update happen
// under one lock, so two consumers cannot receive the same entry. On DAISY_ERR_EMPTY the
// destination is left untouched.
i32 cellDaisyPipePop(u32 pipe, u32 destination);  // also cellDaisyPipeTryPop
// The value is a snapshot: the lock is released on return, so another thread's push or pop can
// make it stale at once.
i32 cellDaisyPipeGetCount(u32 pipe, u32 out);
// Stores depth minus count, so depth 8 with 3 entries queued gives 5. The subtraction cannot wrap,
// because push refuses once count reaches depth. A free slot seen here is not reserved, so a later
// push may still return DAISY_ERR_FULL.
i32 cellDaisyPipeGetFreeCount(u32 pipe, u32 out);

// ---- Sheap heaps ----------------------------------------------------------------------------------
i32 cellSheapInitialize(u32 params, u32 id_out);
i32 cellSheapFinalize(u32 id);
u32 cellSheapAllocate(u32 id, u32 size);
i32 cellSheapFree(u32 id, u32 block);
i32 cellSheapQueryFree(u32 id, u32 out);  // also cellSheapQueryMax
