// Everything the generated SPU code calls, and the start-up registration calls of the
// translated program's static initialisers. The SPU runtime implements them.
#pragma once
#include "spu_context.h"

// ---- Run driver and the calls around it ------------------------------------------
// Runs entry(ctx), then the continuation trampoline until nothing is pending: 0 when
// the program ran out of continuations, 1 when it was halted.
int spu_run(spu_fn entry, spu_context* ctx);
// The indirect-branch dispatcher: finds and tail-calls the function at ctx->pc.
void spu_dispatch(spu_context* ctx);
// Runs pending continuations after an SPU call until control is back at return_ls.
void spu_call_drain(spu_context* ctx, u32 return_ls);
// Sets the image id back after a call.
void spu_restore_image(spu_context* ctx, i32 image);
// Leaves the run driver at once (spu_run returns 1); returns only without a driver.
void spu_halt(spu_context* ctx);
// Records run state 2 and returns (halts as well with QOPH_STOP_HALT).
void spu_stop(spu_context* ctx);
// Abandons the host call stack and restarts at ctx->pc through the dispatcher, depth 0.
void spu_nonlocal_return(spu_context* ctx);
// Halts the SPU when the host call depth reaches SPU_HOST_DEPTH_MAX.
void spu_depth_guard(spu_context* ctx);
// Takes a pending enabled interrupt: answers the function to run next (f when not taken).
spu_fn spu_interrupt_take(spu_context* ctx, spu_fn f);
// Return from interrupt at the dispatcher's entry: 1 when the registers were restored.
int spu_interrupt_return(spu_context* ctx);
// Decides once per process whether translated blocks may tail-call each other.
void spu_direct_tailcalls_init();
// True when direct tail calls are on (decided by spu_direct_tailcalls_init).
bool spu_direct_tailcalls_on();
// Copies the calling thread's most recent min(max, 32, recorded) dispatched PCs,
// oldest first; returns their number.
u32 spu_pc_history_copy(u32* dest, u32 max);

// ---- Channels ----------------------------------------------------------------------
void spu_wrch(spu_context* ctx, u32 channel, const spu_reg* value);
void spu_rdch(spu_reg* value, spu_context* ctx, u32 channel);
u32 spu_rchcnt(spu_context* ctx, u32 channel);

// ---- Start-up registration -------------------------------------------------------------
struct spu_region_piece {
  u32 ls_addr;
  u32 length;
  const u8* bytes;  // expected contents
};
void spu_registry_set_image(i32 image);
void spu_register_function(u32 ls_addr, spu_fn fn);
bool spu_register_verified_region(u32 ea, u32 ls_base, u32 size, i32 image, const spu_region_piece* pieces,
                                  u32 piece_count);
void spu_register_overlay_signature(const u8 signature[16], i32 image);
// Fingerprint of a whole image or of the policy module (the SPURS workload table).
void spu_workload_register(u64 fingerprint, spu_fn entry, i32 image, const char* name);
// Called once at the start of an EDGE geometry job: 1 when the job was run natively
// (the translated job skips its work), 0 when the translated job must run.
int edge_hle_run(spu_context* ctx);
