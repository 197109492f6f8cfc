// The reservation registry, the store-conditionals and the reservation kills.
#include "ppu/resv.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest_endian.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_diag.h"
#include "ppu/store_protocol.h"
#include "ppu/vm.h"

namespace {

// Switches of this module, read once (at the first registration or store-conditional).
struct resv_switches {
  bool resv_store;     // PPU_RESV_STORE
  bool resv_off;       // PPU_RESV_OFF
  bool diag;           // RESV_DIAG
  bool putllc_why;     // SPU_PUTLLC_WHY
  u32 caswatch_line;   // PPU_CASWATCH line (0: off)
  bool caswatch_on;
  bool cas_fail;       // PPU_CAS_FAIL
};

env_switch_table<resv_switches> g_switches;
std::atomic<u32> g_resv_store_flag{0};

// The first call fills the table. The lambda also copies resv_store into g_resv_store_flag, so
// ppu_resv_store_on can answer with one relaxed load and needs no lookup here.
const resv_switches& switches() {
  return g_switches.get([] {
    resv_switches sw{};
    sw.resv_store = env_present("PPU_RESV_STORE");
    sw.resv_off = env_present("PPU_RESV_OFF");
    sw.diag = env_present("RESV_DIAG");
    sw.putllc_why = env_present("SPU_PUTLLC_WHY");
    sw.caswatch_on = env_present("PPU_CASWATCH");
    sw.caswatch_line = static_cast<u32>(env_u64("PPU_CASWATCH", 0, 16)) & ~0x7Fu;
    sw.cas_fail = env_present("PPU_CAS_FAIL");
    g_resv_store_flag.store(sw.resv_store ? 1 : 0, std::memory_order_relaxed);
    return sw;
  });
}

// Registry: pointers written before the count grows; readers load the count first.
ppu_context* g_registry[PPU_RESV_CAPACITY];
std::atomic<int> g_registry_count{0};
std::atomic<u32> g_registry_lock{0};

// One cache line per stripe: with 16 stripes to a line, store-conditionals to words
// 16-255 bytes apart serialised on the line (322 ns against 24 ns per success with 8
// threads). The mapping (ea >> 4) & 0x3FF stays.
struct alignas(PPU_CACHE_LINE) stwcx_stripe {
  std::atomic<u32> word{0};
};
stwcx_stripe g_stwcx_locks[PPU_STWCX_LOCKS];

// Waiters spin on plain loads and try the exchange again only once the word reads 0, which keeps
// the cache line shared while they wait. The lock is not recursive: a second take by its holder
// would spin forever.
void spin_take(std::atomic<u32>& word) {
  while (word.exchange(1, std::memory_order_acquire) != 0) {
    while (word.load(std::memory_order_relaxed) != 0) cpu_pause();
  }
}
void spin_give(std::atomic<u32>& word) { word.store(0, std::memory_order_release); }

// resv_addr is a plain field that its owner and other threads both touch, so each access here goes
// through atomic_ref. Relaxed order makes the access itself indivisible but orders nothing around
// it.
u64 resv_load(ppu_context* c) { return std::atomic_ref<u64>(c->resv_addr).load(std::memory_order_relaxed); }
void resv_take_away(ppu_context* c) { std::atomic_ref<u64>(c->resv_addr).store(PPU_RESV_LOST, std::memory_order_relaxed); }

// Every registered context whose reservation is exactly `ea` or `ea2` loses it. The
// scan reads each context's reservation once, relaxed, and writes only on a match:
// the owners keep writing those lines, so a store there would cost a transfer.
void kill_exact(u64 ea, u64 ea2) {
  // Pairs with the release store in ppu_resv_register_ctx: each slot below n already holds its
  // pointer.
  const int n = g_registry_count.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    ppu_context* c = g_registry[i];
    const u64 r = resv_load(c);
    if (VM_UNLIKELY(r == ea || r == ea2)) resv_take_away(c);
  }
}

