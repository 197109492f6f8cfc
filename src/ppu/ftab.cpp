// The guest function table (open addressing over two parallel arrays), its reverse
// map from host code addresses to guest functions, and the QOPH_MEMFIX native copy.
#include "host/host.h"
#include "ppu/ftab.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "ppu/ppu_diag.h"
#include "guest_endian.h"
#include "ppu/env_switch.h"
#include "ppu/guest_tables.h"
#include "ppu/vm.h"

std::atomic<u32> g_ppu_ftab_generation{0};

namespace {

constexpr u32 k_memfix_guest = 0x0036FA74;
constexpr u32 k_memfix_probe = 0x400240A8;  // the word whose source the copy report names

u32 g_keys[PPU_FTAB_SLOTS];
ppu_host_fn g_values[PPU_FTAB_SLOTS];
u32 g_count = 0;
diag_budget g_null_reports;
diag_budget g_full_reports;
u32 g_code_top = 0;

struct reverse_entry {
  u64 host;
  u32 guest;
};

// The reverse map is built by whichever thread asks first, and again when functions
// were inserted since (the generation moved), under the mutex; it is published through
// the atomic pointer so that no thread bisects a half-built array. A replaced array is
// kept until the table is reset, since a reader may still be bisecting it.
std::mutex g_reverse_mutex;
std::vector<reverse_entry> g_reverse;
std::vector<std::vector<reverse_entry>> g_reverse_replaced;
std::atomic<const reverse_entry*> g_reverse_data{nullptr};
std::atomic<u32> g_reverse_count{0};
std::atomic<u32> g_reverse_generation{0};  // the table's generation when the map was built

u32 slot_of(u32 guest) { return (guest * PPU_FTAB_HASH) & PPU_FTAB_MASK; }

bool reverse_current() {
  return g_reverse_data.load(std::memory_order_acquire) != nullptr &&
         g_reverse_generation.load(std::memory_order_relaxed) == g_ppu_ftab_generation.load(std::memory_order_relaxed);
}

void reverse_build() {
  std::lock_guard<std::mutex> lock(g_reverse_mutex);
  if (reverse_current()) return;
  const u32 generation = g_ppu_ftab_generation.load(std::memory_order_acquire);
  std::vector<reverse_entry> fresh;
  for (u32 s = 0; s < PPU_FTAB_SLOTS; ++s) {
    if (g_values[s] != nullptr) {
      fresh.push_back({static_cast<u64>(reinterpret_cast<std::uintptr_t>(g_values[s])), g_keys[s]});
    }
  }
  std::stable_sort(fresh.begin(), fresh.end(),
                   [](const reverse_entry& a, const reverse_entry& b) { return a.host < b.host; });
  // An empty table still publishes (a sentinel), so that the build runs once.
  if (fresh.empty()) fresh.push_back({~0ull, 0});
  if (!g_reverse.empty()) g_reverse_replaced.push_back(std::move(g_reverse));
  g_reverse = std::move(fresh);
  g_reverse_count.store(static_cast<u32>(g_reverse.size()), std::memory_order_relaxed);
  g_reverse_generation.store(generation, std::memory_order_relaxed);
  g_reverse_data.store(g_reverse.data(), std::memory_order_release);
}

// The last entry at or below a, or null.
const reverse_entry* reverse_find(u64 a) {
  if (!reverse_current()) reverse_build();
  const reverse_entry* data = g_reverse_data.load(std::memory_order_acquire);
  u32 n = g_reverse_count.load(std::memory_order_relaxed);
  const reverse_entry* it = std::upper_bound(data, data + n, a,
                                             [](u64 v, const reverse_entry& e) { return v < e.host; });
  if (it == data) return nullptr;
  return it - 1;
}

}  // namespace

void ppu_ftab_insert(u32 guest, ppu_host_fn fn) {
  if (fn == nullptr) {
    // A null value marks an empty slot: it would count a slot that stays empty, or
    // cut the probe chain of the keys behind it.
    if (g_null_reports.take(PPU_FTAB_NULL_REPORTS))
      std::fprintf(stderr, "[ppu] function table: null function for 0x%08X refused\n", guest);
    return;
  }
  u32 s = slot_of(guest);
  for (u32 probe = 0; probe < PPU_FTAB_SLOTS; ++probe) {
    if (g_values[s] == nullptr) {
      g_keys[s] = guest;
      ++g_count;
      break;
    }
    if (g_keys[s] == guest) break;
    s = (s + 1) & PPU_FTAB_MASK;
    if (probe + 1 == PPU_FTAB_SLOTS) {
      if (g_full_reports.take(PPU_FTAB_FULL_REPORTS)) {
        std::fprintf(stderr, "[ppu] function table full (%u/%u) -- raise PPU_HASH_BITS; 0x%08X dropped\n",
                     g_count, PPU_FTAB_SLOTS, guest);
      }
      return;
    }
  }
  // The value is stored last: a lock-free reader that sees it non-null sees the key.
  std::atomic_ref<ppu_host_fn>(g_values[s]).store(fn, std::memory_order_release);
  g_ppu_ftab_generation.fetch_add(1, std::memory_order_acq_rel);
}

ppu_host_fn ppu_ftab_lookup(u32 guest) {
  u32 s = slot_of(guest);
  for (u32 probe = 0; probe < PPU_FTAB_SLOTS; ++probe) {
    ppu_host_fn fn = std::atomic_ref<ppu_host_fn>(g_values[s]).load(std::memory_order_acquire);
    if (fn == nullptr) return nullptr;
    if (g_keys[s] == guest) return fn;
    s = (s + 1) & PPU_FTAB_MASK;
  }
  return nullptr;
}

