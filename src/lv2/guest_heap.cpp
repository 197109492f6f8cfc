// The guest heap: power-of-two raw blocks carved from the window [HEAP_BASE, HEAP_END)
// by a cursor that only grows, recycled through one free list per size, each block
// with a 16-byte header right before the address the game gets; and the named heaps,
// which only remember which blocks they own so that destroying one frees them all.
//
// Header words (big-endian, through the store protocol): p-16 heap id, p-12 "YZHP"
// while allocated, p-8 the bin (the raw block is 2^bin bytes), p-4 the distance from
// the raw block's start to p.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "guest_endian.h"
#include "lv2/sys_prx.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_diag.h"
#include "ppu/store_protocol.h"
#include "ppu/vm.h"

namespace {

struct heap_handle {
  i32 in_use;
  u32 id;
};

struct heap_block_list {
  u32 id;
  std::vector<u32> blocks;
};

std::mutex g_heap_lock;
u32 sys_heap_cursor = HEAP_BASE;
u32 sys_heap_bins[32];
heap_handle sys_heap_handles[HEAP_HANDLES];
std::vector<heap_block_list> sys_heap_block_lists;
u32 g_next_heap_id = 1;
diag_budget g_alloc_reports, g_free_reports;

struct heap_switches {
  bool dbg;  // SYS_HEAP_DBG
};
env_switch_table<heap_switches> g_switches;
bool heap_dbg() {
  return g_switches.get([] { return heap_switches{env_present("SYS_HEAP_DBG")}; }).dbg;
}

u32 load32(u32 ea) { return be_load32(vm_ptr(ea)); }

// sys_heap_alloc_block with the heap lock held.
u32 alloc_locked(u32 size, u32 alignment) {
  if (alignment < 17) alignment = 16;
  if (size > HEAP_MAX_REQUEST || alignment > HEAP_MAX_REQUEST || vm_base == nullptr) return 0;
  // Alignments that are not powers of two round up as the arithmetic below gives.
  const u64 need = u64{size} + alignment + 16;
  u32 bin = 4;
  while ((1ull << bin) < need) bin++;
  const u32 raw_size = 1u << bin;
  u32 raw = sys_heap_bins[bin];
  if (raw != 0) {
    sys_heap_bins[bin] = load32(raw);
  } else {
    if (HEAP_END - sys_heap_cursor < raw_size) return 0;
    raw = sys_heap_cursor;
    sys_heap_cursor += raw_size;
  }
  const u32 p = static_cast<u32>((u64{raw} + 16 + alignment - 1) / alignment * alignment);
  vm_store32_hle(p - 16, 0);
  vm_store32_hle(p - 12, HEAP_MAGIC);
  vm_store32_hle(p - 8, bin);
  vm_store32_hle(p - 4, p - raw);
  if (heap_dbg() && g_alloc_reports.take(HEAP_DBG_REPORTS))
    std::fprintf(stderr, "[heap] alloc size=%u align=%u -> 0x%08X (raw 0x%08X, bin %u)%c", size, alignment, p, raw,
                 bin, '\n');
  return p;
}

heap_block_list* find_list(u32 id) {
  for (heap_block_list& l : sys_heap_block_lists)
    if (l.id == id) return &l;
  return nullptr;
}

// True for a live heap block (the checks of the free).
bool live_block(u32 p, u32* bin, u32* distance) {
  if (p < HEAP_BASE + 16 || p >= HEAP_END || vm_base == nullptr) return false;
  if (load32(p - 12) != HEAP_MAGIC) return false;
  *bin = load32(p - 8);
  *distance = load32(p - 4);
  return *bin <= 31 && (1ull << *bin) >= *distance;
}

void free_locked(u32 p) {
  u32 bin = 0, distance = 0;
  if (!live_block(p, &bin, &distance)) return;
  const u32 owner = load32(p - 16);
  if (owner != 0) {
    if (heap_block_list* l = find_list(owner)) {
      for (std::size_t i = 0; i < l->blocks.size(); i++)
        if (l->blocks[i] == p) {
          l->blocks[i] = l->blocks.back();
          l->blocks.pop_back();
          break;
        }
    }
  }
  if (heap_dbg() && g_free_reports.take(HEAP_DBG_REPORTS))
    std::fprintf(stderr, "[heap] free  0x%08X (bin %u)%c", p, bin, '\n');
  vm_store32_hle(p - 12, 0);
  const u32 raw = p - distance;
  vm_store32_hle(raw, sys_heap_bins[bin]);
  sys_heap_bins[bin] = raw;
}

// Takes the named heap's block list out of the array and frees its blocks, the lock
// released and re-taken around each. Called with the lock held (as `g`).
void free_list_blocks(std::unique_lock<std::mutex>& g, u32 id) {
  heap_block_list* l = find_list(id);
  if (l == nullptr) return;
  std::vector<u32> blocks = std::move(l->blocks);
  *l = std::move(sys_heap_block_lists.back());
  sys_heap_block_lists.pop_back();
  for (u32 p : blocks) {
    g.unlock();
    g.lock();
    free_locked(p);
  }
}

// A named-heap allocation: tagged and listed when the heap has a block list.
u32 heap_alloc(u32 id, u32 size, u32 alignment) {
  std::lock_guard<std::mutex> g(g_heap_lock);
  const u32 p = alloc_locked(size, alignment);
  if (p == 0) return 0;
  if (heap_block_list* l = find_list(id)) {
    try {
      l->blocks.push_back(p);
    } catch (const std::bad_alloc&) {
      free_locked(p);
      return 0;
    }
    vm_store32_hle(p - 16, id);
  }
  return p;
}

// A new heap id with a block list; 0 when the array cannot grow.
u32 new_heap_locked() {
  try {
    if (sys_heap_block_lists.capacity() == 0) sys_heap_block_lists.reserve(8);
    sys_heap_block_lists.push_back(heap_block_list{g_next_heap_id, {}});
    sys_heap_block_lists.back().blocks.reserve(16);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return g_next_heap_id++;
}

i64 destroy_heap(u32 id) {
  std::fprintf(stdout, "[sysPrxForUser] sys_heap_destroy_heap(id=%u)\n", id);
  std::unique_lock<std::mutex> g(g_heap_lock);
  heap_handle* h = nullptr;
  for (heap_handle& k : sys_heap_handles)
    if (k.in_use && k.id == id) h = &k;
  if (h == nullptr) return lv2_code(CELL_ESRCH);
  *h = heap_handle{};
  free_list_blocks(g, id);
  return 0;
}

}  // namespace

void sys_heap_reset_for_tests() {
  std::lock_guard<std::mutex> g(g_heap_lock);
  sys_heap_cursor = HEAP_BASE;
  std::memset(sys_heap_bins, 0, sizeof sys_heap_bins);
  std::memset(sys_heap_handles, 0, sizeof sys_heap_handles);
  sys_heap_block_lists.clear();
  g_next_heap_id = 1;
}

void sys_heap_lock() { g_heap_lock.lock(); }
void sys_heap_unlock() { g_heap_lock.unlock(); }

u32 sys_heap_alloc_block(u32 size, u32 alignment) {
  std::lock_guard<std::mutex> g(g_heap_lock);
  return alloc_locked(size, alignment);
}

void sys_heap_free_block(u32 p) {
  std::lock_guard<std::mutex> g(g_heap_lock);
  free_locked(p);
}

u64 sys_heap_create_heap(SYS_PRX_ARGS) {
  std::fprintf(stdout, "[sysPrxForUser] sys_heap_create_heap(size=%u)\n", lo32(a5));
  const u32 out = lo32(a3);
  if (out == 0) return lv2_code(CELL_EFAULT);
  u32 id = 0;
  {
    std::lock_guard<std::mutex> g(g_heap_lock);
    heap_handle* h = nullptr;
    for (heap_handle& k : sys_heap_handles)
      if (!k.in_use) {
        h = &k;
        break;
      }
    if (h == nullptr) return lv2_code(CELL_ENOMEM);
    id = new_heap_locked();
    if (id == 0) return lv2_code(CELL_ENOMEM);
    *h = heap_handle{1, id};
  }
  vm_store32_hle(out, id);
  return 0;
}

u64 sys_heap_destroy_heap(SYS_PRX_ARGS) { return static_cast<u64>(destroy_heap(lo32(a3))); }

u64 sys_heap_malloc(SYS_PRX_ARGS) { return heap_alloc(lo32(a3), lo32(a4), 16); }
u64 sys_heap_memalign(SYS_PRX_ARGS) { return heap_alloc(lo32(a3), lo32(a5), lo32(a4)); }
u64 sys_heap_free(SYS_PRX_ARGS) {
  sys_heap_free_block(lo32(a4));
  return 0;
}

u64 _sys_heap_create_heap(SYS_PRX_ARGS) {
  std::lock_guard<std::mutex> g(g_heap_lock);
  return new_heap_locked();
}

u64 _sys_heap_delete_heap(SYS_PRX_ARGS) {
  const u32 id = lo32(a3);
  {
    std::unique_lock<std::mutex> g(g_heap_lock);
    if (find_list(id) == nullptr) {
      g.unlock();
      return static_cast<u64>(destroy_heap(id));
    }
    free_list_blocks(g, id);
  }
  destroy_heap(id);
  return 0;
}

u64 _sys_malloc(SYS_PRX_ARGS) { return sys_heap_alloc_block(lo32(a3), 16); }
u64 _sys_memalign(SYS_PRX_ARGS) { return sys_heap_alloc_block(lo32(a4), lo32(a3)); }
u64 _sys_free(SYS_PRX_ARGS) {
  sys_heap_free_block(lo32(a3));
  return 0;
}

u64 _sys_realloc(SYS_PRX_ARGS) {
  const u32 p = lo32(a3);
  const u32 size = lo32(a4);
  if (p == 0) return sys_heap_alloc_block(size, 16);
  if (size == 0) {
    sys_heap_free_block(p);
    return 0;
  }
  std::lock_guard<std::mutex> g(g_heap_lock);
  const u32 q = alloc_locked(size, 16);
  if (q == 0) return 0;
  // Exactly the smaller of the old block's usable bytes and the new size: nothing past
  // the old block is read and no tail byte is dropped.
  u32 bin = 0, distance = 0;
  u64 carry = size;
  if (live_block(p, &bin, &distance)) {
    const u64 usable = (1ull << bin) - distance;
    if (usable < carry) carry = usable;
  }
  const u64 room = 0x100000000ull - p;
  if (carry > room) carry = room;
  std::memmove(vm_ptr(q), vm_ptr(p), static_cast<std::size_t>(carry));
  free_locked(p);
  return q;
}