bool is_registered(const ppu_context* q) {
  int n = g_registry_count.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    if (g_registry[i] == q) return true;
  }
  return false;
}

// RESV_DIAG: an unregistered context's store-conditional, once per context for the
// first 64 such contexts, every time for later ones.
void report_unregistered(ppu_context* q) {
  static std::atomic<u32> reported_count{0};
  static std::atomic<ppu_context*> reported[PPU_RESV_UNREG_REPORTED];
  if (is_registered(q)) return;
  // The counter keeps growing once the table is full, so it is clamped before it bounds the scan.
  u32 n = std::min(reported_count.load(std::memory_order_acquire), PPU_RESV_UNREG_REPORTED);
  for (u32 i = 0; i < n; ++i) {
    if (reported[i].load(std::memory_order_relaxed) == q) return;
  }
  // fetch_add gives each reporter a slot of its own. A context that finds no slot left is still
  // printed but not remembered.
  u32 slot = reported_count.fetch_add(1, std::memory_order_acq_rel);
  if (slot < PPU_RESV_UNREG_REPORTED) reported[slot].store(q, std::memory_order_relaxed);
  std::fprintf(stderr, "[RESV-UNREG] stwcx/stdcx by UNREGISTERED ctx=%p tid=%llu (n_reg=%ld)\n",
               static_cast<void*>(q), static_cast<unsigned long long>(q->thread_id),
               static_cast<long>(g_registry_count.load(std::memory_order_relaxed)));
}

void report_steal(u32 ea) {
  static diag_every steals;
  if (u64 n = steals.take(PPU_STEALS_EVERY)) {
    std::fprintf(stderr, "[ppu-steals-resv] %llu: PPU CAS on reserved line 0x%08X\n",
                 static_cast<unsigned long long>(n), ea & ~0x7Fu);
  }
}

void report_caswatch(u32 ea, u32 expected, u32 value, const ppu_context* q) {
  static diag_budget lines;
  if (!lines.take(PPU_CASWATCH_LINES)) return;
  std::fprintf(stderr, "[caswatch] 0x%08X %08X -> %08X lr=0x%08X tid=%u\n", ea, expected, value,
               q ? static_cast<u32>(q->lr) : 0u, q ? static_cast<u32>(q->thread_id) : 0u);
}

// PPU_CAS_FAIL: failures counted per address; a report every 200,000 failures.
void note_cas_fail(u32 ea) {
  struct entry {
    u32 addr;
    u32 count;
  };
  // Guards table, used and total, and is held through the report as well.
  static std::atomic<u32> lock{0};
  static entry table[PPU_CAS_FAIL_ADDRS];
  static u32 used = 0;
  static long total = 0;
  spin_take(lock);
  ++total;
  u32 i = 0;
  while (i < used && table[i].addr != ea) ++i;
  if (i < used) {
    // Once the table is full, a new address is counted in total only.
    ++table[i].count;
  } else if (used < PPU_CAS_FAIL_ADDRS) {
    table[used++] = {ea, 1};
  }
  if (total % PPU_CAS_FAIL_EVERY == 0) {
    entry top[PPU_CAS_FAIL_ADDRS];
    // The sort works on a copy. Afterwards the counts restart at zero while the addresses and
    // total stay, so each report ranks the failures since the previous one under a running total.
    std::memcpy(top, table, sizeof(entry) * used);
    std::sort(top, top + used, [](const entry& a, const entry& b) { return a.count > b.count; });
    std::fprintf(stderr, "[cas-fail] %ld failed store-conditionals; top EAs:\n", total);
    for (u32 k = 0; k < used && k < 5; ++k) std::fprintf(stderr, "[cas-fail]   0x%08X  x%u\n", top[k].addr, top[k].count);
    for (u32 k = 0; k < used; ++k) table[k].count = 0;
  }
  spin_give(lock);
}

