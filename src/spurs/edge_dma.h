// The EDGE engine's guest-memory side: the operations table a run reads and writes
// through, the guest write with the store protocol's line rules, the pending ring
// record, and the return into the job's completion routines.
#pragma once
#include "spurs/edge_engine.h"

// The table of one run, bound to its DMA context.
edge_dma_ops edge_dma_ops_for(edge_dma_context* ctx);

bool edge_guest_get(edge_dma_context* ctx, u32 ea, void* dst, u32 size);
bool edge_guest_get_list(edge_dma_context* ctx, const u32* elements, u32 count, void* dst);
bool edge_guest_put(edge_dma_context* ctx, u32 ea, const void* src, u32 size);
bool edge_guest_put_flush(edge_dma_context* ctx, u32 ea, const void* src, u32 size, u8 flush);
void edge_signal(edge_dma_context* ctx);
// Writes a pending ring record (its result is not checked).
void edge_ring_record_flush(edge_dma_context* ctx);
// Copies `size` bytes into guest memory at ea as an SPU DMA put of `spu` would land:
// a range holding a watched line is copied under the lock-line lock with each watched
// line notified, otherwise copied plainly and the lines watched by then notified; then
// the SPU DMA-write hook when installed. False past 4 GiB or when the granules of the
// first and the last byte cannot be made present.
bool edge_guest_write(spu_context* spu, u32 ea, const void* src, u32 size);
// Calls the job's two completion routines (LS c + 0x48, then c + 0x44) through the SPU
// dispatcher, as the job's own return path does; nothing for c above 0x3FFB0.
void edge_commit_return(spu_context* spu, u32 c);
