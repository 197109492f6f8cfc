// SPURS services that the execution core and the GCM walker call. The SPURS instance
// and its kernel come with their own subsystem; until then no instance is ever live.
#pragma once
#include "guest_types.h"

// Prints the state of every live SPURS instance to standard error, each report
// beginning with the reason and the get and put offsets; a null reason prints as "?".
// Flushes standard error. The walker calls it on its first FIFO resyncs.
void cellSpurs_diag_dump(const char* reason, u32 get, u32 put);
