// Pieces shared by the group system calls and the SPU thread runners.
#pragma once
#include "spu/spu_group.h"

struct spu_group_switches {
  bool host_stack_big;  // SPU_HOST_STACK_BIG
  bool interp;          // RD_SPU_INTERP
  bool interp_async;    // RD_SPU_INTERP_ASYNC
  bool spurs_kernel;    // QOPH_SPURSKERNEL
  bool done_event;      // RD_SPU_DONE_EVENT
  bool keep_group;      // QOPH_KEEPGROUP
  bool ctx_log;         // SPU_CTX_LOG
  bool taskset_trace;   // SPURS_TASKSET_TRACE
  bool worker_trace;    // SPU_WORKER_TRACE
  bool img_dump;        // SPU_IMG_DUMP
  bool spu_ready;       // QOPH_SPUREADY
  bool instdump;        // QOPH_INSTDUMP
  bool guard_inst;      // QOPH_GUARD_INST
};
const spu_group_switches& spu_group_switches_get();

// The group's name for thread names ("group" when gone or unnamed).
const char* spu_group_name_of(u32 group_id);

enum spu_start_outcome {
  SPU_START_SPAWNED,      // a host thread runs it
  SPU_START_INSTANT,      // ran inside the start call, or its host thread could not start
  SPU_START_NO_FALLBACK,  // no way to run it: exit status 0
};
// Applies the five start rules to one listed thread of a group being started.
spu_start_outcome spu_thread_start_one(spu_group_slot* g, spu_thread_slot* t);
// Runs the slot's handler once more on its own "spu-hle" host thread (a mailbox write
// to a worker between runs): false when the host thread could not start.
bool spu_thread_rerun_handler(spu_thread_slot* t);
// Waits for the slot's host thread to end and frees its handle (none: nothing).
void spu_thread_release_host(spu_thread_slot* t);
// Frees the slot's host thread handle, done event, owned context and private LS, and
// the slot itself. No run may be in progress.
void spu_thread_free(spu_thread_slot* t);

void spu_hle_program_reset_for_tests();
