// The MFC of each context: its private engine record, and the commands written to
// channel 21, executed synchronously at issue.
#pragma once
#include "spu_context.h"

// The engine record: commands complete at issue, so nothing is ever queued.
struct spu_mfc_engine {
  u32 queued;     // always 0
  u32 completed;  // completed-tag mask, all tags (0xFFFFFFFF) at creation
};

// The context's engine, created on first use (an allocation failure ends the process
// with its message). SPU_MFC_LOOKUP_CACHE=1 puts a per-thread cache in front.
spu_mfc_engine* spu_mfc_engine_get(spu_context* ctx);
// Frees the context's engine, if any. The runners call it when a run ends; a context
// must not be freed while its engine exists.
void spu_mfc_engine_release(spu_context* ctx);
// Frees the engines of every context that lies in [low, high) (an ending thread's stack).
void spu_mfc_engine_release_range(const void* low, const void* high);
// Engines that exist (tests).
u32 spu_mfc_engine_count();
// Calls visit(position in the engine list, context) for every context with an engine,
// under the list's shared lock (the PC sampler).
void spu_mfc_engine_visit(void (*visit)(u32 slot, const spu_context* ctx));

// Channel 21: an atomic command (0xB0, 0xB4, 0xB8, 0xD0) or any other MFC command.
void spu_mfc_command(spu_context* ctx, u32 command);
// Channel 26: resumes the parked list DMA of tag value & 0x1F.
void spu_mfc_stall_ack(spu_context* ctx, u32 value);

// The commands behind channel 21. A transfer answers 0 when done or dropped as malformed, -1 when it failed.
void spu_mfc_issue(spu_mfc_engine* engine, spu_context* ctx, u32 command);
int spu_mfc_transfer(spu_context* ctx, u32 lsa, u64 ea, u32 size, u32 command);
int spu_mfc_list(spu_context* ctx, u32 list, u32 count, u32 dest, u64 eah, u32 command, u32 tag);

// Makes the 64 KiB granules of the first and the last byte of [ea, ea + size)
// accessible (committing uncommitted ones read/write) and remembers them; false when
// the size is 0, the range passes 4 GiB, the guest space is missing or a commit fails.
bool spu_guest_page_commit(u32 ea, u32 size);
// PUTLLC commands that succeeded in the process.
u32 spu_sync_putllc_count();
// Set for good once an image-22 context issues a GET of more than 256 bytes.
bool spu_image22_work_seen();
// Tests: the switches re-read, the commit map and the PUTLLC count emptied.
void spu_mfc_reset_for_tests();
