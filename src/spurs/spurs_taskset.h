// SPURS tasksets and their tasks: the guest taskset layout, the firmware handlers that
// create tasksets and tasks and answer the attribute, barrier, exit-code and information
// calls, and the host operations the task threads (spurs_task_thread.cpp) and the
// taskset system call share with them.
//
// A task runs on a host thread of its own from its creation; when it ends, the enabled
// tasks of its taskset that are ready or pending-ready and not yet started are started.
#pragma once
#include "guest_types.h"

struct spu_context;

// ---- The guest taskset (big-endian; offsets from the taskset address) --------------------
// Bitmaps of 128 bits: task n is bit 0x80 >> (n & 7) of byte n / 8.
inline constexpr u32 TASKSET_RUNNING = 0x00;
inline constexpr u32 TASKSET_READY = 0x10;
inline constexpr u32 TASKSET_PENDING = 0x20;  // pending ready: set by the game, cleared at start and exit
inline constexpr u32 TASKSET_ENABLED = 0x30;
inline constexpr u32 TASKSET_SIGNALLED = 0x40;
inline constexpr u32 TASKSET_WAITING = 0x50;
inline constexpr u32 TASKSET_SPURS = 0x60;     // u64 instance address
inline constexpr u32 TASKSET_ARG = 0x68;       // u64 taskset argument
inline constexpr u32 TASKSET_INFO_WORD = 0x74; // u32, copied into the information
inline constexpr u32 TASKSET_WORD_78 = 0x78;   // u64, 0 at creation
inline constexpr u32 TASKSET_ROWS = 0x80;      // 128 task rows
inline constexpr u32 TASKSET_ROW_SIZE = 48;    // +0 four argument words, +16 u64 ELF, +24 u64 context, +32 four LS-pattern words
inline constexpr u32 TASKSET_SIZE_FIELD = 0x1890;
inline constexpr u32 TASKSET_FLAG1 = 0x1898;   // lv2 event flag ids (second form only)
inline constexpr u32 TASKSET_FLAG2 = 0x189C;
inline constexpr u32 TASKSET_EXIT_RECORDS = 0x1980;  // 128 x 16 bytes (second form only)
inline constexpr u32 TASKSET_SIZE = 6400;
inline constexpr u32 TASKSET2_SIZE = 0x2900;

inline u32 spurs_task_row(u32 taskset, u32 task) { return taskset + TASKSET_ROWS + TASKSET_ROW_SIZE * task; }

// ---- Results ---------------------------------------------------------------------------
inline constexpr u32 SPURS_TASK_ERR_INVAL = 0x80410902;    // size or count out of range
inline constexpr u32 SPURS_TASK_ERR_NO_ID = 0x80410904;    // no free task number; no free sync slot
inline constexpr u32 SPURS_TASK_ERR_SRCH = 0x80410905;     // no task with that id
inline constexpr u32 SPURS_TASK_ERR_BUSY = 0x8041090A;     // TryWait: pattern not satisfied
inline constexpr u32 SPURS_TASK_ERR_RANGE = 0x8041090D;    // address outside guest memory
inline constexpr u32 SPURS_TASK_ERR_STAT = 0x8041090F;     // no taskset yet; no sync slot
inline constexpr u32 SPURS_TASK_ERR_ALIGN = 0x80410910;
inline constexpr u32 SPURS_TASK_ERR_NULL = 0x80410911;

// ---- Firmware handlers ------------------------------------------------------------------
i32 cellSpursCreateTaskset(u32 spurs, u32 taskset, u64 argument);
i32 cellSpursCreateTasksetWithAttribute(u32 spurs, u32 taskset, u32 attr);
i32 cellSpursCreateTaskset2(u32 spurs, u32 taskset, u32 attr2);
i32 cellSpursDestroyTaskset(u32 taskset);
i32 cellSpursShutdownTaskset(u32 taskset);
i32 cellSpursJoinTaskset(u32 taskset);
i32 cellSpursTasksetAttributeInitialize(u32 attr);
i32 _cellSpursTasksetAttributeInitialize(u32 attr, u32 revision, u32 sdk_version, u64 argument);
i32 _cellSpursTasksetAttribute2Initialize(u32 attr, u32 revision);
i32 cellSpursTasksetAttributeSetName(u32 attr);
i32 cellSpursTasksetAttributeSetTasksetSize(u32 attr, u32 size);
i32 cellSpursCreateTask(u32 taskset, u32 id_out, u32 elf, u32 context, u32 context_size, u32 ls_pattern,
                        u32 argument);
i32 cellSpursCreateTaskWithAttribute(u32 taskset, u32 id_out, u32 attr);
i32 cellSpursCreateTask2(u32 taskset, u32 id_out, u32 elf, u32 argument, u32 attr2);
i32 _cellSpursTaskAttributeInitialize(u32 attr, u32 revision, u32 sdk_version, u32 elf, u32 context,
                                      u32 context_size, u32 ls_pattern, u32 argument);
i32 cellSpursTaskAttributeInitialize(u32 attr);
i32 _cellSpursTaskAttribute2Initialize(u32 attr, u32 revision);
i32 cellSpursJoinTask(u32 taskset, u32 id, u32 exit_code_out);
i32 cellSpursSendSignal(u32 taskset, u32 task);
i32 cellSpursTaskExitCodeInitialize(u32 exit_code);
i32 cellSpursBarrierInitialize(u32 taskset, u32 barrier, u32 total);
i32 cellSpursGetTasksetInfo(u32 taskset, u32 info);
i32 cellSpursTaskGetReadOnlyAreaPattern(u32 pattern_out, u32 elf);
i32 cellSpursTaskGetContextSaveAreaSize(u32 size_out, u32 ls_pattern);