// Compare-and-swap of the big-endian value at ea. Misaligned addresses (a guest bug;
// the hardware would trap) are compared and stored plainly under the caller's locks.
template <typename T>
bool cas_guest(u32 ea, T expected, T value) {
  T* p = reinterpret_cast<T*>(vm_ptr(ea));
  // Both operands are put into guest byte order, so memory is compared as it lies and need not be
  // converted. The value that a failed exchange writes back into want is dropped.
  T want = be_t<T>::swap(expected);
  T put = be_t<T>::swap(value);
  if (VM_LIKELY((ea & (sizeof(T) - 1)) == 0)) {
    return std::atomic_ref<T>(*p).compare_exchange_strong(want, put, std::memory_order_seq_cst);
  }
  T now;
  std::memcpy(&now, p, sizeof(T));
  if (now != want) return false;
  std::memcpy(p, &put, sizeof(T));
  return true;
}

// Returns 1 when the value was stored, and 0 when the reservation was gone or memory no longer
// held `expected`. Without a current context there is no reservation to test, and the comparison
// alone decides.
template <typename T>
u32 store_conditional(u32 ea, T expected, T value, const void* ra) {
  host_thread_state* s = host_thread();
  ppu_context* q = s->current_ctx;
  const resv_switches& sw = switches();
  // With PPU_RESV_OFF only the compare-and-swap is left: no stripe, no reservation test, no kill
  // and no line notification.
  if (VM_UNLIKELY(sw.resv_off)) return cas_guest<T>(ea, expected, value) ? 1 : 0;
  if (VM_UNLIKELY(sw.diag) && q != nullptr) report_unregistered(q);

  // Addresses in one 16-byte block share a stripe, so the 4-byte and 8-byte forms on the same
  // doubleword exclude each other. Addresses 16 KiB apart share one too: 0x10010 and 0x14010 both
  // map to stripe 1.
  std::atomic<u32>& lock = g_stwcx_locks[(ea >> 4) & (PPU_STWCX_LOCKS - 1)].word;
  spin_take(lock);
  // The address must match exactly: a reservation on 0x1000 does not cover a store to 0x1004. The
  // test runs under the stripe because a rival's kill_exact for this address does too, so of two
  // contenders the later one finds its reservation gone.
  if (q != nullptr && resv_load(q) != ea) {
    spin_give(lock);
    if (sizeof(T) == 4 && VM_UNLIKELY(sw.cas_fail)) note_cas_fail(ea);
    return 0;
  }
  bool stored;
  if (spu_line_is_watched(ea)) {
    if (sizeof(T) == 4 && VM_UNLIKELY(sw.putllc_why)) report_steal(ea);
    // Lock order is stripe first, then lock-line lock. Code that holds the lock-line lock must not
    // start a store-conditional.
    spu_lockline_lock();
    // Tested again because another store to the line may have run ppu_resv_line_kill while this
    // thread waited for the lock.
    if (q != nullptr && resv_load(q) != ea) {
      stored = false;
    } else {
      stored = cas_guest<T>(ea, expected, value);
      if (stored) spu_resv_store_notify(ea);
    }
    spu_lockline_unlock();
  } else {
    stored = cas_guest<T>(ea, expected, value);
  }
  // The caller's own reservation equals ea, so this also uses it up; the line kill inside the
  // notification spares it. An 8-byte store to 0x1000 also takes reservations on 0x1004.
  if (stored) kill_exact(ea, sizeof(T) == 8 ? static_cast<u64>(ea) + 4 : ea);
  spin_give(lock);

  if (sizeof(T) == 4) {
    if (!stored && VM_UNLIKELY(sw.cas_fail)) note_cas_fail(ea);
    if (stored && VM_UNLIKELY(sw.caswatch_on) && (ea & ~0x7Fu) == sw.caswatch_line) {
      report_caswatch(ea, static_cast<u32>(expected), static_cast<u32>(value), q);
    }
  }
  if (stored && VM_UNLIKELY(spu_atom_watch_ea != 0 || ppu_diag().write_watch_any)) {
    // A doubleword is reported as two words in big-endian order: 0x1122334455667788 gives
    // 0x11223344 at ea and 0x55667788 at ea + 4.
    if (sizeof(T) == 8) {
      vm_write_watch(ea, static_cast<u32>(static_cast<u64>(value) >> 32), 4, ra);
      vm_write_watch(ea + 4, static_cast<u32>(value), 4, ra);
    } else {
      vm_write_watch(ea, static_cast<u32>(value), 4, ra);
    }
  }
  return stored ? 1 : 0;
}

}  // namespace

