// The EDGE engine's guest-memory operations and the return into the job's completion
// routines (see edge_dma.h).
#include "spurs/edge_dma.h"

#include <atomic>
#include <cstring>

#include "guest_endian.h"
#include "ppu/store_protocol.h"
#include "spu/spu_hooks.h"
#include "spu/spu_mfc.h"
#include "spu_entry.h"

namespace {

// The range lies below 4 GiB and its first and last granules are present.
bool range_ready(u32 ea, u32 size) {
  return vm_base != nullptr && u64{ea} + size <= VM_GUEST_SPACE && spu_guest_page_commit(ea, size);
}

// Some line of [first, end) is watched. Without a published bitmap no line is, which
// one load tells; with one, a bitmap byte covers 8 lines (the common case: a write to
// memory nobody watches reads one byte per KiB).
bool any_line_watched(u32 first, u64 end) {
  const u8* map = std::atomic_ref<u8*>(spu_line_bitmap).load(std::memory_order_acquire);
  if (map == nullptr) return false;
  const u64 last = (end >> 7) - 1;
  for (u64 l = first >> 7; l <= last;) {
    const u8 byte = std::atomic_ref<const u8>(map[l >> 3]).load(std::memory_order_relaxed);
    if ((l & 7) == 0 && l + 7 <= last) {
      if (byte != 0) return true;
      l += 8;
    } else {
      if ((byte >> (l & 7) & 1) != 0) return true;
      l++;
    }
  }
  return false;
}

// Runs one completion routine at `routine` with r0 and the drain return at `ret`.
void call_routine(spu_context* spu, u32 routine, u32 ret) {
  spu->irq_enabled = 0;
  spu->gpr[0] = spu_reg{{ret, 0, 0, 0}};
  const u32 old_return = spu->drain_return_pc;
  const i32 image = spu->resv.image_id;
  spu->drain_return_pc = ret;
  spu->pc = routine;
  spu->host_depth++;
  spu_dispatch(spu);
  spu_call_drain(spu, ret);
  spu->host_depth--;
  spu->drain_return_pc = old_return;
  spu_restore_image(spu, image);
}

}  // namespace

bool edge_guest_write(spu_context* spu, u32 ea, const void* src, u32 size) {
  if (size == 0) return true;
  if (!range_ready(ea, size)) return false;
  const u32 first = ea & ~0x7Fu;
  const u64 end = ((u64{ea} + size - 1) & ~u64{0x7F}) + 128;
  spu_resv_state* issuer = spu != nullptr ? &spu->resv : nullptr;
  if (any_line_watched(first, end)) {
    spu_lockline_lock();
    std::memcpy(vm_base + ea, src, size);
    for (u64 line = first; line < end; line += 128) {
      if (spu_line_is_watched(static_cast<u32>(line))) spu_dma_put_notify(static_cast<u32>(line), issuer);
    }
    spu_lockline_unlock();
  } else {
    std::memcpy(vm_base + ea, src, size);
    // Lines that became watched while the bytes were copied.
    if (any_line_watched(first, end)) {
      for (u64 line = first; line < end; line += 128) {
        if (!spu_line_is_watched(static_cast<u32>(line))) continue;
        spu_lockline_lock();
        spu_dma_put_notify(static_cast<u32>(line), issuer);
        spu_lockline_unlock();
      }
    }
  }
  if (spu_dma_put_hook != nullptr) spu_dma_put_hook(ea, size);
  return true;
}

bool edge_guest_get(edge_dma_context*, u32 ea, void* dst, u32 size) {
  if (size == 0) return true;
  if (!range_ready(ea, size)) return false;
  std::memcpy(dst, vm_base + ea, size);
  return true;
}

bool edge_guest_get_list(edge_dma_context* ctx, const u32* elements, u32 count, void* dst) {
  u8* out = static_cast<u8*>(dst);
  for (u32 i = 0; i < count; i++) {
    const u32 size = elements[2 * i], ea = elements[2 * i + 1];
    if (!edge_guest_get(ctx, ea, out, size)) return false;
    out += size;
  }
  return true;
}

bool edge_guest_put(edge_dma_context* ctx, u32 ea, const void* src, u32 size) {
  ctx->wrote_guest = 1;
  return edge_guest_write(ctx->spu, ea, src, size);
}

namespace {

bool write_ring_record(edge_dma_context* ctx) {
  ctx->ring_pending = 0;
  u8 words[16];
  for (u32 k = 0; k < 4; k++) be_store32(words + 4 * k, ctx->ring_record[k]);
  return edge_guest_write(ctx->spu, ctx->ring_record_ea, words, sizeof words);
}

}  // namespace

bool edge_guest_put_flush(edge_dma_context* ctx, u32 ea, const void* src, u32 size, u8 flush) {
  ctx->wrote_guest = 1;
  if (flush != 0 && ctx->ring_pending != 0 && !write_ring_record(ctx)) return false;
  return edge_guest_write(ctx->spu, ea, src, size);
}

void edge_signal(edge_dma_context* ctx) { ctx->signal = 1; }

void edge_ring_record_flush(edge_dma_context* ctx) {
  if (ctx->ring_pending != 0) write_ring_record(ctx);
}

edge_dma_ops edge_dma_ops_for(edge_dma_context* ctx) {
  return {ctx, edge_guest_get, edge_guest_get_list, edge_guest_put, edge_output_alloc, edge_guest_put_flush,
          edge_signal};
}

void edge_commit_return(spu_context* spu, u32 c) {
  if (c > 0x3FFB0) return;
  u8* ls = spu->ls_ptr;
  // 1. What the routines may change and the job needs back.
  const spu_reg r0 = spu->gpr[0], r1 = spu->gpr[1];
  const u32 irq = spu->irq_enabled;
  // 2. A 32-byte frame below the job's stack pointer, holding r1.
  const u32 sp = r1.w[0];
  for (u32 k = 0; k < 4; k++) be_store32(ls + ((sp - 32 + 4 * k) & 0x3FFFF), r1.w[k]);
  spu->gpr[1].w[0] = (sp - 32) & 0x3FFFF;
  // 3-6. Routine 1, the completion words, routine 2.
  const u32 routine1 = be_load32(ls + c + 0x48) & 0x3FFFF, routine2 = be_load32(ls + c + 0x44) & 0x3FFFF;
  spu->gpr[3] = spu_reg{{0, 0, 0, 0}};
  spu->gpr[4] = spu_reg{{1, 1, 1, 1}};
  spu->gpr[5] = spu_reg{{0, 0, 0, 0}};
  call_routine(spu, routine1, 0x129A8);
  for (u32 at = 0x14850; at <= 0x1485C; at += 4) be_store32(ls + at, 1);
  call_routine(spu, routine2, 0x129D8);
  // 7.
  spu->gpr[0] = r0;
  spu->gpr[1] = r1;
  spu->irq_enabled = irq;
}
