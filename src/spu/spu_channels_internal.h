// Pieces shared by the channel table and the channel wait.
#pragma once
#include "spu_context.h"

// Channel 0's lost-line check (also run by its count and readiness).
void spu_lost_line_check(spu_context* ctx);
// Tests: blocking mode back to "unread" and the block counter to 0.
void spu_channel_wait_reset_for_tests();
