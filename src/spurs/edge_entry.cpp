// edge_hle_run: the entry the translated EDGE job module calls at the start of each job.
// It checks the job's local-store words, pre-scans the stream, runs it natively when the
// engine supports all of it, and answers 1 (handled) or 0 (the translated job runs).
// Also the switches, the banner, the processor check and the statistics.
#include <atomic>
#include <chrono>
#include <cstdio>

#include "guest_endian.h"
#include "host/host.h"
#include "ppu/env_switch.h"
#include "spu_context.h"
#include "spu_entry.h"
#include "spurs/edge_dma.h"
#include "spurs/edge_engine.h"

namespace {

// Filled in by resolve() under g_once and only read after that, so the job threads use it without
// a lock.
struct edge_switches {
  bool on;     // EDGE_HLE unset, or exactly "1"
  bool stats;  // EDGE_HLE_STATS set, not "0"
  bool cpu;    // the processor runs AVX2 and FMA
};

edge_switches g_switches;
host_once_flag g_once;
host_once_flag g_banner_once;

// g_last_mask holds the mask of the latest fallback, not of the commonest one, and a post-commit
// error leaves it alone. g_total_ns grows only while statistics are on.
std::atomic<u64> g_ok{0}, g_occ{0}, g_alloc_fail{0}, g_fb_unsup{0}, g_fb_err{0}, g_total_ns{0}, g_last_mask{0};
// Steady-clock time from which the next statistics line may be printed; 0 means the clock is not
// armed yet.
std::atomic<u64> g_next_line{0};
std::atomic<u32> g_messages{0};

void resolve() {
  const char* v = env_text("EDGE_HLE");
  // The two switches read odd values in opposite ways: EDGE_HLE=10 turns the engine off, while
  // EDGE_HLE_STATS=00 turns statistics on.
  g_switches.on = v == nullptr || (v[0] == '1' && v[1] == '\0');
  const char* s = env_text("EDGE_HLE_STATS");
  g_switches.stats = s != nullptr && !(s[0] == '0' && s[1] == '\0');
  g_switches.cpu = edge_cpu_supported();
  if (g_switches.on && !g_switches.cpu) {
    std::fprintf(stderr, "[edge-hle] the processor lacks AVX2 or FMA: every EDGE job runs as translated SPU code\n");
  }
}

void banner() {
  std::fprintf(stderr,
               "[edge-hle] Phase 3 native AVX2/SSE engine active (Blendshapes + Multi-Stream + op34; EDGE_HLE=0 to "
               "disable, EDGE_HLE_STATS=1 for telemetry)\n");
}

u64 now_ns() {
  return static_cast<u64>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// The mask wraps only the start address, so callers keep `at` at or below 0x3FFFC for the whole
// word to lie in the local store.
u32 ls32(const spu_context* ctx, u32 at) { return be_load32(ctx->ls_ptr + (at & 0x3FFFF)); }

void failure_message(const char* what, const edge_run_result& r) {
  // Each caller draws its own number, so threads failing together still print no more than
  // EDGE_FAILURE_REPORTS lines between them.
  if (g_messages.fetch_add(1, std::memory_order_relaxed) >= EDGE_FAILURE_REPORTS) return;
  std::fprintf(stderr, "[edge-hle] %s (op_mask=0x%012llX op_count=%u op=%u flags=0x%02X info=0x%X)\n", what,
               static_cast<unsigned long long>(r.mask), r.command_count, r.op, r.flags, r.info);
}

void fallback(std::atomic<u64>& counter, u64 mask) {
  counter.fetch_add(1, std::memory_order_relaxed);
  g_last_mask.store(mask, std::memory_order_relaxed);
  edge_hle_stats(g_switches.stats);
}

}  // namespace

void edge_hle_stats(bool enabled) {
  if (!enabled) return;
  const u64 now = now_ns();
  u64 next = g_next_line.load(std::memory_order_acquire);
  if (next == 0) {
    g_next_line.compare_exchange_strong(next, now + EDGE_STATS_INTERVAL_NS);
    return;
  }
  // Threads that pass the deadline together race on the exchange from the same `next`; the one
  // that moves it prints and the others return.
  if (now < next || !g_next_line.compare_exchange_strong(next, now + EDGE_STATS_INTERVAL_NS)) return;
  const u64 ok = g_ok.load(), occ = g_occ.load(), alloc_fail = g_alloc_fail.load();
  const u64 runs = ok + occ + alloc_fail;
  // Fallbacks are in neither the time nor the count. For example, 6,000,000 ns over 3 runs gives
  // 2000.00 us.
  const double avg_us = runs == 0 ? 0.0 : static_cast<double>(g_total_ns.load()) / static_cast<double>(runs) / 1000.0;
  std::fprintf(stderr,
               "[edge-hle] ok=%llu occ=%llu alloc_fail=%llu fb_unsup=%llu fb_err=%llu avg_us=%.2f top_fb_mask=0x%012llX\n",
               static_cast<unsigned long long>(ok), static_cast<unsigned long long>(occ),
               static_cast<unsigned long long>(alloc_fail), static_cast<unsigned long long>(g_fb_unsup.load()),
               static_cast<unsigned long long>(g_fb_err.load()), avg_us,
               static_cast<unsigned long long>(g_last_mask.load()));
}

// An answer of 0 makes the translated job do all the work from the start, so it is given only
// while this run has written no guest memory.
int edge_hle_run(spu_context* ctx) {
  // 1-4. The contract, the switches once, the banner once.
  if (ctx == nullptr || vm_base == nullptr) return 0;
  host_once(&g_once, resolve);
  if (!g_switches.on || !g_switches.cpu) return 0;
  host_once(&g_banner_once, banner);
  // 5-6. The job's words: its context, the stream, the engine context and the index word.
  const u32 job = ctx->gpr[3].w[0] & 0x3FFFF;
  // 0x3FF6C + 0x90 is 0x3FFFC, the last whole word of the local store.
  if (job > 0x3FF6C) return 0;
  const u32 stream = ls32(ctx, job + 0x90) & 0x3FFFF;
  if (stream > 0x3FFFC) return 0;
  const u32 engine = ls32(ctx, 0x14840) & 0x3FFFF;
  // The same limit as in edge_commit_return, which reads words up to engine + 0x48 and would do
  // nothing above it.
  if (engine > 0x3FFB0) return 0;
  const u32 index_word = ls32(ctx, engine);
  // 7. The pre-scan.
  const u8* ls_stream = ctx->ls_ptr + stream;
  const u32 available = EDGE_LS_SIZE - stream;
  // Scanning the whole stream first finds a rejected opcode before any output exists, while
  // falling back is still possible.
  const u64 mask = edge_stream_scan(ls_stream, available);
  if (!edge_stream_supported(mask)) {
    fallback(g_fb_unsup, mask);
    return 0;
  }
  // 8-10. The run.
  edge_scratch* scratch = edge_scratch_for_thread();
  if (scratch == nullptr) {
    fallback(g_fb_err, mask);
    return 0;
  }
  const edge_stream_desc desc{ls_stream, available, index_word};
  edge_dma_context dma{};
  dma.spu = ctx;
  const edge_dma_ops ops = edge_dma_ops_for(&dma);
  const bool timed = g_switches.stats;
  const u64 start = timed ? now_ns() : 0;
  edge_run_result r{};
  edge_stream_execute(&r, &desc, &ops, scratch);
  const u64 elapsed = timed ? now_ns() - start : 0;
  // 11. Handled natively.
  if (r.status == EDGE_STATUS_OK || r.status == EDGE_STATUS_SKIPPED || r.status == EDGE_STATUS_ALLOC_FAIL) {
    // The ring record must reach guest memory before the completion routines run. This does
    // nothing if a flushing put already wrote it.
    edge_ring_record_flush(&dma);
    // The mask also holds opcodes met by the pre-scan, so a job that ended before executing its
    // opcode 31 still gets its routines.
    if (dma.signal != 0 || (r.mask & (1ull << 31)) != 0) edge_commit_return(ctx, engine);
    (r.status == EDGE_STATUS_OK ? g_ok : r.status == EDGE_STATUS_SKIPPED ? g_occ : g_alloc_fail)
        .fetch_add(1, std::memory_order_relaxed);
    if (timed) {
      g_total_ns.fetch_add(elapsed, std::memory_order_relaxed);
      edge_hle_stats(true);
    }
    return 1;
  }
  // 12. A failure after guest memory was written keeps what was written.
  if (dma.wrote_guest != 0) {
    edge_ring_record_flush(&dma);
    g_fb_err.fetch_add(1, std::memory_order_relaxed);
    failure_message("post-commit error", r);
    if ((r.mask & (1ull << 31)) != 0) edge_commit_return(ctx, engine);
    edge_hle_stats(g_switches.stats);
    return 1;
  }
  if (r.status == EDGE_STATUS_UNSUPPORTED) {
    fallback(g_fb_unsup, r.mask);
    return 0;
  }
  // Nothing has reached guest memory here. A ring allocation may have left a pending record, but
  // it is dropped with `dma`, so the translated job starts from the old ring position.
  g_fb_err.fetch_add(1, std::memory_order_relaxed);
  g_last_mask.store(r.mask, std::memory_order_relaxed);
  failure_message("fallback on error", r);
  edge_hle_stats(g_switches.stats);
  return 0;
}

// The counters are loaded one by one, so a job finishing meanwhile may show in some and not in
// others.
edge_stats_view edge_stats_read() {
  return {g_ok.load(), g_occ.load(), g_alloc_fail.load(), g_fb_unsup.load(), g_fb_err.load(), g_total_ns.load(),
          g_last_mask.load()};
}

// With fresh once flags the next edge_hle_run reads the environment again. The flags are plainly
// assigned, so no job may be running during the call.
void edge_reset_for_tests() {
  for (std::atomic<u64>* c : {&g_ok, &g_occ, &g_alloc_fail, &g_fb_unsup, &g_fb_err, &g_total_ns, &g_last_mask,
                              &g_next_line}) {
    c->store(0);
  }
  g_messages.store(0);
  g_once = host_once_flag{};
  g_banner_once = host_once_flag{};
}
