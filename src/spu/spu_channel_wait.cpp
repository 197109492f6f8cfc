// Channel readiness, the blocking wait and spu_wake. A wait sleeps on the context's own
// wake condition variable under its own wake lock and re-tests readiness under the lock
// before each sleep; every producer changes the state first and then calls spu_wake,
// so no wake-up is lost, and the 10 ms bound covers producers that never wake.
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "host/host.h"
#include "host/host_word_sync.h"
#include "ppu/env_switch.h"
#include "ppu/ftrace.h"
#include "ppu/ppu_diag.h"
#include "ppu/store_protocol.h"
#include "spu/spu_channels.h"
#include "spu/spu_channels_internal.h"
#include "spu/spu_limits.h"
#include "spu/spu_lockstep.h"
#include "spu_entry.h"
#include "spu_ring.h"

namespace {

std::atomic<int> g_blocking{-1};  // -1 until SPU_CH_BLOCK is read
std::atomic<u64> g_blocks{0};
// The span profiler's start of the SPU's current run: when its last blocking wait ended
// (each SPU thread runs on a host thread of its own); 0 before the first wait.
thread_local u64 t_run_since = 0;

// The span profiler's records of a blocking wait: the run that led to it (kind 4:
// image id, the instruction word at the wait, SPU id) and, once it ends, the wait itself
// (kind 3: channel, SPU PC, SPU id).
void trace_run_before_wait(const spu_context* ctx, u64 now) {
  if (t_run_since == 0) return;
  const u32 pc = ctx->pc & SPU_LS_MASK & ~3u;
  const u8* w = ctx->ls_ptr + pc;
  const u32 word = static_cast<u32>(w[0]) << 24 | static_cast<u32>(w[1]) << 16 | static_cast<u32>(w[2]) << 8 | w[3];
  ps3_ftrace_span_slot(FTRACE_SPU_RUN, static_cast<u32>(ctx->resv.image_id), word, ctx->thread_id, t_run_since, now);
}

void trace_wait(const spu_context* ctx, u32 channel, u64 start) {
  const u64 now = ps3_ftrace_now();
  ps3_ftrace_span_slot(FTRACE_SPU_WAIT, channel, ctx->pc & SPU_LS_MASK, ctx->thread_id, start, now);
  t_run_since = now;
}

// Under the ring's lock: the producer on another thread changes the count under it.
u32 ring_count(spu_ring* r) {
  spu_ring_lock(r);
  u32 n = r->count;
  spu_ring_unlock(r);
  return n;
}

}  // namespace

u64 (*spu_clock_source)() = nullptr;

u64 spu_clock_ns() {
  if (spu_clock_source) return spu_clock_source();
  static const u64 freq = host_perf_frequency();
  u64 c = host_perf_counter();
  return c / freq * 1000000000ull + c % freq * 1000000000ull / freq;
}

bool spu_blocking_mode() {
  int b = g_blocking.load(std::memory_order_acquire);
  if (VM_LIKELY(b >= 0)) return b != 0;
  int want = env_present("SPU_CH_BLOCK") ? 1 : 0;
  int expected = -1;
  g_blocking.compare_exchange_strong(expected, want, std::memory_order_acq_rel);
  return g_blocking.load(std::memory_order_acquire) != 0;
}

void spu_blocking_mode_enable() { g_blocking.store(1, std::memory_order_release); }

// Lost-line check: an armed reservation-lost event whose line no longer holds what
// GETLLAR copied loses its reservation and raises 0x400.
void spu_lost_line_check(spu_context* ctx) {
  if (!(ctx->event_mask & SPU_EVENT_LOCKLINE_LOST) || !vm_base) return;
  std::atomic_ref<u32> valid(ctx->resv.resv_valid);
  u32 line = std::atomic_ref<u32>(ctx->resv.resv_addr).load(std::memory_order_relaxed);
  if (!valid.load(std::memory_order_acquire) || line == 0) return;
  if (std::memcmp(vm_base + line, ctx->resv_copy, 128) == 0) return;
  spu_lockline_lock();
  bool lost = valid.load(std::memory_order_relaxed) != 0;
  if (lost) {
    valid.store(0, std::memory_order_relaxed);
    spu_resv_holder_clear(&ctx->resv);
  }
  spu_lockline_unlock();
  if (lost) std::atomic_ref<u32>(ctx->resv.event_status).fetch_or(SPU_EVENT_LOCKLINE_LOST);
}

