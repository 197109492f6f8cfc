// cellSheap: heaps over guest buffers that the game provides, kept on the host. A heap
// hands out blocks by advancing an offset through its buffer and lists the blocks it
// handed out; freeing only removes a block from the list, space is never reused.
// Offsets and sizes are aligned in 64 bits, so a huge request cannot wrap into a block
// outside the heap. One lock serialises the table.
#include <cstdio>
#include <mutex>

#include "spurs/cellSync.h"
#include "spurs/sync_common.h"

namespace {

struct sheap_block {
  u32 ea;
  u32 size;
};

struct sheap_heap {
  u32 in_use;
  u32 base;
  u32 size;
  u32 alignment;
  u32 used;
  sheap_block blocks[SHEAP_BLOCKS];
  u32 block_count;
};

sheap_heap g_heaps[SHEAP_HEAPS];
std::mutex g_lock;

u64 up(u64 x, u32 alignment) { return (x + alignment - 1) & ~u64{alignment - 1}; }

sheap_heap* heap_of(u32 id) { return id < SHEAP_HEAPS && g_heaps[id].in_use != 0 ? &g_heaps[id] : nullptr; }

}  // namespace

i32 cellSheapInitialize(u32 params, u32 id_out) {
  std::printf("[cellSheap] Initialize()\n");
  if (params == 0 || id_out == 0 || !sync_range_ok(params, 12) || !sync_range_ok(id_out, 4)) {
    return static_cast<i32>(SHEAP_ERR_INVAL);
  }
  const u8* p = vm_base + params;
  const u32 base = be_load32(p), size = be_load32(p + 4);
  u32 alignment = be_load32(p + 8);
  if (size == 0 || base == 0 || !sync_range_ok(base, size)) return static_cast<i32>(SHEAP_ERR_INVAL);
  if (alignment == 0) alignment = 16;
  if ((alignment & (alignment - 1)) != 0) return static_cast<i32>(SHEAP_ERR_ALIGN);
  std::lock_guard<std::mutex> guard(g_lock);
  for (u32 id = 0; id < SHEAP_HEAPS; id++) {
    sheap_heap& h = g_heaps[id];
    if (h.in_use != 0) continue;
    h = sheap_heap{};
    h.in_use = 1;
    h.base = base;
    h.size = size;
    h.alignment = alignment;
    vm_store32_hle(id_out, id);
    return 0;
  }
  return static_cast<i32>(SHEAP_ERR_NO_HEAP);
}

i32 cellSheapFinalize(u32 id) {
  std::printf("[cellSheap] Finalize(%u)\n", id);
  std::lock_guard<std::mutex> guard(g_lock);
  sheap_heap* h = heap_of(id);
  if (h == nullptr) return static_cast<i32>(SHEAP_ERR_INVAL);
  h->in_use = 0;
  return 0;
}

u32 cellSheapAllocate(u32 id, u32 size) {
  std::lock_guard<std::mutex> guard(g_lock);
  sheap_heap* h = heap_of(id);
  if (h == nullptr || h->block_count >= SHEAP_BLOCKS) return 0;
  const u64 off = up(h->used, h->alignment), len = up(size, h->alignment);
  if (off + len > h->size) return 0;
  const u32 ea = h->base + static_cast<u32>(off);
  h->blocks[h->block_count++] = {ea, static_cast<u32>(len)};
  h->used = static_cast<u32>(off + len);
  return ea;
}

i32 cellSheapFree(u32 id, u32 block) {
  std::lock_guard<std::mutex> guard(g_lock);
  sheap_heap* h = heap_of(id);
  if (h == nullptr || block == 0 || h->block_count == 0) return static_cast<i32>(SHEAP_ERR_INVAL);
  for (u32 i = 0; i < h->block_count; i++) {
    if (h->blocks[i].ea != block) continue;
    for (u32 j = i + 1; j < h->block_count; j++) h->blocks[j - 1] = h->blocks[j];
    h->block_count--;
    return 0;
  }
  return static_cast<i32>(SHEAP_ERR_INVAL);
}

i32 cellSheapQueryFree(u32 id, u32 out) {
  std::lock_guard<std::mutex> guard(g_lock);
  const sheap_heap* h = heap_of(id);
  if (h == nullptr || out == 0 || !sync_range_ok(out, 4)) return static_cast<i32>(SHEAP_ERR_INVAL);
  const u64 used = up(h->used, h->alignment);
  vm_store32_hle(out, used > h->size ? 0 : h->size - static_cast<u32>(used));
  return 0;
}

void sheap_reset_for_tests() {
  std::lock_guard<std::mutex> guard(g_lock);
  for (sheap_heap& h : g_heaps) h = sheap_heap{};
}
