// Limits of the SPURS runtime, each with what it bounds and what happens at it.
#pragma once
#include "guest_types.h"

// Host instance records: a fifth Initialize answers SPURS_ERR_NO_RESOURCE. Four is also
// the room of the instance index inside a pseudo SPU thread id (bits 4..7, values 0..3).
inline constexpr u32 SPURS_INSTANCES = 4;
// SPUs of one instance (Initialize refuses more with SPURS_ERR_INVAL); the attribute
// stores up to 8, the count the firmware's attribute accepts.
inline constexpr u32 SPURS_MAX_SPUS = 6;
inline constexpr u32 SPURS_ATTR_MAX_SPUS = 8;
// Workload slots shared by all instances; a wid is a slot index. A first-generation
// instance uses the first 16, a SPURS2 instance all 32; a full table answers
// SPURS_ERR_NO_RESOURCE.
inline constexpr u32 SPURS_WORKLOADS = 32;
inline constexpr u32 SPURS_WORKLOADS_GEN1 = 16;
// The highest contention a workload's slot and guest byte keep (larger values are cut).
inline constexpr u32 SPURS_MAX_CONTENTION = 8;
// SPURS event ports 0..63; a larger port has no queue (0).
inline constexpr u32 SPURS_EVENT_PORTS = 64;
// The first port a dynamic attach tries; below it are the ports a game names itself.
inline constexpr u32 SPURS_DYNAMIC_PORT_FIRST = 16;
// Queues that receive job-chain completions; the ninth distinct queue attached is not
// listed (its port still routes).
inline constexpr u32 SPURS_JOBCHAIN_QUEUES = 8;
// Characters of a name prefix kept (a longer prefix is cut), plus its NUL.
inline constexpr u32 SPURS_NAME_MAX = 15;
// Guest sizes of the instance: first generation and SPURS2.
inline constexpr u32 SPURS_SIZE = 4096;
inline constexpr u32 SPURS_SIZE2 = 8192;
// SPURS_SHUTDOWN_MS's default: the longest wait of WaitForWorkloadShutdown.
inline constexpr u32 SPURS_SHUTDOWN_MS_DEFAULT = 2000;
// Capped reports: each call's log line prints this often, later calls are silent.
inline constexpr u32 SPURS_READY_STORE_REPORTS = 32;  // then one suppression line
inline constexpr u32 SPURS_WA_RAW_REPORTS = 3;        // AddWorkloadWA raw dumps, then one suppression line
inline constexpr u32 SPURS_CALL_REPORTS = 8;          // RequestIdleSpu, GetWorkloadInfo, Shutdown, WaitForShutdown
inline constexpr u32 SPURS_INFO_REPORTS = 4;          // GetInfo, SetExceptionEventHandler
// Characters of a workload name read for the SetName and AddWorkloadWA lines.
inline constexpr u32 SPURS_LOG_NAME_MAX = 64;

// ---- The kernel and its workers ---------------------------------------------------------
// Stack of every SPURS host thread (kernel, workers, job chains); translated policy
// modules run deep on the workers.
inline constexpr u32 SPURS_THREAD_STACK = 1u << 20;
// Stack a worker keeps for handling its own overflow.
inline constexpr u32 SPURS_WORKER_STACK_GUARANTEE = 256u << 10;
// Characters of a SPURS thread description (a longer one is cut).
inline constexpr u32 SPURS_THREAD_NAME_MAX = 64;
// The kernel's sleep when nothing woke it, in milliseconds.
inline constexpr u32 SPURS_KERNEL_SLEEP_MS = 1;
// Consecutive woken passes before one counts as a tick, so probing goes on under a
// stream of wake-ups.
inline constexpr u32 SPURS_WOKEN_PER_TICK = 16;
// SPURS_IDLE_MAX: the default and the highest idle counter a wid reaches.
inline constexpr u32 SPURS_IDLE_MAX_DEFAULT = 4;
inline constexpr u32 SPURS_IDLE_MAX_LIMIT = 8;

// ---- Policy-module contexts ----------------------------------------------------------
// Instances that can run policy modules at once; a fifth one's runs are refused.
inline constexpr u32 SPURS_PM_SLOTS = 4;
// The largest policy module: it is loaded at LS 0xA00 and must leave the stack page.
inline constexpr u32 SPURS_PM_MAX_SIZE = 0x3F600;
// Capped reports: the end report of runs that did not exit to the kernel (process),
// and the "workload data changed" line (per thread).
inline constexpr u32 SPURS_PM_END_REPORTS = 64;
inline constexpr u32 SPURS_PM_CHANGE_REPORTS = 8;

