// The milestone log's key table, counting and file.
#include "ppu/milestone.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "ppu/env_switch.h"

// Turns event keys into a log that gives each new key a numbered line and later repeats the keys
// with coarse counts. The first test of the switch goes through milestone_open, which settles the
// on/off decision that later calls read. Counting then probes an open-addressed table without a
// lock; a key not found there is inserted under the one spin lock, which also covers the file
// writes and the section timing. A failed write stops the file but not the counting, and closing
// writes the last section before it marks the log closed.
std::atomic<int> g_milestone_decided{-1};

namespace {

constexpr u32 k_slot_empty = 0;
constexpr u32 k_slot_used = 2;
constexpr u32 k_probe_mask = MS_CAP - 1;
static_assert((MS_CAP & (MS_CAP - 1)) == 0, "the probe masks by the table size");

// A key slot, published by its state (release) after its key, number and count.
struct ms_slot {
  std::atomic<u32> state;
  u32 first_seen;  // 1-based
  std::atomic<u32> count;
  char key[MS_KEY_LEN];
};

ms_slot g_slots[MS_CAP];
std::atomic<u32> g_lock{0};
std::FILE* g_file = nullptr;
char g_path[1024];
bool g_closed = false;
bool g_failed = false;        // a write failed: the file is no longer written
u32 g_keys = 0;               // keys seen (under the lock)
bool g_full_told = false;
std::atomic<u32> g_calls{0};
bool g_section_written = false;
u64 g_last_section_s = 0;
u64 (*g_clock)() = nullptr;

// The spin lock of opening, insertion, sections and closing.
struct ms_guard {
  // Not recursive: a thread that already holds the lock would spin here forever, so the functions
  // named _locked rely on their caller's guard.
  ms_guard() {
    while (g_lock.exchange(1, std::memory_order_acquire) != 0) {
    }
  }
  ~ms_guard() { g_lock.store(0, std::memory_order_release); }
};

u64 now_s() {
  if (g_clock) return g_clock();
  // Integer division drops the fraction, so two stamps that differ by 1 may be only moments apart.
  return host_perf_counter() / host_perf_frequency();
}

u32 fnv1a(const char* k, std::size_t len) {
  u32 h = 0x811C9DC5u;
  for (std::size_t i = 0; i < len; ++i) {
    // The unsigned cast keeps a byte of 0x80 or above from being sign-extended into the upper hash
    // bits.
    h ^= static_cast<unsigned char>(k[i]);
    h *= 0x01000193u;
  }
  return h;
}

// After a stream write: a failed stream disables the file once (lock held).
void check_stream() {
  if (g_file == nullptr || g_failed) return;
  // Flushing after each write hands the lines to the system at once, so they outlast an abrupt end
  // of the process, and a write error shows up here rather than at close.
  if (std::fflush(g_file) != 0 || std::ferror(g_file) != 0) {
    g_failed = true;
    std::fprintf(stderr, "[milestone] cannot write %s -- log disabled\n", g_path);
  }
}

bool same_key(const ms_slot& s, const char* key, std::size_t len) {
  // The terminator test rejects longer keys: "sys:1" matches the first 5 bytes of "sys:12", but
  // key[5] is '2'. len must stay below MS_KEY_LEN.
  return std::memcmp(s.key, key, len) == 0 && s.key[len] == '\0';
}

bool writable() { return g_file != nullptr && !g_closed && !g_failed; }

const char* bucket(u32 n) {
  if (n == 0) return "0";
  if (n == 1) return "1";
  if (n < 10) return "2-9";
  if (n < 100) return "10-99";
  if (n < 1000) return "100-999";
  if (n < 10000) return "1k-9k";
  if (n < 100000) return "10k-99k";
  return "100k+";
}

// One counts section (lock held).
void write_counts_locked() {
  if (!writable()) return;
  // Static, hence shared by all callers: the lock is what keeps two sections from mixing. Indexing
  // by first_seen - 1 lists keys in order of first appearance, not in hash order.
  static const ms_slot* by_number[MS_CAP];
  std::memset(by_number, 0, sizeof by_number);
  for (const ms_slot& s : g_slots)
    if (s.state.load(std::memory_order_acquire) == k_slot_used && s.first_seen >= 1 && s.first_seen <= MS_CAP)
      by_number[s.first_seen - 1] = &s;
  std::fputs("# counts\n", g_file);
  const u32 keys = g_keys < MS_CAP ? g_keys : MS_CAP;
  for (u32 i = 0; i < keys; i++)
    if (by_number[i])
      std::fprintf(g_file, "count\t%s\t%s\n", by_number[i]->key, bucket(by_number[i]->count.load(std::memory_order_relaxed)));
  check_stream();
}

// The periodic section rule (lock held).
void maybe_write_counts_locked() {
  if (!writable()) return;
  const u64 now = now_s();
  // The first section is due at once. After that the gap must be exceeded, not just reached,
  // because the seconds are truncated: with a gap of 2 and a section at 10, 12 is still refused
  // and 13 writes.
  if (g_section_written && now <= g_last_section_s + MS_SECTION_GAP_S) return;
  g_section_written = true;
  g_last_section_s = now;
  write_counts_locked();
}

void at_exit_close() { milestone_close(); }

}  // namespace

