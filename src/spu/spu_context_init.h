// Setting up a context for an SPU thread's first run.
#pragma once
#include "spu_context.h"

// What the thread-group start hands to spu_context_init.
struct spu_start_info {
  u32 thread_id;
  u32 group_id;
  u32 entry;       // LS address of the program's entry
  u32 image_addr;  // guest address of the thread's SPU image record
  u64 args[4];     // r3..r6
  i32 image_id;    // 0 or less: the image of the first function registered at the entry
};

// Zeroes the context, points its LS pointer at the embedded LS, and sets the ids, the
// PC (entry & 0x3FFFF), the image id and r3..r6 = {high word, low word, 0, 0} of each
// argument, then applies the image record's segments (at most 64; every copy and fill
// cut at the end of the LS and at the top of the guest space).
void spu_context_init(spu_context* ctx, const spu_start_info* info);