// ---- Synchronisation libraries ----------------------------------------------------------------
// Blocking cellSync calls re-read a word this often before yielding the processor.
inline constexpr u32 SYNC_SPIN_READS = 1000;
// A blocking cellSync queue push, pop or peek yields after this many busy answers.
inline constexpr u32 SYNC_QUEUE_BUSY_YIELDS = 101;
// SYNC_WATCH lines per mutex tag (INIT, LOCK, TRYLOCK, UNLOCK); later ones are silent.
inline constexpr u32 SYNC_WATCH_REPORTS = 400;
// Capped call lines of the SPURS queues: initialisers, the push-body call line,
// Clear and the attach calls print this often.
inline constexpr u32 SPURS_QUEUE_CALL_REPORTS = 8;
// Push and pop lines of the SPURS queue.
inline constexpr u32 SPURS_QUEUE_OP_REPORTS = 16;
// QueueSize lines: the first 8 always, then up to 64 calls while the size is not 0.
inline constexpr u32 SPURS_QUEUE_SIZE_REPORTS = 8;
inline constexpr u32 SPURS_QUEUE_SIZE_BUSY_REPORTS = 64;
// Waiting-task bytes of a SPURS queue (0x21..0x23); a waiters byte above this wakes nobody.
inline constexpr u32 SPURS_QUEUE_WAITERS = 3;
// cellSync2 objects live on the host, one record per guest object address, for each
// kind. Objects are never finalised, so a record stays taken by its address; an init
// at a new address with a full table answers the host-primitive failure code.
inline constexpr u32 SYNC2_OBJECTS = 1024;
// Job-queue records; a seventeenth create answers SPURS_JQ_ERR_NO_RECORD. A job id stays
// findable by Wait until this many later pushes have overwritten its ring entry.
inline constexpr u32 SPURS_JQ_RECORDS = 16;
inline constexpr u32 SPURS_JQ_RING = 256;
// Daisy pipe records (the 33rd create answers DAISY_ERR_NO_RECORD) and the deepest pipe
// an attribute accepts; the buffer of entry size x depth lives on the host heap.
inline constexpr u32 DAISY_PIPES = 32;
inline constexpr u32 DAISY_MAX_DEPTH = 256;
// Sheap heap records (a ninth Initialize answers SHEAP_ERR_NO_HEAP) and the blocks one
// heap lists; with the list full an allocation answers 0 even when space remains.
inline constexpr u32 SHEAP_HEAPS = 8;
inline constexpr u32 SHEAP_BLOCKS = 256;

// ---- Tasksets and tasks -------------------------------------------------------------------
// Tasks of one taskset: its bitmaps are 128 bits; the 129th create answers 0x80410904.
inline constexpr u32 SPURS_TASKS = 128;
// Tasksets the host tracks (their ready tasks start after SPU stores to their line, and
// their tasks get join records); a 33rd taskset still works, but is not listed.
inline constexpr u32 SPURS_TASKSETS = 32;
// Tasksets of the second form, the only ones with per-task exit records.
inline constexpr u32 SPURS_TASKSETS2 = 16;
// Tasksets whose started tasks the host remembers at once; a ninth one's tasks are not
// marked, so its pending tasks may start again after an exit.
inline constexpr u32 SPURS_STARTED_RECORDS = 8;
// Tasks that have parked once, and tasks parked now; a full table keeps no new entry.
inline constexpr u32 SPURS_KNOWN_TASKS = 64;
inline constexpr u32 SPURS_PARKED_TASKS = 64;
// Objects with owed event bits, and tasksets with a pending wake; a full table drops the
// new entry.
inline constexpr u32 SPURS_OWED_OBJECTS = 16;
inline constexpr u32 SPURS_PENDING_WAKES = 16;
// The largest task ELF image read (a larger one is sized to this).
inline constexpr u32 SPURS_TASK_ELF_MAX = 0x200000;
// Stack reserved for a task thread (translated tasks run deep) and the part of it kept
// for handling its own overflow.
inline constexpr u64 SPURS_TASK_STACK = 256ull << 20;
inline constexpr u32 SPURS_TASK_STACK_GUARANTEE = 256u << 10;
// Capped reports of the task calls.
inline constexpr u32 SPURS_TASKATTR_REPORTS = 6;   // CreateTaskWithAttribute dumps
inline constexpr u32 SPURS_TASK_CALL_REPORTS = 8;  // read-only pattern and context size lines
inline constexpr u32 SPURS_SYSCALL_REPORTS = 24;   // taskset system call lines
inline constexpr u32 SPURS_CRI_EXIT_REPORTS = 8;   // image 22's halting exits

