// The FIFO kick that wakes the render thread when the game stores the put word (or
// polls the reference word while the queue is idle), and the publication of queued
// reference values into the guest reference word, one at a time.
#include <cstdio>

#include "gcm/gcm_internal.h"
#include "gcm/gcm_pacing.h"
#include "ppu/store_protocol.h"

namespace {

std::atomic<host_event*> g_kick_event{nullptr};
std::atomic<u32> g_kick_installed{0};

// True for the kick that sets the pending flag (the one that must signal).
bool g_kick_pending_take_signal() {
  return g_gcm_pacing.kick_pending.load(std::memory_order_relaxed) == 0 &&
         g_gcm_pacing.kick_pending.exchange(1, std::memory_order_acq_rel) == 0;
}

}  // namespace

host_event* cellGcm_fifo_kick_event() {
  host_event* e = g_kick_event.load(std::memory_order_acquire);
  if (e == nullptr) {
    host_event* fresh = host_event_create(false, false);
    if (fresh == nullptr) return nullptr;
    if (g_kick_event.compare_exchange_strong(e, fresh, std::memory_order_acq_rel)) {
      e = fresh;
    } else {
      host_event_destroy(fresh);
    }
  }
  g_kick_installed.store(1, std::memory_order_release);
  return e;
}

// One host signal per idle period: the kick-pending flag stays set until the render
// thread's wait takes it, so a game polling in a loop costs no system call per poll.
void cellGcm_fifo_kick_signal() {
  if (g_kick_pending_take_signal()) {
    if (host_event* e = g_kick_event.load(std::memory_order_acquire)) {
      host_event_set(e);
      g_gcm_pacing.kick_signals.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

void cellGcm_put_on_store() {
  if (!gcm_sw().ppu_put_kick) return;
  g_gcm_pacing.ppu_put_kicks.fetch_add(1, std::memory_order_relaxed);
  if (g_kick_installed.load(std::memory_order_acquire) != 0) cellGcm_fifo_kick_signal();
}

void cellGcm_fifo_kick_wait(u32 ms) {
  const bool perf = gcm_sw().perf;
  const u64 start = perf ? g_gcm_pacing_host.now_ns() : 0;
  host_event* e = gcm_sw().fifo_kick ? cellGcm_fifo_kick_event() : nullptr;
  if (e != nullptr) {
    host_event_wait(e, static_cast<int>(ms));
  } else {
    g_gcm_pacing_host.sleep_ms(ms);
  }
  // Taken after the wake and before the drain that follows: a kick from now on signals
  // again, and one made before this point is seen by that drain.
  g_gcm_pacing.kick_pending.store(0, std::memory_order_release);
  if (perf) g_gcm_pacing.kick_wait_ns.fetch_add(g_gcm_pacing_host.now_ns() - start, std::memory_order_relaxed);
}

void cellGcm_ref_on_poll() { cellGcm_ref_publish(true, true); }

// Steps, in order: take the fence-ring lock (or return when try_lock finds it held);
// idle when every queued value is published; else, unless the last publication is
// younger than 1 ms (3 ms after one that released a user command), store the next value
// into the reference word, release the oldest user command whose references are all
// published now, and note the time; after unlocking, hand the released command to the
// pump, and kick the walker when asked and the queue is idle.
void cellGcm_ref_publish(bool try_lock, bool kick_when_idle) {
  gcm_fence_ring& f = g_gcm_fence;
  std::unique_lock<std::shared_mutex> hold(f.lock, std::defer_lock);
  if (try_lock) {
    if (!hold.try_lock()) return;
  } else {
    hold.lock();
  }
  bool idle = f.published == f.queued;
  bool released = false;
  u32 command = 0;
  if (!idle) {
    const u64 now = g_gcm_pacing_host.now_ns();
    const u64 wait = f.last_released_command != 0 ? GCM_REF_AFTER_COMMAND_NS : GCM_REF_PERIOD_NS;
    const bool too_soon = f.have_last != 0 && now >= f.last_publication_ns && now - f.last_publication_ns < wait;
    if (!too_soon) {
      vm_store32_hle(gcm_base() + GCM_REF_OFFSET, f.values[f.published % GCM_FENCE_VALUES]);
      f.published += 1;
      if (f.command_read != f.command_write) {
        const gcm_fence_ring::user_command& c = f.commands[f.command_read % GCM_USER_COMMANDS];
        if (static_cast<i32>(f.published - c.seq) >= 0) {
          command = c.value;
          f.command_read += 1;
          released = true;
        }
      }
      f.last_publication_ns = now;
      f.have_last = 1;
      f.last_released_command = released ? 1 : 0;
      f.publications += 1;
      idle = f.published == f.queued;
    }
  }
  hold.unlock();
  if (released) gcm_release_user_command(command);
  if (kick_when_idle && idle && g_kick_installed.load(std::memory_order_acquire) != 0) cellGcm_fifo_kick_signal();
}

void gcm_fifo_kick_test_reset() {
  g_gcm_pacing.kick_pending.store(0);
  g_gcm_pacing.kick_signals.store(0);
  g_gcm_pacing.ppu_put_kicks.store(0);
}
