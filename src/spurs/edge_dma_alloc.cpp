// Output space for an EDGE job: from the ring the RSX consumes (waiting for its read
// position to leave the space wanted) or from a buffer that several SPU threads share
// (a locked bump of its header). See edge_output_alloc in edge_dma.h.
#include <atomic>

#include "guest_endian.h"
#include "host/host.h"
#include "ppu/store_protocol.h"
#include "spu/spu_mfc.h"
#include "spu_context.h"
#include "spu_entry.h"
#include "spurs/edge_dma.h"
#include "spurs/spurs.h"
#include "spurs/spurs_kernel.h"
#include "sysutil/sysutil_quit.h"

bool (*edge_quit_query)() = quit_was_requested;

namespace {

// The RSX's read position, read afresh each round (the fence keeps the compiler from
// reusing an earlier read; the label need not be aligned, so no atomic load).
u32 label_read(u32 ea) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  return be_load32(vm_base + ea);
}

// Ring mode: request words 4..7 are ring start, ring end, current position, label.
bool ring_alloc(edge_dma_context* ctx, const u32* request, u32 size, u32* answer) {
  const u32 start = request[4], end = request[5], current = request[6], label = request[7];
  answer[0] = 0;
  answer[1] = current;
  // 1. A ring that cannot hold the request, or a label that cannot be read.
  if (start == 0 || end <= start || size > end - start || label > 0xFFFFFFFCu || vm_base == nullptr ||
      !spu_guest_page_commit(label, 4)) {
    return false;
  }
  // 2. The space wanted: after the current position, or from the ring start on a wrap.
  const bool wrap = u64{current} + size > end;
  // 3. Wait while the RSX's read position lies in it.
  for (u32 round = 1;; round++) {
    const u64 r = label_read(label);
    const bool busy = (r > current && u64{current} + size >= r) || (wrap && u64{start} + size >= r);
    if (!busy) break;
    if (ctx->spu != nullptr && std::atomic_ref<u32>(ctx->spu->stop_request).load(std::memory_order_relaxed) != 0) {
      return false;
    }
    if (edge_quit_query != nullptr && edge_quit_query()) return false;
    if (round <= EDGE_RING_PAUSE_ROUNDS) cpu_pause();
    else if (round <= EDGE_RING_YIELD_ROUNDS) host_thread_yield();
    else host_sleep_precise_us(EDGE_RING_SLEEP_US);
  }
  // 4. The answer, and the record with the new current position, written later.
  const u32 begin = wrap ? start : current;
  answer[0] = begin;
  answer[1] = begin + size;
  ctx->ring_pending = 1;
  ctx->ring_record_ea = request[0] + 16 * request[1];
  ctx->ring_record[0] = start;
  ctx->ring_record[1] = end;
  ctx->ring_record[2] = begin + size;
  ctx->ring_record[3] = label;
  return true;
}

// Shared mode: the header line at the output base holds the current position (+0x00),
// the end (+0x10) and the bytes refused (+0x20).
bool shared_alloc(edge_dma_context* ctx, const u32* request, u32 size, u32* answer) {
  const u32 header = request[0] & ~0x7Fu;
  answer[0] = answer[1] = 0;
  if (vm_base == nullptr || !spu_guest_page_commit(header, EDGE_OUTPUT_ALIGN)) return false;
  ctx->wrote_guest = 1;
  u8* h = vm_base + header;
  bool ok = false;
  spu_lockline_lock();
  const u32 cur = be_load32(h), end = be_load32(h + 0x10);
  if (end >= cur && end - cur >= size) {
    be_store32(h, cur + size);
    answer[0] = cur;
    answer[1] = cur + size;
    ok = true;
  } else {
    be_store32(h + 0x20, be_load32(h + 0x20) + size);
    answer[1] = cur;
  }
  spu_resv_store_notify(header);
  spu_lockline_unlock();
  spurs_wake_taskset_waiters(header);
  spurs_line_written(header);
  return ok;
}

}  // namespace

bool edge_output_alloc(edge_dma_context* ctx, const u32* request, u32* answer) {
  const u64 rounded = (u64{request[2]} + EDGE_OUTPUT_ALIGN - 1) & ~u64{EDGE_OUTPUT_ALIGN - 1};
  if (rounded > 0xFFFFFFFFu) {  // no 32-bit space holds it
    answer[0] = 0;
    answer[1] = request[3] != 0 ? request[6] : 0;
    return false;
  }
  const u32 size = static_cast<u32>(rounded);
  return request[3] != 0 ? ring_alloc(ctx, request, size, answer) : shared_alloc(ctx, request, size, answer);
}