// ---- Event flags ------------------------------------------------------------------------
// Host sync slots (a lock and a condition each), one per flag in use; a 65th flag answers
// 0x8041090F (or 0x80410904 from Initialize).
inline constexpr u32 SPURS_EF_SLOTS = 64;
// A waiting PPU thread re-reads the flag this often even when nothing wakes it.
inline constexpr u32 SPURS_EF_POLL_MS = 2;
// QOPH_SYSCALL_ARG: taskset system calls whose LS words are logged.
inline constexpr u32 SPURS_SYSCALL_ARG_REPORTS = 40;
// ZUK_PERSIST_LS: (taskset, task) pairs that keep their local store; a task beyond them
// runs on a fresh one.
inline constexpr u32 SPURS_PERSIST_LS_RECORDS = 24;
// SPURS_EF_SPU_REPLY=1: wait objects remembered (a repeated one gets the reply); later
// objects are not remembered.
inline constexpr u32 SPURS_SPU_REPLY_OBJECTS = 8;
// SPURS_EF_FORCE: a PPU wait that slept through this many polls (about 2 s) satisfies itself.
inline constexpr u32 SPURS_EF_FORCE_POLLS = 1000;
// SPURS_EF_STATS: flags with wait statistics (the ninth flag's waits are not recorded),
// and the seconds between two reports.
inline constexpr u32 SPURS_EF_STATS_FLAGS = 8;
inline constexpr double SPURS_EF_STATS_PERIOD_S = 5.0;

// ---- EDGE engine --------------------------------------------------------------------------------
// Opcodes of the command stream (0..46); a larger one is unsupported and falls back.
inline constexpr u32 EDGE_OPCODES = 47;
// Commands one run executes, jumps included; the next one fails the run (status 4), so a
// stream that loops ends.
inline constexpr u32 EDGE_MAX_COMMANDS = 4096;
// Nested calls of the stream; a third fails with op 2.
inline constexpr u32 EDGE_CALL_DEPTH = 2;
// The local store the stream lives in.
inline constexpr u32 EDGE_LS_SIZE = 0x40000;
// The stream copy that jumps and calls run from, and the zero bytes after it that let a
// command at its end read whole operands.
inline constexpr u32 EDGE_STREAM_COPY_BYTES = 0x10000;
inline constexpr u32 EDGE_STREAM_COPY_PAD = 8;
// Scratch capacities, fixed by the job's own local-store layout: an opcode whose data
// would pass one fails.
inline constexpr u32 EDGE_FORMAT_BLOCK_BYTES = 4096;
inline constexpr u32 EDGE_STAGING_BYTES = 30720;
inline constexpr u32 EDGE_TRIANGLES = 16384;
inline constexpr u32 EDGE_VERTICES = 4096;
inline constexpr u32 EDGE_ARENA_BYTES = 262144;
inline constexpr u32 EDGE_BONES = 512;
inline constexpr u32 EDGE_SKIN_ENTRIES = 16384;
inline constexpr u32 EDGE_PARAM_HEADER_BYTES = 64;
inline constexpr u32 EDGE_PARAM_RECORDS = 64;
inline constexpr u32 EDGE_PARAM_RECORD_BYTES = 64;
inline constexpr u32 EDGE_BLEND_BLOCK_BYTES = 1024;
// Attribute streams of one run, and the output slots the commit points vertex arrays at.
inline constexpr u32 EDGE_STREAMS = 16;
inline constexpr u32 EDGE_OUTPUT_SLOTS = 8;
// The job setup block of opcode 4 and the culling block of opcode 14, in the stream.
inline constexpr u32 EDGE_SETUP_BLOCK_BYTES = 144;
inline constexpr u32 EDGE_CULL_BLOCK_BYTES = 96;
// Output space is handed out in whole lines, so that two jobs never share one.
inline constexpr u32 EDGE_OUTPUT_ALIGN = 128;
// The staging area goes to guest memory in puts of at most this size, the largest SPU
// DMA transfer.
inline constexpr u32 EDGE_PUT_PIECE_BYTES = 16384;
// The command hole the commit fills; a larger one fails the commit (status 4).
inline constexpr u32 EDGE_CMD_HOLE_BYTES = 256;
// The ring wait for the RSX's read position: pause the processor for the first rounds,
// then yield, then sleep this long per round (the RSX frees space within a frame).
inline constexpr u32 EDGE_RING_PAUSE_ROUNDS = 64;
inline constexpr u32 EDGE_RING_YIELD_ROUNDS = 256;
inline constexpr u32 EDGE_RING_SLEEP_US = 50;
// Failure messages of the process (fallbacks and post-commit errors together).
inline constexpr u32 EDGE_FAILURE_REPORTS = 8;
// The statistics line's shortest interval.
inline constexpr u64 EDGE_STATS_INTERVAL_NS = 2000000000ull;

