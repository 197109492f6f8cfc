// Executes simple SPU code in place when no translation exists at the PC.
#pragma once
#include "host_thread_state.h"
#include "spu_entry.h"

// 1 when control left the stepped code (a branch pending as spu_dispatch, or the
// interpreter resolved it), 0 when the step is unresolved.
int spu_microstep(spu_context* ctx, host_thread_state* t);
