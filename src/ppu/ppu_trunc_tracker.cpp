// PT, the truncation tracker: finds a word that a byte store cut down to the watched
// value and that is later read back as it. A byte store that makes its aligned word
// equal to the value arms the word with the host stack of that store; a store that
// writes a full value over it disarms it; a 32-bit read that returns the value while
// armed is reported with both stacks. Entries are claimed under a lock, so that
// concurrent stores never pass the table's end.
#include "host/host.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "guest_endian.h"
#include "ppu/ftab.h"
#include "ppu/ppu_diag.h"
#include "ppu/vm.h"

namespace {

struct trunc_entry {
  u32 word;
  bool armed;
  char text[DIAG_TRUNC_TEXT];
};

struct trunc_table {
  std::mutex lock;
  trunc_entry entries[DIAG_TRUNC_WORDS];
  u32 count = 0;
  std::atomic<u32> armed{0};  // armed entries: reads skip the lock while it is 0
  diag_budget hits;
};
trunc_table g_pt;

trunc_entry* find(u32 word) {
  for (u32 i = 0; i < g_pt.count; ++i) {
    if (g_pt.entries[i].word == word) return &g_pt.entries[i];
  }
  return nullptr;
}

void set_armed(trunc_entry* e, bool armed) {
  if (e->armed == armed) return;
  e->armed = armed;
  if (armed) {
    g_pt.armed.fetch_add(1, std::memory_order_relaxed);
  } else {
    g_pt.armed.fetch_sub(1, std::memory_order_relaxed);
  }
}

}  // namespace

void vm_trunc_track_store(u32 ea, u32 value, u32 width) {
  const ppu_diag_switches& d = ppu_diag();
  u32 word = ea & ~3u;
  if (width == 1) {
    u32 before = be_load32(vm_ptr(word));
    u32 shift = (3 - (ea & 3)) * 8;
    u32 after = (before & ~(0xFFu << shift)) | ((value & 0xFF) << shift);
    bool arms = after == d.pt_value && before != d.pt_value;
    bool disarms = (ea & 3) == 0 && (value & 0xFF) != 0;
    if (!arms && !disarms) return;
    char text[300];
    if (arms) ppu_host_backtrace_text(text);
    std::lock_guard<std::mutex> hold(g_pt.lock);
    trunc_entry* e = find(word);
    if (arms) {
      if (e == nullptr) {
        if (g_pt.count >= DIAG_TRUNC_WORDS) return;
        e = &g_pt.entries[g_pt.count++];
        e->word = word;
        e->armed = false;
      }
      std::memcpy(e->text, text, sizeof e->text);
      set_armed(e, true);
    } else if (e != nullptr) {
      set_armed(e, false);
    }
  } else if (width == 4 && value > 0xFFFFFF && g_pt.armed.load(std::memory_order_relaxed) != 0) {
    std::lock_guard<std::mutex> hold(g_pt.lock);
    if (trunc_entry* e = find(word)) set_armed(e, false);
  }
}

void vm_trunc_track_read(u32 ea, u32 value) {
  const ppu_diag_switches& d = ppu_diag();
  if (value != d.pt_value || (ea & 3) != 0 || g_pt.armed.load(std::memory_order_relaxed) == 0) return;
  char stored[DIAG_TRUNC_TEXT];
  {
    std::lock_guard<std::mutex> hold(g_pt.lock);
    trunc_entry* e = find(ea);
    if (e == nullptr || !e->armed) return;
    set_armed(e, false);
    std::memcpy(stored, e->text, sizeof stored);
  }
  if (!g_pt.hits.take(DIAG_TRUNC_HITS)) return;
  char now[300];
  ppu_host_backtrace_text(now);
  std::fprintf(stderr, "[PT-HIT] persistent trunc [0x%08X]=0x%08X\n  TRUNCATED-BY:%s\n  READ-BACK-BY:%s\n", ea, value,
               stored, now);
}

u32 vm_trunc_tracked() {
  std::lock_guard<std::mutex> hold(g_pt.lock);
  return g_pt.count;
}

void vm_trunc_reset() {
  std::lock_guard<std::mutex> hold(g_pt.lock);
  g_pt.count = 0;
  g_pt.armed.store(0);
  g_pt.hits.seen.store(0);
}