// ---- Job chains and jobs ---------------------------------------------------------------
// Job-chain records; a slot is never freed, so the 33rd distinct chain created is not
// registered (its Run logs an unknown chain).
inline constexpr u32 SPURS_JOBCHAINS = 32;
// Job-guard records; Initialize of a 33rd distinct guard answers SPURS_JC_ERR_NO_GUARD.
inline constexpr u32 SPURS_JOB_GUARDS = 32;
// A guard command waits this many sleeps of SPURS_JC_GUARD_SLEEP_MS for its guard, then
// the pass ends there (the next Run resumes at the guard).
inline constexpr u32 SPURS_JC_GUARD_SLEEPS = 20000;
inline constexpr u32 SPURS_JC_GUARD_SLEEP_MS = 1;
// Commands a pass takes without running a job before it ends as a malformed list.
inline constexpr u32 SPURS_JC_MAX_IDLE_COMMANDS = 4096;
// Commands a list dump prints at most.
inline constexpr u32 SPURS_JC_DUMP_COMMANDS = 16;
// Capped reports of the job-chain handlers and thread.
inline constexpr u32 SPURS_JC_CREATE_REPORTS = 3;   // create and run lines with their dumps
inline constexpr u32 SPURS_JC_JOB_REPORTS = 8;      // job lines with their descriptor words
inline constexpr u32 SPURS_JC_SKIP_REPORTS = 4;     // implausible jobs; "carries on" lines
inline constexpr u32 SPURS_JC_EVENT_REPORTS = 8;    // completion-event sends
inline constexpr u32 SPURS_JC_END_REPORTS = 17;     // END lines while the count is below it,
inline constexpr u32 SPURS_JC_END_PERIOD = 4096;    // then at every multiple of this
// A job's binary: size in 16-byte units, at most the whole local store.
inline constexpr u32 SPURS_JOB_MAX_BINARY_UNITS = 0x4000;
// Job descriptor bytes copied to the job's LS: this many for a chain whose descriptor
// size is 0, and at most SPURS_JOB_DESC_COPY_MAX otherwise (the copy ends at the LS top).
inline constexpr u32 SPURS_JOB_DESC_COPY_DEFAULT = 256;
inline constexpr u32 SPURS_JOB_DESC_COPY_MAX = 1024;
// Cache DMA elements a job loads; later elements of the list are left out.
inline constexpr u32 SPURS_JOB_CACHE_ELEMENTS = 4;
// Capped reports of the job runner: layout and entry lines; misses while below the first
// and at every multiple of the second; binaries dumped by SPU_DUMP_MISS.
inline constexpr u32 SPURS_JOB_LAYOUT_REPORTS = 4;
inline constexpr u32 SPURS_JOB_MISS_REPORTS = 33;
inline constexpr u64 SPURS_JOB_MISS_PERIOD = 100000;
inline constexpr u32 SPURS_JOB_MISS_DUMPS = 64;

// ---- EDGE job profiler -------------------------------------------------------------
// Dump records kept per job; records past these are dropped (the counts stop growing).
inline constexpr u32 EDGE_DUMP_OP_RECORDS = 4096;
inline constexpr u32 EDGE_DUMP_ATOMIC_RECORDS = 256;
inline constexpr u32 EDGE_DUMP_DMA_RECORDS = 512;
// Payload bytes of one job's DMA records; a payload that does not fit is left out.
inline constexpr u32 EDGE_DUMP_PAYLOAD_BYTES = 4u << 20;
// Dumps per process (EDGE_DUMP_MAX is clamped to it) and job signatures kept in unique mode.
inline constexpr u32 EDGE_DUMP_MAX_JOBS = 256;
inline constexpr u32 EDGE_DUMP_DEFAULT_JOBS = 16;
// Elements of a DMA list summed for its size: a longer list counts its first ones only.
inline constexpr u32 EDGE_PROF_LIST_ELEMENTS = 2048;
// Failure lines for dump files that could not be written.
inline constexpr u32 EDGE_DUMP_FAIL_LINES = 8;
// SPU image time accounting: nine named image rows and one "other" row, which lists up
// to 8 distinct image ids (later ones are charged to it unlisted).
inline constexpr u32 SPU_MOD_ROWS = 10;
inline constexpr u32 SPU_MOD_OTHER_IDS = 8;
// The frame tick reports every this many frames.
inline constexpr u32 EDGE_PROF_TICK_FRAMES = 20;
// Transition, DMA-put and GETLLAR site records per thread and in the summary; a full list
// keeps summing its records and drops new ones. The summary prints the top ones.
inline constexpr u32 EDGE_DIAG_SITES = 32;
inline constexpr u32 EDGE_DIAG_TOP = 12;
// "[EDGE-DIAG-TRANS]" and "[EDGE-DIAG-REENTER]" lines per process; the counts go on.
inline constexpr u32 EDGE_DIAG_LINES = 16;
// Frame reports between two prints of the diagnostic summary (the 1st, 31st, 61st ...).
inline constexpr u32 EDGE_DIAG_SUMMARY_EVERY = 30;
