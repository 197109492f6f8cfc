// The lockstep scheduler: with SPU_LOCKSTEP set the SPU contexts run one at a time,
// passing a token round a ring after SPU_LOCKSTEP_QUANTUM execution events or when one
// blocks. Dormant otherwise: every call below is then one test of a decided flag.
#pragma once
#include <atomic>

#include "guest_types.h"
#include "spu_context.h"

inline constexpr u32 SPU_LOCKSTEP_RING = 32;            // contexts in the ring; more run ungated
inline constexpr u64 SPU_LOCKSTEP_QUANTUM = 0x10000;    // events per turn unless SPU_LOCKSTEP_QUANTUM says
inline constexpr u64 SPU_LOCKSTEP_STARVE_NS = 5000000000ull;  // a token held this long is reported
inline constexpr u32 SPU_LOCKSTEP_STARVE_REPORTS = 10;
inline constexpr u32 SPU_LOCKSTEP_FULL_REPORTS = 4;

extern std::atomic<int> g_spu_lockstep_state;  // -1 undecided, 2 deciding, 0 dormant, 1 armed
int spu_lockstep_decide();

inline int spu_lockstep_armed() {
  const int s = g_spu_lockstep_state.load(std::memory_order_acquire);
  return s == 0 || s == 1 ? s : spu_lockstep_decide();
}

void spu_lockstep_enter_armed(spu_context* ctx);
void spu_lockstep_leave_armed(spu_context* ctx);
void spu_lockstep_tick_armed(spu_context* ctx);
void spu_lockstep_release_armed(spu_context* ctx);
void spu_lockstep_acquire_armed(spu_context* ctx);

// spu_run: a run starts (joins the ring and waits for the token) and ends (passes it on).
inline void spu_lockstep_enter(spu_context* ctx) { if (VM_UNLIKELY(spu_lockstep_armed())) spu_lockstep_enter_armed(ctx); }
inline void spu_lockstep_leave(spu_context* ctx) { if (VM_UNLIKELY(spu_lockstep_armed())) spu_lockstep_leave_armed(ctx); }
// Every dispatch of the trampoline and the call drain, and every channel write.
inline void spu_lockstep_tick(spu_context* ctx) { if (VM_UNLIKELY(spu_lockstep_armed())) spu_lockstep_tick_armed(ctx); }
// Around a blocking channel wait or a SPURS task's wait for its signal.
inline void spu_lockstep_release(spu_context* ctx) { if (VM_UNLIKELY(spu_lockstep_armed())) spu_lockstep_release_armed(ctx); }
inline void spu_lockstep_acquire(spu_context* ctx) { if (VM_UNLIKELY(spu_lockstep_armed())) spu_lockstep_acquire_armed(ctx); }

// Tests: which context holds the token (null: none), the passes so far, the contexts in
// the ring, and a return to the undecided state with an empty ring.
const spu_context* spu_lockstep_holder();
u64 spu_lockstep_passes();
u32 spu_lockstep_active();  // contexts in the ring
void spu_lockstep_reset_for_tests();
