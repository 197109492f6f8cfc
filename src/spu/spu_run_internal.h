// Run-driver pieces shared by the trampoline, the call drain and the dispatcher.
#pragma once
#include "host_thread_state.h"
#include "spu_entry.h"

// Per-dispatch bookkeeping: the PC into the thread's 32-entry ring, then the
// dispatch-count rule (a dispatch to LS 0 that is not the first of the run ends a job).
void spu_note_dispatch(spu_context* ctx, host_thread_state* t);
// Runs the depth guard when the limit is still unread or depth >= limit / 2.
void spu_depth_check(spu_context* ctx);
// spu_run calls made in the process so far (the "[ibranch]" trace reports it).
u64 spu_run_count();
// Tests (through spu_run_reset_for_tests): re-reads the dispatcher's switches.
void spu_dispatch_reset_for_tests();
// Big-endian LS word (address masked to the LS).
inline u32 spu_ls_word(const spu_context* ctx, u32 a) { return be_load32(ctx->ls_ptr + (a & 0x3FFFC)); }
