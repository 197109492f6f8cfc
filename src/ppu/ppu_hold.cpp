// The memory diagnostics that need a loaded image: the guard page of PPU_GUARD_EA and
// the hold threads of PPU_POKE8, PPU_POKE and PPU_KEEP_EA, which keep chosen guest
// memory at chosen values for as long as the process runs.
#include "host/host.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "guest_endian.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_diag.h"
#include "ppu/vm.h"

namespace {

// Reads the hold switches once guest memory exists, arms the guard page if asked, and starts up to
// one thread for each hold switch to keep rewriting its memory. Each thread receives a
// heap-allocated argument, owns it and deletes it on the way out. The threads poll g_stop, so
// ppu_hold_stop ends them by setting it and joining the handles that start collected.
struct hold_pair {
  u32 addr;
  u32 value;
};

struct hold_list {
  hold_pair pairs[DIAG_HOLD_PAIRS];
  u32 count = 0;
  u32 after_ms = 0;
};

struct keep_range {
  u32 addr = 0;
  u64 len = 0;
  std::vector<u8> snapshot;
};

std::atomic<int> g_stop{0};
// No lock guards this list, so starting and stopping must not overlap.
std::vector<host_thread_handle*> g_threads;

bool is_separator(char c) { return c == ',' || c == ' ' || c == '\t'; }

// Pairs "address:value" in hexadecimal, separated by commas or blanks; at most
// DIAG_HOLD_PAIRS are kept, a pair without its colon is skipped.
hold_list parse_pairs(const char* text) {
  hold_list list;
  const char* p = text;
  while (p != nullptr && *p != '\0') {
    while (is_separator(*p)) ++p;
    if (*p == '\0') break;
    const char* rest = nullptr;
    u64 addr = env_parse_u64(p, 16, &rest);
    // "10000:1,30000,20000:2" keeps 0x10000 = 1 and 0x20000 = 2, because the middle item has no
    // colon. Pairs past the capacity are still parsed but dropped.
    if (rest != nullptr && *rest == ':') {
      u64 value = env_parse_u64(rest + 1, 16, &rest);
      if (list.count < DIAG_HOLD_PAIRS) list.pairs[list.count++] = {static_cast<u32>(addr), static_cast<u32>(value)};
    }
    while (rest != nullptr && *rest != '\0' && !is_separator(*rest)) ++rest;
    p = rest;
  }
  return list;
}

bool wait_before_holding(u32 ms) {
  // Sleeps in short steps so that a stop is noticed within about one period. The wait rounds up: 5
  // ms with a 2 ms period sleeps three times, 6 ms in all.
  for (u32 waited = 0; waited < ms; waited += DIAG_HOLD_PERIOD_MS) {
    if (g_stop.load(std::memory_order_relaxed) != 0) return false;
    host_sleep_ms(DIAG_HOLD_PERIOD_MS);
  }
  return true;
}

// Plain byte stores, past the store protocol.
void ppu_poke_thread(void* arg) {
  auto* list = static_cast<hold_list*>(arg);
  if (wait_before_holding(list->after_ms)) {
    while (g_stop.load(std::memory_order_relaxed) == 0) {
      for (u32 i = 0; i < list->count; ++i) {
        // An atomic store, because guest threads may access the same byte at the same time.
        std::atomic_ref<u8>(*vm_ptr(list->pairs[i].addr)).store(static_cast<u8>(list->pairs[i].value),
                                                                std::memory_order_relaxed);
      }
      host_sleep_ms(DIAG_HOLD_PERIOD_MS);
    }
  }
  delete list;
}

// Word stores through the slow path, so they follow the store protocol.
void ppu_poke32_thread(void* arg) {
  auto* list = static_cast<hold_list*>(arg);
  if (wait_before_holding(list->after_ms)) {
    while (g_stop.load(std::memory_order_relaxed) == 0) {
      for (u32 i = 0; i < list->count; ++i) vm_write32(list->pairs[i].addr, list->pairs[i].value);
      host_sleep_ms(DIAG_HOLD_PERIOD_MS);
    }
  }
  delete list;
}

void ppu_keep_thread(void* arg) {
  auto* keep = static_cast<keep_range*>(arg);
  u32 restored = 0;
  u8* p = vm_ptr(keep->addr);
  auto len = static_cast<std::size_t>(keep->len);
  while (g_stop.load(std::memory_order_relaxed) == 0) {
    // Comparing first avoids writing unchanged memory and makes a report mean a real change.
    // Restoring goes on after the reports run out.
    if (std::memcmp(p, keep->snapshot.data(), len) != 0) {
      std::memcpy(p, keep->snapshot.data(), len);
      if (restored < DIAG_KEEP_REPORTS) {
        ++restored;
        std::fprintf(stderr, "[keep] restored 0x%08X\n", keep->addr);
      }
    }
    host_sleep_ms(DIAG_HOLD_PERIOD_MS);
  }
  delete keep;
}

void start(host_thread_fn fn, void* arg, const char* name) {
  host_thread_handle* t = host_thread_start(fn, arg, 0, name);
  if (t == nullptr) {
    std::fprintf(stderr, "[ppu] %s: the hold thread did not start\n", name);
    return;
  }
  g_threads.push_back(t);
}

}  // namespace