bool spu_channel_ready(spu_context* ctx, u32 channel) {
  switch (channel) {
    case SPU_RdEventStat:
      spu_lost_line_check(ctx);
      return (ctx->event_mask & std::atomic_ref<u32>(ctx->resv.event_status).load()) != 0;
    case SPU_RdSigNotify1: return ring_count(&ctx->snr1) != 0;
    case SPU_RdSigNotify2: return ring_count(&ctx->snr2) != 0;
    case SPU_RdInMbox: return ctx->staged_count != 0 || ring_count(&ctx->in_mbox) != 0;
    default: return true;
  }
}

void spu_channel_wait(spu_context* ctx, u32 channel) {
  if (!spu_blocking_mode() || spu_channel_ready(ctx, channel)) return;
  u64 n = g_blocks.fetch_add(1, std::memory_order_relaxed);
  if (n < 50 || n % 512 == 0)
    std::fprintf(stderr, "[ch-block] spu=%X pc=0x%05X op=%s ch=%u evstat=0x%X evmask=0x%X\n", ctx->thread_id,
                 ctx->pc & SPU_LS_MASK, "rdch", channel, std::atomic_ref<u32>(ctx->resv.event_status).load(),
                 ctx->event_mask);
  std::atomic_ref<u32>(ctx->run_state).store(8, std::memory_order_release);
  spu_lockstep_release(ctx);
  const bool tracing = ps3_ftrace_recording();
  u64 trace_start = 0;
  if (VM_UNLIKELY(tracing)) {
    trace_start = ps3_ftrace_now();
    trace_run_before_wait(ctx, trace_start);
  }
  u64 start = spu_clock_ns();
  u64 reported = 0;  // multiples of 2000 ms already reported
  for (;;) {
    if (std::atomic_ref<u32>(ctx->stop_request).load(std::memory_order_acquire)) {
      spu_lockstep_acquire(ctx);
      if (std::atomic_ref<u32>(ctx->stop_request).load(std::memory_order_acquire)) {
        std::atomic_ref<u32>(ctx->run_state).store(0, std::memory_order_release);
        if (VM_UNLIKELY(tracing)) trace_wait(ctx, channel, trace_start);
        spu_halt(ctx);
        return;  // no driver: the read goes on with what the channel holds
      }
    }
    host_word_lock(&ctx->wake_lock);
    bool ready = spu_channel_ready(ctx, channel);
    if (!ready) host_word_cond_wait(&ctx->wake_cv, &ctx->wake_lock, 10);
    host_word_unlock(&ctx->wake_lock);
    if (ready || spu_channel_ready(ctx, channel)) break;
    u64 waited_ms = (spu_clock_ns() - start) / 1000000;
    if (waited_ms / 2000 > reported) {
      reported = waited_ms / 2000;
      std::fprintf(stderr, "[ch-wait] spu=%X pc=0x%05X ch=%u waited=%llums evstat=0x%X evmask=0x%X resv[valid=%d ea=0x%08X]\n",
                   ctx->thread_id, ctx->pc & SPU_LS_MASK, channel, static_cast<unsigned long long>(waited_ms),
                   std::atomic_ref<u32>(ctx->resv.event_status).load(), ctx->event_mask,
                   static_cast<int>(std::atomic_ref<u32>(ctx->resv.resv_valid).load()),
                   std::atomic_ref<u32>(ctx->resv.resv_addr).load());
    }
  }
  spu_lockstep_acquire(ctx);
  std::atomic_ref<u32>(ctx->run_state).store(1, std::memory_order_release);
  if (VM_UNLIKELY(tracing)) trace_wait(ctx, channel, trace_start);
}

void spu_wake(spu_context* ctx) {
  if (!ctx) return;
  host_word_lock(&ctx->wake_lock);
  host_word_unlock(&ctx->wake_lock);
  host_word_cond_broadcast(&ctx->wake_cv);
}

void spu_wake_resv(spu_resv_state* resv) {
  if (!resv) return;
  spu_wake(reinterpret_cast<spu_context*>(reinterpret_cast<u8*>(resv) - offsetof(spu_context, resv)));
}

u32 spu_in_mbox_pop(spu_context* ctx) { return spu_ring_pop(&ctx->in_mbox); }

void spu_channel_wait_reset_for_tests() {
  g_blocking.store(-1);
  g_blocks.store(0);
  t_run_since = 0;
}