u32 ppu_ftab_generation() { return g_ppu_ftab_generation.load(std::memory_order_acquire); }
u32 ppu_ftab_count() { return g_count; }

void ppu_ftab_register_all() {
  const ppu_guest_function_row* rows = ppu_guest_table();
  u64 n = ppu_guest_table_count();
  for (u64 i = 0; i < n; ++i) {
    ppu_ftab_insert(static_cast<u32>(rows[i].guest_addr),
                    reinterpret_cast<ppu_host_fn>(static_cast<std::uintptr_t>(rows[i].host_fn)));
  }
  // Read here: start-up registers the table once.
  if (env_present("QOPH_MEMFIX")) {
    ppu_ftab_insert(k_memfix_guest, ppu_memfix_copy);
    std::fprintf(stderr, "[ppu] QOPH_MEMFIX: overrode func_0036FA74 with native memmove\n");
  }
  // Built now, outside any fault: the guard's handler names functions inside one.
  reverse_build();
}

u32 ppu_code_top() {
  u32 top = std::atomic_ref<u32>(g_code_top).load(std::memory_order_relaxed);
  if (top != 0) return top;
  const ppu_guest_function_row* rows = ppu_guest_table();
  u64 n = ppu_guest_table_count();
  if (rows == nullptr || n == 0) {
    top = PPU_CODE_TOP_EMPTY;
  } else {
    u64 high = 0;
    for (u64 i = 0; i < n; ++i) high = std::max(high, rows[i].guest_addr);
    top = static_cast<u32>(high + 0x10000);
  }
  std::atomic_ref<u32>(g_code_top).store(top, std::memory_order_relaxed);
  return top;
}

bool ppu_ftab_nearest(u64 host_addr, u32* guest, u64* distance) {
  const reverse_entry* e = reverse_find(host_addr);
  if (e == nullptr) return false;
  if (guest) *guest = e->guest;
  if (distance) *distance = host_addr - e->host;
  return true;
}

u32 ppu_guest_fn_of_host_ra(u64 host_addr) {
  host_thread_state* s = host_thread();
  host_ra_memo& memo = s->ra_memo[(host_addr >> 2) & (HOST_RA_MEMO_ENTRIES - 1)];
  if (VM_LIKELY(reverse_current()) && memo.host_addr == host_addr &&
      host_addr != 0) {
    return memo.guest_fn;
  }
  const reverse_entry* e = reverse_find(host_addr);
  u32 result = e ? e->guest : 0;
  memo.host_addr = host_addr;
  memo.guest_fn = result;
  return result;
}

void ppu_host_backtrace_text(char (&text)[300]) {
  text[0] = '\0';
  void* frames[PPU_HOST_BT_CAPTURE];
  int n = host_backtrace(frames, PPU_HOST_BT_CAPTURE, 0);
  std::size_t len = 0;
  for (int i = 0; i < n && i < PPU_HOST_BT_FRAMES; ++i) {
    u64 a = reinterpret_cast<std::uintptr_t>(frames[i]);
    u32 guest = 0;
    u64 dist = 0;
    if (!ppu_ftab_nearest(a, &guest, &dist) || dist > PPU_HOST_BT_REACH) continue;
    int w = std::snprintf(text + len, sizeof text - len, " func_%08X+0x%llX", guest,
                          static_cast<unsigned long long>(dist));
    if (w < 0 || static_cast<std::size_t>(w) >= sizeof text - len) break;
    len += static_cast<std::size_t>(w);
  }
}

void ppu_ftab_reset() {
  std::lock_guard<std::mutex> lock(g_reverse_mutex);
  std::memset(g_keys, 0, sizeof g_keys);
  for (auto& v : g_values) v = nullptr;
  g_count = 0;
  g_code_top = 0;
  g_reverse_data.store(nullptr, std::memory_order_release);
  g_reverse_count.store(0, std::memory_order_relaxed);
  g_reverse.clear();
  g_reverse_replaced.clear();
  host_thread_state* s = host_thread();
  std::memset(s->ra_memo, 0, sizeof s->ra_memo);
  std::memset(s->icall_cache, 0, sizeof s->icall_cache);
  g_ppu_ftab_generation.fetch_add(1, std::memory_order_acq_rel);
}

void ppu_memfix_copy(ppu_context* ctx) {
  static diag_budget reports;
  u32 dst = lo32(ctx->gpr[3]);
  u32 src = lo32(ctx->gpr[4]);
  u64 n = lo32(ctx->gpr[5]);
  if (dst <= k_memfix_probe && dst + n > k_memfix_probe && reports.take(PPU_MEMFIX_REPORTS)) {
    u32 from = src + (k_memfix_probe - dst);
    u32 word = (static_cast<u64>(from) + 4 <= VM_GUEST_SPACE) ? be_load32(vm_ptr(from)) : 0;
    std::fprintf(stderr, "[memfix] copy dst=0x%08X src=0x%08X n=0x%X -> 0x400240A8 gets src[0x%08X]=0x%08X\n", dst,
                 src, static_cast<u32>(n), from, word);
  }
  // A copy never leaves the guest space: a length from the guest that would run past
  // 4 GiB at either end is cut to what fits.
  u64 room = VM_GUEST_SPACE - std::max(dst, src);
  if (n > room) {
    static diag_budget clipped;
    if (clipped.take(PPU_MEMFIX_REPORTS)) {
      std::fprintf(stderr, "[memfix] copy dst=0x%08X src=0x%08X n=0x%X runs past 4 GiB; clipped to 0x%llX\n", dst,
                   src, static_cast<u32>(n), static_cast<unsigned long long>(room));
    }
    n = room;
  }
  if (n != 0) std::memmove(vm_ptr(dst), vm_ptr(src), static_cast<std::size_t>(n));
}