void ppu_image_diagnostics_start() {
  if (vm_base == nullptr) return;
  u32 guard = static_cast<u32>(env_u64("PPU_GUARD_EA", 0, 16));
  if (guard != 0) ppu_guard_arm(guard);
  // Cleared so that threads can be started again after ppu_hold_stop.
  g_stop.store(0);
  u32 after_ms = env_present("PPU_POKE_AFTER_MS") ? env_u32("PPU_POKE_AFTER_MS", 0, 0) : 0;
  if (const char* text = env_text("PPU_POKE8")) {
    auto* list = new hold_list(parse_pairs(text));
    // The list must be complete before start is called, because the thread then owns it and may
    // delete it.
    list->after_ms = after_ms;
    for (u32 i = 0; i < list->count; ++i) {
      // Masked so that the printed value is the byte that gets stored: 0x1FF holds 0xFF.
      list->pairs[i].value &= 0xFF;
      std::fprintf(stderr, "[poke8] holding 0x%08X = 0x%02X\n", list->pairs[i].addr, list->pairs[i].value);
    }
    if (list->count != 0) {
      start(ppu_poke_thread, list, "poke8");
    } else {
      delete list;
    }
  }
  if (const char* text = env_text("PPU_POKE")) {
    auto* list = new hold_list(parse_pairs(text));
    list->after_ms = after_ms;
    for (u32 i = 0; i < list->count; ++i) {
      std::fprintf(stderr, "[poke] holding 0x%08X = 0x%X\n", list->pairs[i].addr, list->pairs[i].value);
    }
    if (list->count != 0) {
      start(ppu_poke32_thread, list, "poke");
    } else {
      delete list;
    }
  }
  if (const char* text = env_text("PPU_KEEP_EA")) {
    const char* rest = nullptr;
    auto* keep = new keep_range;
    keep->addr = static_cast<u32>(env_parse_u64(text, 16, &rest));
    keep->len = (rest != nullptr && *rest == ':') ? env_parse_u64(rest + 1, 0, nullptr) : DIAG_KEEP_DEFAULT_LEN;
    // A range past the top of the guest space is cut there: the keeper must not touch
    // the host memory beyond the reservation.
    u64 room = VM_GUEST_SPACE - keep->addr;
    bool cut = keep->len > room;
    if (cut) keep->len = room;
    if (keep->len == 0) {
      delete keep;
    } else {
      keep->snapshot.resize(static_cast<std::size_t>(keep->len));
      // The copy is made here, before the thread starts, so it holds the values present at this
      // call; PPU_POKE_AFTER_MS does not delay it.
      std::memcpy(keep->snapshot.data(), vm_ptr(keep->addr), keep->snapshot.size());
      // The printed end is inclusive: 0x10000 with a length of 0x100 shows 0x100FF.
      std::fprintf(stderr, "[keep] snapshotting 0x%08X..0x%08X and restoring it%s\n", keep->addr,
                   static_cast<u32>(keep->addr + keep->len - 1), cut ? " (cut at the top of the guest space)" : "");
      start(ppu_keep_thread, keep, "keep");
    }
  }
  std::fflush(stderr);
}

void ppu_hold_stop() {
  g_stop.store(1);
  // The stop flag must be set before joining, or the joins would wait forever. Clearing the list
  // afterwards keeps a second call from joining the same handles again.
  for (host_thread_handle* t : g_threads) host_thread_join(t);
  g_threads.clear();
}
