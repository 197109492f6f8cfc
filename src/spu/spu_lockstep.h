// The lockstep scheduler's calls (SPU_LOCKSTEP runs the SPUs one at a time, passing a
// token). The scheduler is not built yet: every call below does nothing, as it does
// when SPU_LOCKSTEP is not set, and stays inline so that costs nothing.
#pragma once
#include "spu_context.h"

inline int spu_lockstep_armed() { return 0; }
// spu_run: a run starts (joins the ring and waits for the token) and ends (passes it on).
inline void spu_lockstep_enter(spu_context*) {}
inline void spu_lockstep_leave(spu_context*) {}
// Every dispatch of the trampoline and the call drain, and every channel write.
inline void spu_lockstep_tick(spu_context*) {}
// Around a blocking channel wait or a SPURS task's wait for its signal.
inline void spu_lockstep_release(spu_context*) {}
inline void spu_lockstep_acquire(spu_context*) {}
