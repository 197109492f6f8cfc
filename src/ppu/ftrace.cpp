// The span profiler's configuration, recording and file.
#include "ppu/ftrace.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "ppu/env_switch.h"

std::atomic<i32> g_ftrace_state{FTRACE_UNCONFIGURED};

namespace {

struct ftrace_config {
  char path[FTRACE_PATH_MAX + 1];
  u64 t0;
  u64 window_start;
  u64 window_end;
  u64 min_ns;
  u64 merge_ns;
  u32 capacity;
};

// A thread's open merged sleep span (count 0: none). Owned by its thread.
struct ftrace_open_sleep {
  u64 start;
  u64 end;
  u32 aux;
  u32 count;
};

ftrace_config g_cfg;
ftrace_record* g_records = nullptr;
std::atomic<u32> g_next{0};
std::atomic<u32> g_dropped{0};
std::atomic<bool> g_written{false};
ftrace_open_sleep g_open[FTRACE_THREADS];
char g_names[FTRACE_THREADS][FTRACE_NAME_LEN];
u64 (*g_clock)() = nullptr;

// 2^64 as a double: a window end at or past it does not fit the u64 clock.
constexpr double k_two_64 = 18446744073709551616.0;

u64 perf_now_ns() {
  static const double freq = static_cast<double>(host_perf_frequency());
  return static_cast<u64>(static_cast<double>(host_perf_counter()) * 1e9 / freq);
}

// Microseconds as a decimal number of env text, turned to ns (saturating).
u64 env_us_as_ns(const char* name, u64 fallback_ns) {
  const char* text = env_text(name);
  if (text == nullptr) return fallback_ns;
  const u64 us = env_parse_u64(text, 10, nullptr);
  return us > ~0ull / 1000 ? ~0ull : us * 1000;
}

void fill(u32 i, u32 kind, u32 value, u32 aux, u32 slot, u64 start, u64 end) {
  ftrace_record& r = g_records[i];
  r.start = start;
  r.end = end;
  r.value = value;
  r.aux = aux;
  r.slot = slot;
  r.kind.store(kind, std::memory_order_release);
}

// Claims the next record for one span, or counts it dropped.
void claim(u32 kind, u32 value, u32 aux, u32 slot, u64 start, u64 end) {
  const u32 i = g_next.fetch_add(1, std::memory_order_relaxed);
  if (i < g_cfg.capacity)
    fill(i, kind, value, aux, slot, start, end);
  else
    g_dropped.fetch_add(1, std::memory_order_relaxed);
}

// Steps 1-3 of recording a span, the state already seen recording.
void record(u32 kind, u32 value, u32 aux, u32 slot, u64 start, u64 end) {
  if (end < g_cfg.window_start) return;
  if (start > g_cfg.window_end) {
    ps3_ftrace_write();
    return;
  }
  claim(kind, value, aux, slot, start, end);
}

bool min_duration_applies(u32 kind) {
  return kind == FTRACE_SYSCALL || kind == FTRACE_SPU_WAIT || kind == FTRACE_GCM_DRAIN || kind == FTRACE_HLE_CALL;
}

void usage(const char* value) {
  std::fprintf(stderr, "[ftrace] PS3_FTRACE=<start s>:<seconds>:<path>, got '%s'\n", value);
}

// Parses PS3_FTRACE and its companions into `cfg` (t0 already set). False for a value
// that must be refused: unparsed, a start that is not a finite 0 or more, a duration
// that is not finite and above 0, a window past the 64-bit clock, a path over 1,023
// characters, a capacity that does not fit 32 bits.
bool parse_config(const char* value, ftrace_config* cfg) {
  double start_s = 0, duration_s = 0;
  int path_at = 0;
  if (std::sscanf(value, "%lf:%lf:%n", &start_s, &duration_s, &path_at) != 2 || path_at == 0) return false;
  if (!std::isfinite(start_s) || start_s < 0 || !std::isfinite(duration_s) || !(duration_s > 0)) return false;
  const double start_ns = start_s * 1e9, end_ns = start_ns + duration_s * 1e9;
  if (!(static_cast<double>(cfg->t0) + end_ns < k_two_64)) return false;
  const char* path = value + path_at;
  const std::size_t len = std::strlen(path);
  if (len == 0 || len > FTRACE_PATH_MAX) return false;
  std::memcpy(cfg->path, path, len + 1);
  const u64 cap = env_u64("PS3_FTRACE_CAP", FTRACE_CAP_DEFAULT, 10);
  if (cap > 0xFFFFFFFFull) return false;
  cfg->capacity = static_cast<u32>(cap);
  cfg->min_ns = env_us_as_ns("PS3_FTRACE_MIN_US", FTRACE_MIN_NS_DEFAULT);
  cfg->merge_ns = env_us_as_ns("PS3_FTRACE_MERGE_US", FTRACE_MERGE_NS_DEFAULT);
  cfg->window_start = cfg->t0 + static_cast<u64>(start_ns);
  cfg->window_end = cfg->t0 + static_cast<u64>(end_ns);
  if (cfg->window_end < cfg->window_start) cfg->window_end = cfg->window_start;
  return true;
}

void at_exit_write() { ps3_ftrace_write(); }

void store_name(u32 tid, const char* name) {
  char* out = g_names[tid];
  u32 n = 0;
  for (; name[n] != '\0' && n < FTRACE_NAME_LEN - 1; n++) {
    const unsigned char c = static_cast<unsigned char>(name[n]);
    out[n] = (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  }
  out[n] = '\0';
}

// Microseconds since t0; a span that began before t0 prints a negative start.
double us_of(u64 ns) { return static_cast<double>(static_cast<i64>(ns - g_cfg.t0)) / 1000.0; }

}  // namespace

u64 ps3_ftrace_now() { return g_clock ? g_clock() : perf_now_ns(); }

bool ps3_ftrace_setup() {
  i32 expected = FTRACE_UNCONFIGURED;
  if (!g_ftrace_state.compare_exchange_strong(expected, FTRACE_CONFIGURING, std::memory_order_acq_rel)) {
    while (expected == FTRACE_CONFIGURING) {
      host_thread_yield();
      expected = g_ftrace_state.load(std::memory_order_acquire);
    }
    return expected == FTRACE_RECORDING;
  }
  const char* value = env_text("PS3_FTRACE");
  if (value == nullptr) {
    g_ftrace_state.store(FTRACE_OFF, std::memory_order_release);
    return false;
  }
  ftrace_config cfg{};
  cfg.t0 = ps3_ftrace_now();
  if (!parse_config(value, &cfg)) {
    usage(value);
    g_ftrace_state.store(FTRACE_OFF, std::memory_order_release);
    return false;
  }
  // Capacity x 32 in 64 bits: a 32-bit product wraps from 2^27 records.
  const u64 bytes = static_cast<u64>(cfg.capacity == 0 ? 1 : cfg.capacity) * sizeof(ftrace_record);
  void* array = bytes <= static_cast<u64>(SIZE_MAX) ? std::calloc(static_cast<std::size_t>(bytes), 1) : nullptr;
  if (array == nullptr) {
    std::fprintf(stderr, "[ftrace] no memory for %u spans\n", cfg.capacity);
    g_ftrace_state.store(FTRACE_OFF, std::memory_order_release);
    return false;
  }
  // Every page touched now: calloc maps a page at its first store, and that page fault
  // (one per 128 spans) would otherwise land inside the recording, costing more than the
  // record itself and stretching the spans being measured.
  volatile char* page = static_cast<volatile char*>(array);
  for (u64 off = 0; off < bytes; off += FTRACE_PAGE_BYTES) page[off] = 0;
  g_cfg = cfg;
  g_records = static_cast<ftrace_record*>(array);
  g_next.store(0, std::memory_order_relaxed);
  g_dropped.store(0, std::memory_order_relaxed);
  std::memset(g_open, 0, sizeof g_open);
  std::memset(g_names, 0, sizeof g_names);
  store_name(1, "main");
  static const bool registered = (std::atexit(at_exit_write), true);
  (void)registered;
  double start_s = 0, duration_s = 0;
  std::sscanf(value, "%lf:%lf", &start_s, &duration_s);
  std::fprintf(stderr, "[ftrace] recording %.1f s from t=%.1f s into %s\n", duration_s, start_s, g_cfg.path);
  g_ftrace_state.store(FTRACE_RECORDING, std::memory_order_release);
  return true;
}

void ps3_ftrace_span(u32 kind, u32 value, u32 aux, u64 start_ns, u64 end_ns) {
  ps3_ftrace_span_slot(kind, value, aux, 0, start_ns, end_ns);
}

void ps3_ftrace_span_slot(u32 kind, u32 value, u32 aux, u32 slot, u64 start_ns, u64 end_ns) {
  if (!ps3_ftrace_recording()) return;
  if (min_duration_applies(kind) && end_ns - start_ns < g_cfg.min_ns && end_ns >= start_ns) return;
  record(kind, value, aux, slot, start_ns, end_ns);
}

void ps3_ftrace_sleep(u32 tid, u32 lr, u64 start_ns, u64 end_ns) {
  if (!ps3_ftrace_recording()) return;
  if (tid >= FTRACE_THREADS) {
    record(FTRACE_SLEEP, 1, lr, tid, start_ns, end_ns);
    return;
  }
  if (start_ns > g_cfg.window_end) {
    ps3_ftrace_write();
    return;
  }
  ftrace_open_sleep& o = g_open[tid];
  if (o.count != 0 && o.aux == lr && start_ns <= o.end + g_cfg.merge_ns) {
    o.end = end_ns;
    o.count++;
    return;
  }
  if (o.count != 0) record(FTRACE_SLEEP, o.count, o.aux, tid, o.start, o.end);
  o = {start_ns, end_ns, lr, 1};
}

void ps3_ftrace_thread_name(u32 tid, const char* name) {
  if (tid >= FTRACE_THREADS || name == nullptr || !ps3_ftrace_recording()) return;
  store_name(tid, name);
}

void ps3_ftrace_write() {
  ps3_ftrace_recording();  // an exit while another thread configures waits for it
  if (g_written.exchange(true, std::memory_order_acq_rel)) return;
  g_ftrace_state.store(FTRACE_OFF, std::memory_order_release);
  if (g_records == nullptr) return;
  for (u32 t = 0; t < FTRACE_THREADS; t++) {
    const ftrace_open_sleep& o = g_open[t];
    if (o.count == 0) continue;
    if (g_next.load(std::memory_order_relaxed) >= g_cfg.capacity) break;
    claim(FTRACE_SLEEP, o.count, o.aux, t, o.start, o.end);
  }
  std::FILE* f = host_fopen(g_cfg.path, "w");
  if (f == nullptr) {
    std::fprintf(stderr, "[ftrace] cannot write %s\n", g_cfg.path);
    return;
  }
  const u32 claimed = g_next.load(std::memory_order_relaxed);
  const u32 spans = claimed < g_cfg.capacity ? claimed : g_cfg.capacity;
  const u32 dropped = g_dropped.load(std::memory_order_relaxed);
  std::fprintf(f, "# ps3_ftrace start_us=%.3f end_us=%.3f spans=%u dropped=%u\n", us_of(g_cfg.window_start),
               us_of(g_cfg.window_end), spans, dropped);
  for (u32 t = 0; t < FTRACE_THREADS; t++)
    if (g_names[t][0] != '\0') std::fprintf(f, "T %u %s\n", t, g_names[t]);
  for (u32 i = 0; i < spans; i++) {
    const ftrace_record& r = g_records[i];
    const u32 kind = r.kind.load(std::memory_order_acquire);
    if (kind == 0) continue;
    std::fprintf(f, "%u %u %x %x %.3f %.3f\n", kind, r.slot, r.value, r.aux, us_of(r.start),
                 us_of(r.end));
  }
  const bool failed = std::ferror(f) != 0;
  if (std::fclose(f) != 0 || failed) {
    std::fprintf(stderr, "[ftrace] cannot write %s\n", g_cfg.path);
    return;
  }
  std::fprintf(stderr, "[ftrace] wrote %u spans (%u dropped) to %s\n", spans, dropped, g_cfg.path);
}

void ps3_ftrace_set_clock(u64 (*now_ns)()) { g_clock = now_ns; }

void ps3_ftrace_reset() {
  g_ftrace_state.store(FTRACE_OFF, std::memory_order_release);
  std::free(g_records);
  g_records = nullptr;
  g_cfg = ftrace_config{};
  g_next.store(0);
  g_dropped.store(0);
  std::memset(g_open, 0, sizeof g_open);
  std::memset(g_names, 0, sizeof g_names);
  g_written.store(false);
  g_ftrace_state.store(FTRACE_UNCONFIGURED, std::memory_order_release);
}
