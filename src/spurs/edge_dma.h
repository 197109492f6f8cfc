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
// Output space for `request` (see edge_dma_ops::alloc), rounded up to whole 128-byte
// lines. Ring mode waits while the RSX's read position (the label) lies in the space
// wanted, and gives up when the SPU is asked to stop or a quit has been requested; on
// success the ring record with the new current position is pending. Shared mode bumps
// the header's current position under the lock-line lock, or adds the size to its
// refused-bytes word. A failure answers {0, current} ({0, 0} in shared mode before the
// header is read).
bool edge_output_alloc(edge_dma_context* ctx, const u32* request, u32* answer);
// Whether a quit of the process has been requested; the ring wait gives up then. Tests
// point it elsewhere.
extern bool (*edge_quit_query)();

// Writes the staging area into newly allocated output space: status 0 with its guest
// address in *ea (0 when nothing was staged), 3 when no space was given (the command
// hole then gets a zero word), 4 when a put failed.
u32 edge_staging_flush(edge_op_context* op, edge_scratch* scratch, const edge_dma_ops* ops, u32* ea);
// After a flush to ea: the staged triangle list and output slots not yet placed get
// their guest addresses.
void edge_staging_fixup(edge_op_context* op, u32 ea);
// Opcode 0: flushes what is staged, writes the semaphore hole (ring mode) and fills the
// command hole with the vertex array offsets, the index array and the draws; status 0,
// 3 or 4.
u32 edge_commit(edge_op_context* op, edge_scratch* scratch, const edge_dma_ops* ops);

// Calls the job's two completion routines (LS c + 0x48, then c + 0x44) through the SPU
// dispatcher, as the job's own return path does; nothing for c above 0x3FFB0.
void edge_commit_return(spu_context* spu, u32 c);
