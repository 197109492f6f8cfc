// PPU_HOTMAP: which guest addresses the slow reads hit most. Each map counts per slot
// and remembers the last address seen there; every period the two busiest slots are
// printed and the counts start again. Plain relaxed loads and stores: under
// concurrent readers a count may be off by a few.
#include "host/host.h"

#include <atomic>
#include <cstdio>

#include "ppu/ppu_diag.h"

namespace {

struct hot_slot {
  u32 addr;
  u32 count;
};

template <u32 Slots>
struct hot_map {
  hot_slot slots[Slots];
  std::atomic<u64> samples{0};

  void sample(u32 ea) {
    hot_slot& s = slots[(ea >> 2) & (Slots - 1)];
    std::atomic_ref<u32>(s.addr).store(ea, std::memory_order_relaxed);
    std::atomic_ref<u32> count(s.count);
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  // The two busiest slots; their counts then restart.
  void take_top(hot_slot* first, hot_slot* second) {
    *first = {0, 0};
    *second = {0, 0};
    for (hot_slot& s : slots) {
      hot_slot v{std::atomic_ref<u32>(s.addr).load(std::memory_order_relaxed),
                 std::atomic_ref<u32>(s.count).load(std::memory_order_relaxed)};
      if (v.count > first->count) {
        *second = *first;
        *first = v;
      } else if (v.count > second->count) {
        *second = v;
      }
      std::atomic_ref<u32>(s.count).store(0, std::memory_order_relaxed);
    }
  }
  void reset() {
    for (hot_slot& s : slots) {
      std::atomic_ref<u32>(s.addr).store(0, std::memory_order_relaxed);
      std::atomic_ref<u32>(s.count).store(0, std::memory_order_relaxed);
    }
    samples.store(0);
  }
};

hot_map<DIAG_HOTMAP_SLOTS> g_map;
hot_map<DIAG_HOTMAP32_SLOTS> g_map32;

}  // namespace

void vm_hotmap_sample(u32 ea, u32 width) {
  hot_slot first, second;
  if (width == 4) {
    g_map32.sample(ea);
    if ((g_map32.samples.fetch_add(1, std::memory_order_relaxed) + 1) % DIAG_HOTMAP32_PERIOD != 0) return;
    g_map32.take_top(&first, &second);
    std::fprintf(stderr, "[HOTMAP] hottest read32: 0x%08X (%ux)  2nd: 0x%08X (%ux)\n", first.addr, first.count,
                 second.addr, second.count);
    return;
  }
  g_map.sample(ea);
  if ((g_map.samples.fetch_add(1, std::memory_order_relaxed) + 1) % DIAG_HOTMAP_PERIOD != 0) return;
  g_map.take_top(&first, &second);
  std::fprintf(stderr, "[HOTMAP] hottest read: 0x%08X (%ux) | 2nd 0x%08X (%ux) [w=%d]\n", first.addr, first.count,
               second.addr, second.count, static_cast<int>(width));
}

void vm_hotmap_reset() {
  g_map.reset();
  g_map32.reset();
}