void ppu_resv_register_ctx(ppu_context* ctx) {
  // Resolves the switches, and with them the flag behind ppu_resv_store_on, before this context
  // runs guest code.
  switches();
  spin_take(g_registry_lock);
  int n = g_registry_count.load(std::memory_order_relaxed);
  bool known = false;
  // Registering a context twice is harmless: the second call finds the pointer and leaves the
  // count alone.
  for (int i = 0; i < n; ++i) known = known || g_registry[i] == ctx;
  if (!known) {
    if (n >= PPU_RESV_CAPACITY) {
      std::fprintf(stderr, "[ppu] FATAL: reservation registry exhausted: capacity=%d distinct contexts\n",
                   PPU_RESV_CAPACITY);
      std::fflush(stderr);
      // The kill scans would pass over a context left out of the table, and it would keep
      // reservations it should have lost, so a full table ends the process.
      std::abort();
    }
    g_registry[n] = ctx;
    g_registry_count.store(n + 1, std::memory_order_release);
  }
  spin_give(g_registry_lock);
}

bool ppu_resv_store_on() { return g_resv_store_flag.load(std::memory_order_relaxed) != 0; }

int ppu_resv_registered_count() { return g_registry_count.load(std::memory_order_acquire); }

void ppu_resv_reset() {
  spin_take(g_registry_lock);
  g_registry_count.store(0, std::memory_order_release);
  g_switches.reset();
  g_resv_store_flag.store(0, std::memory_order_relaxed);
  spin_give(g_registry_lock);
}

void ppu_resv_store_kill(u32 ea) {
  int n = g_registry_count.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    ppu_context* c = g_registry[i];
    u64 r = resv_load(c);
    // The first test leaves out contexts that hold nothing. The second ignores the two low bits:
    // with ea 0x1003 a reservation on 0x1000 is taken and one on 0x1004 stays. The calling
    // thread's own context is not spared.
    if (r < PPU_RESV_LOST && ((r ^ ea) & ~3ull) == 0) resv_take_away(c);
  }
}

ppu_context* ppu_resv_line_kill(u32 ea) {
  ppu_context* self = host_thread()->current_ctx;
  int n = g_registry_count.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    ppu_context* c = g_registry[i];
    if (c == self) continue;
    u64 r = resv_load(c);
    // Two addresses are in the same 128-byte line when they differ in the low seven bits only:
    // 0x1010 ^ 0x107C is 0x6C and matches, 0x1010 ^ 0x1080 is 0x90 and does not.
    if (r < PPU_RESV_LOST && ((static_cast<u32>(r) ^ ea) < 0x80)) resv_take_away(c);
  }
  return self;
}

// Kept out of line so that the return address passed on to the write watch is that of this
// function's caller.
VM_NOINLINE u32 ppu_stwcx(u32 ea, u32 expected, u32 value) {
  return store_conditional<u32>(ea, expected, value, VM_RETURN_ADDRESS());
}

VM_NOINLINE u32 ppu_stdcx(u32 ea, u64 expected, u64 value) {
  return store_conditional<u64>(ea, expected, value, VM_RETURN_ADDRESS());
}
