// The firmware's PPU fiber library: cooperative guest fibers that a guest thread runs
// inside cellFiberPpuRunFibers, one at a time, each on a host fiber and a ppu_context of
// its own. Every handler is a main-registry handler: r3..r10 in, the value for r3 out.
#pragma once
#include "lv2/sys_prx.h"

// The library's results (returned sign-extended, as the kernel's are).
inline constexpr u32 FIBER_ERROR_NOMEM = 0x80760004;   // no host memory or host fiber
inline constexpr u32 FIBER_ERROR_INVAL = 0x80760002;   // not initialised, unknown fiber, stack too small, self-join
inline constexpr u32 FIBER_ERROR_PERM = 0x80760009;    // a fiber-only call made outside a fiber
inline constexpr u32 FIBER_ERROR_BUSY = 0x8076000F;    // already initialised, running, or the block is taken
inline constexpr u32 FIBER_ERROR_ALIGN = 0x80760010;   // a block not aligned to 128 bytes
inline constexpr u32 FIBER_ERROR_NULL = 0x80760011;    // a required address is 0

// A fiber's state (fiber_record::state).
enum fiber_state : u32 {
  FIBER_READY = 0,
  FIBER_RUNNING = 1,
  FIBER_WAITING = 2,  // for a signal
  FIBER_JOINING = 3,  // for its join target's exit
  FIBER_EXITED = 4,
};

u64 _cellFiberPpuAttributeInitialize(SYS_PRX_ARGS);
u64 _cellFiberPpuSchedulerAttributeInitialize(SYS_PRX_ARGS);
u64 cellFiberPpuInitializeScheduler(SYS_PRX_ARGS);
u64 cellFiberPpuFinalizeScheduler(SYS_PRX_ARGS);
u64 cellFiberPpuCreateFiber(SYS_PRX_ARGS);
u64 cellFiberPpuRunFibers(SYS_PRX_ARGS);
u64 cellFiberPpuWaitSignal(SYS_PRX_ARGS);
u64 cellFiberPpuSendSignal(SYS_PRX_ARGS);
u64 cellFiberPpuYield(SYS_PRX_ARGS);
u64 cellFiberPpuExit(SYS_PRX_ARGS);
u64 cellFiberPpuSelf(SYS_PRX_ARGS);
u64 cellFiberPpuJoinFiber(SYS_PRX_ARGS);

// The state of the fiber whose block is at `fiber`; false when no record carries it.
bool fiber_state_of(u32 fiber, fiber_state* state);
// Deletes every scheduler and fiber record. For tests only: no scheduler may be running.
void fiber_reset_for_tests();
