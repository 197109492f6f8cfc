// SPU thread groups and threads: the group and thread tables, the lifecycle system
// calls, the choice at group start of how each SPU thread runs on the host (translated
// code at its entry, a registered host handler, a translated program recognised by its
// fingerprint, the interpreter, or not at all), and the host threads that run them.
#pragma once
#include <atomic>
#include <mutex>

#include "guest_program.h"
#include "host/host.h"
#include "spu_entry.h"
#include "spu/spu_limits.h"

// A host handler of an SPU thread: handler(thread id, argument address, reserved,
// argument) -> the thread's exit status.
using spu_hle_handler = i32 (*)(u32 thread_id, u32 args_address, u32 reserved, u64 argument);

struct spu_group_slot {
  u32 in_use;
  u32 id;
  u32 state;         // 0 created, 2 started, 3 stopped
  u32 thread_count;  // at most 8
  u32 thread_slot[SPU_GROUP_THREADS];  // thread-table index per SPU number; SPU_THREAD_NONE = none
  char name[32];
  i32 exit_status;
  u32 cause;        // 1 group exit, 2 all threads exited (or none started), 4 terminated
  u32 event_queue;  // receives the join event (0 none)
  u32 port_queue[64];
};

struct spu_thread_port {
  u32 port;
  u32 queue;
};

struct spu_thread_slot {
  u32 in_use;
  u32 id;
  u32 group;
  u32 index;  // SPU number as the caller passed it
  // Everything below is cleared by thread initialise.
  i32 exit_status;
  u32 entry;         // LS entry from the image, or an entry id (QOPH_SPURSKERNEL)
  u32 args_address;  // the 32-byte argument block, 0 none
  u32 reserved;      // always 0
  u64 args[4];
  u32 image;  // guest address of the thread's sys_spu_image
  spu_context* context;  // owned context of a lifted thread (allocated at first start)
  u64 spu_cfg;
  host_thread_handle* thread;
  host_event* done_event;  // manual reset, set when the run ends
  std::atomic<u32> running;
  spu_hle_handler handler;
  u64 handler_arg;
  std::atomic<spu_context*> published_context;
  // Held while the published context is set or cleared and while a mailbox write uses
  // it, so a writer never touches a worker's context after its run unpublished it.
  std::mutex mb_lock;
  u32 pending_mb;
  u8* private_ls;  // 256 KiB, allocated on first use
  u32 first_queue, first_port;
  spu_thread_port ports[8];
  i32 port_count;
};

extern spu_group_slot spu_group_table[SPU_GROUP_MAX];
extern spu_thread_slot spu_thread_table[SPU_THREAD_MAX];

// The most recent non-zero argument-block address given to thread initialise.
extern std::atomic<u32> spu_last_thread_args;

inline constexpr u32 SPURS_KERNEL_ENTRY_ID = 0x5B555253;

// ---- System calls (the caller's context; the result goes to r3) -------------------------
i64 sys_spu_thread_group_create(ppu_context* ctx);     // 170
i64 sys_spu_thread_group_destroy(ppu_context* ctx);    // 171
i64 sys_spu_thread_initialize(ppu_context* ctx);       // 172
i64 sys_spu_thread_group_start(ppu_context* ctx);      // 173
i64 sys_spu_thread_group_terminate(ppu_context* ctx);  // 177
i64 sys_spu_thread_group_join(ppu_context* ctx);       // 178
i64 sys_spu_thread_get_exit_status(ppu_context* ctx);  // 165
i64 sys_spu_thread_set_argument(ppu_context* ctx);     // 166

// ---- Host side --------------------------------------------------------------------------
spu_group_slot* spu_group_find(u32 id);
spu_thread_slot* spu_thread_find(u32 id);

struct spu_thread_result {
  i32 exit_status;
  u32 group_exit;
  i32 group_status;
};
// Runs a context from its PC through the dispatcher and converts its stop: 0x102 with
// an outbound word gives that word as exit status, 0x101 with one a group exit; any
// other ending is a fault (status 0). Drops the reservation and the MFC engine after.
spu_thread_result spu_run_lifted_image(spu_context* ctx);

// 0 registered (an entry id already present is replaced), -1 when all 64 rows are
// taken; a null handler removes the row: 1 removed, 0 none.
int spu_hle_program_register(u32 entry_id, spu_hle_handler handler, u64 argument);
spu_hle_handler spu_hle_program_find(u32 entry_id, u64* argument);

// The handler of fingerprint-recognised programs: runs the registered entry of the
// fingerprint for one thread (-1 when it is no longer registered).
i32 spu_worker_run(u32 thread_id, u32 args_address, u32 reserved, u64 fingerprint);
struct spu_worker_record {
  u32 pending_mb;
  u32 thread_id;
  u32 group_id;
};
// Runs `entry` on a context built on the host stack over a copy of `ls` (when given,
// copied back afterwards): 0, or -1 for a null entry.
i32 spu_worker_run_context(spu_fn entry, u8* ls, u32 args_address, i32 image_id, const spu_worker_record* record);

// Thread-slot helpers (an id with no slot: null, 0, nothing).
u8* spu_thread_ls_of(u32 thread_id);
u32 spu_thread_group_of(u32 thread_id);
void spu_thread_publish_context(u32 thread_id, spu_context* ctx);
u32 spu_thread_take_pending_mb(u32 thread_id);

// Names the calling host thread (at most 64 characters formatted).
void spu_set_thread_description(const char* format, ...);

// ---- Seams ------------------------------------------------------------------------------
struct spu_group_hooks {
  // The interpreter's thread main (start rule 4, RD_SPU_INTERP): spu_interp_thread_main.
  // Null: a thread that would need it has no fallback.
  spu_hle_handler interp_thread_main;
  // Starts an SPU host thread. Null: host_thread_start. Tests put a failing one here.
  host_thread_handle* (*thread_start)(host_thread_fn fn, void* arg, std::size_t stack, const char* name);
};
extern spu_group_hooks g_spu_group_hooks;

// Tests: tables emptied (contexts, LS buffers and events freed; no thread may run), id
// counters back at their bases, the handler table emptied and the switches re-read.
void spu_group_reset_for_tests();