// ---- Host operations of the tasksets --------------------------------------------------------
// The common body of the create forms: 0 or the handler's error (see the handlers).
u32 spurs_create_taskset(u32 spurs, u32 taskset, u64 argument, u32 size);
// Writes the taskset's header words through the store protocol (the caller zeroed it).
void spurs_taskset_layout_init(u32 taskset, u32 spurs, u64 argument, u32 size);
// Takes the lowest task number whose ENABLED bit is clear, under the lock-line lock with
// the line notified: the number, or `limit` when none is free.
u32 spurs_taskset_alloc_task_id(u32 taskset, u32 limit);
// Writes the task row (null word arrays write zeros) through the store protocol, then
// sets ENABLED and READY under the lock-line lock.
void spurs_taskset_write_task(u32 taskset, u32 task, u32 elf, u32 context, const u32* args, const u32* ls_pattern);
// One big-endian 64-bit store through the store protocol.
void spurs_guest_store64(u32 ea, u64 value);
// The taskset is in the host's lists (first and second form).
bool spurs_taskset_listed(u32 taskset);
bool spurs_taskset2_listed(u32 taskset);
// The listed taskset at index 0..SPURS_TASKSETS-1, 0 past the last one.
u32 spurs_taskset_list_at(u32 index);
void spurs_taskset_lists_reset();  // tests
// The bit of task n in a guest bitmap at ea: its byte and its mask.
inline u32 spurs_task_bit_byte(u32 bitmap, u32 task) { return bitmap + (task >> 3); }
inline u8 spurs_task_bit_mask(u32 task) { return static_cast<u8>(0x80u >> (task & 7)); }

// The process-wide "current" taskset, its instance and task (the last created or
// started); diagnostics read them, task threads get their own pair directly.
u32 spurs_current_taskset();
u32 spurs_current_spurs();
u32 spurs_current_task();
void spurs_set_current(u32 taskset, u32 task);

// ---- Task threads (spurs_task_thread.cpp) -----------------------------------------------------
// Starts a task thread for the ELF bytes (host pointer, size) of (taskset, task): 1 when a
// thread was started, 0 for a null image, a fingerprint without a translation or a failed
// thread creation.
int spu_async_task_dispatch(const u8* elf, u32 size, u32 context, u32 taskset, u32 task);
// After a task of the taskset exited (or -1 for none): processes the exit and starts the
// enabled, not started, ready or pending-ready tasks.
void spu_workload_start_task(u32 taskset, i32 exited);
// Marks the task started (nothing on a thread inside spu_workload_start_task).
void spurs_taskset_mark_started(u32 taskset, u32 task);
// Clears the task's exit record of a second-form taskset; with `flag` also stores value
// in bytes 8-11 and 2 in byte 15. Notifies the line.
void spurs_taskset2_task_state(u32 taskset, u32 task, u32 flag, u32 value);
// Writes the taskset context into a task's 256 KiB LS; answers the task's ELF address.
u64 spurs_taskset_init_ls(u8* ls, u32 taskset, u32 task, u32 b, u32 c);
// Runs a task's entry on a fresh SPU context holding a copy of the LS image (copied back
// after the run): 0, or -1 for a null entry. args: the four argument words, or null.
i32 spu_job_context_run(void (*entry)(spu_context*), u8* ls, u32 context, i32 image, u32 flag, const u32* args);
// The host record of a created task, found by (taskset, task): its creation number.
bool spurs_task_record_find(u32 taskset, u32 task, u32* creation, u32* state);
void spurs_task_records_reset();  // tests (re-reads the switches below too)
// SPURS_TASKSET_TRACE (register and argument dumps) and SPU_CTX_LOG (context creation), read once.
bool spurs_taskset_trace();
bool spurs_task_ctx_log();

// ---- Parked tasks, owed bits and pending wakes (spurs_task_park.cpp) -------------------------
void spurs_task_park(u32 taskset, u32 task, u32 object);
void spurs_task_unpark(u32 taskset, u32 task);
// Forgets a task that exited (its known and parked entries).
void spurs_task_forget(u32 taskset, u32 task);
// Signals every parked task of the taskset waiting on object (every one for object 0):
// the number signalled.
u32 spurs_taskset_wake_parked(u32 taskset, u32 object);
// The number of busy known tasks (parked ones with their SIGNALLED bit clear are not
// busy); the first one through the pointers when they are not null.
u32 spurs_taskset_signalled_task(u32* taskset, u32* task);
void spurs_owed_bits_add(u32 object, u16 bits);
u16 spurs_owed_bits_take(u32 object);
void spurs_taskset_pending_wake_add(u32 taskset);
u32 spurs_taskset_pending_wake_take(u32 taskset);
// Tasks parked now (tests).
u32 spurs_task_parked_count();

// ---- The taskset system call (spurs_taskset_syscall.cpp) --------------------------------------
// The entry of the taskset policy image: only a log line.
void spurs_taskset_policy_stub(spu_context* ctx);

// ---- Tests ------------------------------------------------------------------------------------
// Waits until no task thread runs, then empties every taskset table. No thread may be
// inside a taskset call.
void spurs_taskset_reset_for_tests();
// Task threads running now.
u32 spurs_task_threads_running();
void spurs_task_threads_reset();  // waits (at most 10 s) for the threads, then empties the started records
void spurs_task_park_reset();
