// Kernel timers: each started timer runs a host thread ("lv2 timer") that sends one
// event per period to its connected queue. The thread waits for each expiry as a
// deadline on the microsecond clock, so the mean interval is the period (not the
// period rounded down to whole milliseconds); the events' fourth words advance by
// exactly one period per tick that reached an existing queue.
//
// Every start makes its own run record, shared by the starter and the thread: a stop
// that gives up waiting for the thread leaves the record to it, so an old thread never
// reads a reused timer. Start, stop and destroy of one id are ordered by the timer's
// own lock; a free timer is claimed by an atomic exchange.
#include "host/host.h"
#include "lv2/lv2_time.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "guest_endian.h"
#include "lv2/event.h"
#include "ppu/vm.h"

namespace {

constexpr u64 k_short_wait_us = 2000;  // the last stretch before an expiry is one precise sleep

struct timer_run {
  std::atomic<u32> stop{0};
  host_event* stop_event = nullptr;
  u64 period = 0;
  u64 next_expiry = 0;  // the nominal time of the next tick (the events' fourth word)
  ~timer_run() { host_event_destroy(stop_event); }
};

struct lv2_timer {
  std::atomic<u32> in_use{0};
  std::mutex lock;  // orders start, stop and destroy
  u32 running = 0;
  // The connection, read by the thread at every tick.
  std::atomic<u32> queue{0};
  std::atomic<u64> source{0}, data1{0}, data2{0};
  std::shared_ptr<timer_run> run;
  host_thread_handle* thread = nullptr;
};

lv2_timer g_timers[LV2_TIMERS];

struct thread_start {
  lv2_timer* timer;
  std::shared_ptr<timer_run> run;
};

// Waits until time_now_us reaches `when` or the stop flag is set; false when stopped.
bool wait_until(timer_run& r, u64 when) {
  for (;;) {
    if (r.stop.load(std::memory_order_acquire)) return false;
    const u64 now = time_now_us();
    if (now >= when) return true;
    const u64 left = when - now;
    if (left > k_short_wait_us) {
      host_event_wait(r.stop_event, static_cast<int>((left - k_short_wait_us / 2) / 1000));
    } else {
      host_sleep_precise_us(left);
    }
  }
}

void timer_thread(void* p) {
  thread_start* start = static_cast<thread_start*>(p);
  lv2_timer& t = *start->timer;
  std::shared_ptr<timer_run> run = std::move(start->run);
  delete start;
  host_thread_set_name("lv2 timer");
  u64 wake = run->next_expiry;
  while (wait_until(*run, wake)) {
    const u32 q = t.queue.load(std::memory_order_acquire);
    if (run->stop.load(std::memory_order_acquire)) break;  // stopped during the wait: the record may be reused
    if (q >= 1 && q <= EVENT_QUEUES)
      event_queue_send_counted(q, t.source.load(std::memory_order_relaxed), t.data1.load(std::memory_order_relaxed),
                               t.data2.load(std::memory_order_relaxed), &run->next_expiry, run->period);
    wake += run->period;
  }
}

lv2_timer* live_timer(u64 id) {
  if (id < 1 || id > LV2_TIMERS) return nullptr;
  lv2_timer& t = g_timers[id - 1];
  return t.in_use.load(std::memory_order_acquire) ? &t : nullptr;
}

// Stops a running timer (its lock held).
void stop_locked(lv2_timer& t) {
  t.running = 0;
  t.run->stop.store(1, std::memory_order_release);
  host_event_set(t.run->stop_event);
  if (host_thread_wait(t.thread, LV2_TIMER_STOP_WAIT_MS)) {
    host_thread_join(t.thread);
  } else {
    host_thread_detach(t.thread);  // it ends on its own and drops its run record then
  }
  t.thread = nullptr;
  t.run.reset();
}

}  // namespace

i64 timer_create(ppu_context* ctx) {
  const u32 out = static_cast<u32>(ctx->gpr[3]);
  for (u32 i = 0; i < LV2_TIMERS; i++) {
    u32 expected = 0;
    lv2_timer& t = g_timers[i];
    if (!t.in_use.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) continue;
    std::lock_guard<std::mutex> hold(t.lock);
    t.running = 0;
    t.queue.store(0);
    t.source.store(0);
    t.data1.store(0);
    t.data2.store(0);
    if (out != 0) be_store32(vm_ptr(out), i + 1);
    return 0;
  }
  return lv2_code(CELL_EAGAIN);
}

i64 timer_destroy(ppu_context* ctx) {
  lv2_timer* t = live_timer(static_cast<u32>(ctx->gpr[3]));
  if (t == nullptr) return lv2_code(CELL_ESRCH);
  std::lock_guard<std::mutex> hold(t->lock);
  if (!t->in_use.load(std::memory_order_relaxed)) return lv2_code(CELL_ESRCH);
  if (t->running) stop_locked(*t);
  t->in_use.store(0, std::memory_order_release);
  return 0;
}

i64 timer_start(ppu_context* ctx) {
  lv2_timer* t = live_timer(static_cast<u32>(ctx->gpr[3]));
  const u64 period = ctx->gpr[5];
  if (t == nullptr) return lv2_code(CELL_ESRCH);
  std::lock_guard<std::mutex> hold(t->lock);
  if (!t->in_use.load(std::memory_order_relaxed)) return lv2_code(CELL_ESRCH);
  if (t->running) return lv2_code(CELL_EBUSY);
  if (period == 0) return lv2_code(CELL_EINVAL);
  auto run = std::make_shared<timer_run>();
  run->period = period;
  run->next_expiry = time_now_us() + period;
  run->stop_event = host_event_create(true, false);
  t->thread = host_thread_start(timer_thread, new thread_start{t, run}, 0, "lv2 timer");
  if (t->thread == nullptr) return lv2_code(CELL_EAGAIN);
  t->run = std::move(run);
  t->running = 1;
  return 0;
}

i64 timer_stop(ppu_context* ctx) {
  lv2_timer* t = live_timer(static_cast<u32>(ctx->gpr[3]));
  if (t == nullptr) return lv2_code(CELL_ESRCH);
  std::lock_guard<std::mutex> hold(t->lock);
  if (!t->in_use.load(std::memory_order_relaxed)) return lv2_code(CELL_ESRCH);
  if (t->running) stop_locked(*t);
  return 0;
}

i64 timer_connect_event_queue(ppu_context* ctx) {
  lv2_timer* t = live_timer(static_cast<u32>(ctx->gpr[3]));
  const u64 q = static_cast<u32>(ctx->gpr[4]);
  if (t == nullptr || q < 1 || q > EVENT_QUEUES) return lv2_code(CELL_ESRCH);
  t->source.store(ctx->gpr[5]);
  t->data1.store(ctx->gpr[6]);
  t->data2.store(ctx->gpr[7]);
  t->queue.store(static_cast<u32>(q), std::memory_order_release);  // the queue is checked at each tick
  return 0;
}

i64 timer_disconnect_event_queue(ppu_context* ctx) {
  lv2_timer* t = live_timer(static_cast<u32>(ctx->gpr[3]));
  if (t == nullptr) return lv2_code(CELL_ESRCH);
  t->queue.store(0, std::memory_order_release);
  return 0;
}

void timer_table_reset() {
  for (lv2_timer& t : g_timers) {
    std::lock_guard<std::mutex> hold(t.lock);
    if (t.running) stop_locked(t);
    t.in_use.store(0);
    t.queue.store(0);
  }
}