bool milestone_open() {
  const int d = g_milestone_decided.load(std::memory_order_acquire);
  if (d >= 0) return d == 1;
  ms_guard hold;
  // Another thread may have decided while this one waited for the lock; without the second look
  // the file would be opened and truncated again.
  const int again = g_milestone_decided.load(std::memory_order_acquire);
  if (again >= 0) return again == 1;
  const char* path = env_text("PS3_MILESTONE_OUT");
  int on = 0;
  if (path != nullptr) {
    std::snprintf(g_path, sizeof g_path, "%s", path);
    g_file = host_fopen(path, "w");
    if (g_file == nullptr) {
      std::fprintf(stderr, "[milestone] cannot open %s -- log disabled\n", path);
    } else {
      std::fputs("# halyard milestone log v1\n", g_file);
      check_stream();
      // The static initialiser runs once per process, so opening again after milestone_reset does
      // not register a second exit handler.
      static const bool registered = (std::atexit(at_exit_close), true);
      (void)registered;
      on = 1;
    }
  }
  // Stored last, once the file and path are set, so a thread that sees 1 here finds the opening
  // finished.
  g_milestone_decided.store(on, std::memory_order_release);
  return on == 1;
}

void milestone_hit(const char* format, ...) {
  if (!milestone_on()) return;
  char key[MS_KEY_LEN];
  va_list args;
  va_start(args, format);
  std::vsnprintf(key, sizeof key, format, args);
  va_end(args);
  milestone_count(key);
}

void milestone_count(const char* key) {
  if (key == nullptr || key[0] == '\0' || !milestone_on()) return;
  // Only every MS_SECTION_EVERY-th call pays for the lock and the clock. The guard's scope ends
  // before the insertion below takes the same lock.
  if ((g_calls.fetch_add(1, std::memory_order_relaxed) + 1) % MS_SECTION_EVERY == 0) {
    ms_guard hold;
    maybe_write_counts_locked();
  }
  // The key as stored: its first 95 characters.
  const std::size_t len = strnlen(key, MS_KEY_LEN - 1);
  const u32 h = fnv1a(key, len);
  for (u32 i = 0; i < MS_CAP; i++) {
    ms_slot& s = g_slots[(h + i) & k_probe_mask];
    const u32 st = s.state.load(std::memory_order_acquire);
    // An empty slot ends the probe chain: keys are not removed while counting, so a stored key
    // cannot lie beyond it.
    if (st == k_slot_empty) break;
    if (same_key(s, key, len)) {
      s.count.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  // The probe starts over under the lock, since another thread may have inserted this key after
  // the first pass missed it.
  ms_guard hold;
  for (u32 i = 0; i < MS_CAP; i++) {
    ms_slot& s = g_slots[(h + i) & k_probe_mask];
    if (s.state.load(std::memory_order_relaxed) == k_slot_used) {
      if (same_key(s, key, len)) {
        s.count.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      continue;
    }
    std::memcpy(s.key, key, len);
    s.key[len] = '\0';
    s.first_seen = ++g_keys;
    s.count.store(1, std::memory_order_relaxed);
    s.state.store(k_slot_used, std::memory_order_release);
    if (writable()) {
      std::fprintf(g_file, "%u\t%s\n", s.first_seen, s.key);
      check_stream();
      maybe_write_counts_locked();
    }
    return;
  }
  // Reached only when all slots hold other keys. Keys already stored are still counted, as the
  // first pass finds them.
  if (!g_full_told) {
    g_full_told = true;
    std::fprintf(stderr, "[milestone] table full at %u keys -- dropping this key and later ones; raise MS_CAP\n", MS_CAP);
  }
}

void milestone_write_counts() {
  if (!milestone_on()) return;
  ms_guard hold;
  write_counts_locked();
}

void milestone_close() {
  if (g_milestone_decided.load(std::memory_order_acquire) != 1) return;
  ms_guard hold;
  if (g_closed || g_file == nullptr) return;
  write_counts_locked();
  if (writable()) {
    std::fputs("# end\n", g_file);
    check_stream();
  }
  // Set after the final section, because writable() refuses once this is true.
  g_closed = true;
  if (std::fclose(g_file) != 0 && !g_failed) {
    g_failed = true;
    std::fprintf(stderr, "[milestone] cannot write %s -- log disabled\n", g_path);
  }
  g_file = nullptr;
}

void milestone_set_clock(u64 (*now)()) { g_clock = now; }

// Needs all counting threads stopped, as the first probe in milestone_count does not take the
// lock. The installed clock stays in place.
void milestone_reset() {
  ms_guard hold;
  if (g_file) std::fclose(g_file);
  g_file = nullptr;
  for (ms_slot& s : g_slots) {
    s.state.store(k_slot_empty, std::memory_order_relaxed);
    s.first_seen = 0;
    s.count.store(0, std::memory_order_relaxed);
    s.key[0] = '\0';
  }
  g_closed = g_failed = g_full_told = g_section_written = false;
  g_keys = 0;
  g_calls.store(0);
  g_last_section_s = 0;
  g_milestone_decided.store(-1, std::memory_order_release);
}
