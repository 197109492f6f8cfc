// The SPURS host kernel: start and tear-down of an instance's threads, the kernel
// thread's passes, the workload selection with its locked commit, and the dispatch to a
// worker.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gcm/rsx_state.h"
#include "host/host_word_sync.h"
#include "ppu/env_switch.h"
#include "spu/spu_hooks.h"
#include "spu/spu_workload.h"
#include "spurs/edge_prof.h"
#include "spurs/spurs.h"
#include "spurs/spurs_kernel.h"

// Both the workers and the kernel thread are created through this pointer, and a null result
// counts as a failed start. A replacement has to be in place before spurs_kernel_start runs.
host_thread_handle* (*g_spurs_thread_start)(host_thread_fn, void*, std::size_t, const char*) = host_thread_start;

namespace {

env_switch_table<spurs_kernel_switches> g_switches;

spurs_kernel_switches read_switches() {
  spurs_kernel_switches s{};
  s.no_pm = env_present("PS3_NO_SPURS_PM");
  const char* probe = env_text("SPURS_IDLE_PROBE");
  // Only the first character is tested, so "0" and "01" both leave the probe off.
  s.probe = probe != nullptr && probe[0] != '0';
  s.idle_max = SPURS_IDLE_MAX_DEFAULT;
  if (const char* max = env_text("SPURS_IDLE_MAX")) {
    const long v = std::atol(max);
    // atol gives 0 for text that is no number, so such text sets idle_max to 0. The idle counts
    // then stay at 0 and a probing tick has no back-off. The upper limit also bounds the shift by
    // idle[wid] in spurs_kernel_select.
    s.idle_max = v < 1 ? 0 : v > static_cast<long>(SPURS_IDLE_MAX_LIMIT) ? SPURS_IDLE_MAX_LIMIT : static_cast<u32>(v);
  }
  s.worker_wake = !env_equals("HALYARD_SPURS_WORKER_WAKE", "0");
  s.store_wake = env_equals("HALYARD_SPURS_STORE_WAKE", "1");
  const char* perf = env_text("PERF");
  s.perf = perf != nullptr && std::atol(perf) != 0;
  s.dump_miss = env_text("SPU_DUMP_MISS");
  return s;
}

// The selection uses the count minus one as a mask and keeps one bit per wid in a u32, so both
// counts must be powers of two no greater than 32.
u32 wid_count(const spurs_instance* in) { return in->spurs2.load() != 0 ? SPURS_WORKLOADS : SPURS_WORKLOADS_GEN1; }

// Writes the policy module's bytes for offline translation.
void dump_miss(const char* folder, u32 wid, u64 fp, const u8* bytes, u32 size) {
  char path[1024];
  std::snprintf(path, sizeof path, "%s/spujob_%016" PRIX64 "_%u.bin", folder, fp, size);
  std::FILE* f = host_fopen(path, "wb");
  if (f == nullptr) {
    std::printf("[cellSpurs] wid=%u PM dump to %s failed\n", wid, path);
    return;
  }
  const bool ok = std::fwrite(bytes, 1, size, f) == size;
  // fclose stands first in the condition so that the file is closed after a short write too.
  if (std::fclose(f) == 0 && ok) std::printf("[cellSpurs] wid=%u PM dumped to %s\n", wid, path);
}

// The wid's policy module through the cache (workload-table lock held): false skips it.
bool pm_resolved(u32 wid) {
  // Status 1 is resolved, -1 is failed, and anything else means not looked up yet. Both outcomes
  // are kept, so the hashing, the log line and the dump happen once per entry until its status is
  // cleared elsewhere.
  spurs_pm_cache_entry& c = g_spurs_pm_cache[wid];
  if (c.status == 1) return true;
  if (c.status == -1) return false;
  const spurs_workload_slot& s = g_spurs_slots[wid];
  // The guest range is checked before a pointer is made from it. An empty or out-of-range module
  // is fingerprinted as zero bytes, skips the lookup and ends as failed without a dump.
  const bool inside = s.pm_size != 0 && spurs_guest_range_ok(s.pm, s.pm_size);
  const u8* bytes = inside ? spurs_ptr(s.pm) : nullptr;
  const u64 fp = spu_image_fingerprint(bytes, inside ? s.pm_size : 0);
  i32 image = 0;
  const spu_fn entry = inside ? spu_workload_lookup(fp, &image) : nullptr;
  if (entry != nullptr) {
    c.entry = entry;
    c.image = image;
    c.status = 1;
    std::printf("[cellSpurs] wid=%u PM resolved (fp=0x%016" PRIX64 " image=%d)\n", wid, fp, image);
    return true;
  }
  c.status = -1;
  std::printf("[cellSpurs] wid=%u PM NOT LIFTED (fp=0x%016" PRIX64 " size=%u) -- workload will not run\n", wid, fp,
              s.pm_size);
  const char* folder = spurs_kernel_sw().dump_miss;
  if (folder != nullptr && inside) dump_miss(folder, wid, fp, bytes, s.pm_size);
  return false;
}

// The contention byte (or the wid's nibble) becomes the wid's active count, in a locked
// line update.
void store_contention(spurs_instance* in, u32 wid) {
  const u32 spurs = in->addr.load();
  spu_lockline_lock();
  // Wids 16 apart share a byte: 18 & 15 is 2, the byte of wid 2. The read and the write must
  // therefore stay under one hold of the lock-line lock, or the other wid's count could be lost.
  // The caller holds the instance lock, which guards active[].
  u8* byte = spurs_ptr(spurs + SPURS_OFF_CONTENTION + (wid & 15));
  *byte = spurs_nibble_put(*byte, wid, in->spurs2.load() != 0, in->active[wid]);
  spurs_line_notify_unlock(spurs);
}

void wake_everyone(spurs_instance* in) {
  spurs_wake_all(in);
  // Depending on the worker_wake switch a worker sleeps on its own word or on the instance's, so
  // tear-down signals both.
  for (spurs_worker& w : in->workers) host_word_cond_broadcast(&w.cond);
}

// Joins and forgets every thread of the instance (no lock held).
void join_threads(host_thread_handle* kernel, host_thread_handle* const* workers) {
  // Handles of threads that were never started arrive here as null, so host_thread_join has to
  // accept null.
  host_thread_join(kernel);
  for (u32 j = 0; j < SPURS_MAX_SPUS; j++) host_thread_join(workers[j]);
}

}  // namespace

const spurs_kernel_switches& spurs_kernel_sw() { return g_switches.get(read_switches); }
void spurs_kernel_reset() { g_switches.reset(); }

// ---- Start and tear-down ---------------------------------------------------------------

u32 spurs_kernel_start(spurs_instance* in) {
  // 1.
  in->exiting = 0;
  in->wake = 0;
  in->rotate = in->ticks = 0;
  g_spu_spurs_hooks.kernel_choice = spurs_kernel_choice;
  g_spu_spurs_hooks.line_written = spurs_line_written;
  g_rsx_hooks.release_line_wake = spurs_kernel_wake;
  std::memset(in->active, 0, sizeof in->active);
  std::memset(in->idle, 0, sizeof in->idle);
  // 2-3.
  bool failed = false;
  const u32 nspus = in->nspus.load();
  // The loop covers every slot, not just the first nspus, and goes on after a failure. Slots
  // without a thread thus get a null handle, which the tear-down relies on.
  for (u32 j = 0; j < SPURS_MAX_SPUS; j++) {
    spurs_worker& w = in->workers[j];
    w.instance = in;
    w.spu = j;
    w.wid = w.spurs = w.pm_size = 0;
    w.entry = nullptr;
    w.image = 0;
    w.run = 0;
    w.pm = nullptr;
    w.data = 0;
    w.thread = nullptr;
    w.cond = 0;
    if (j < nspus && !failed) {
      // The new thread reads its worker record at once, so all the fields are set before this
      // call.
      w.thread = g_spurs_thread_start(spurs_pm_worker_main, &w, SPURS_THREAD_STACK, "spurs pm");
      failed = w.thread == nullptr;
    }
  }
  if (!failed) {
    in->kernel = g_spurs_thread_start(spurs_kernel_main, in, SPURS_THREAD_STACK, "spurs kernel");
    failed = in->kernel == nullptr;
  }
  // 5. A thread that cannot be created tears the others down.
  if (failed) {
    // spurs_kernel_join expects the lock to be held and exiting to be set. Setting exiting under
    // the lock keeps a thread from testing the old value and then sleeping through the wake-up.
    spurs_lock(in);
    in->exiting = 1;
    spurs_kernel_join(in);
    in->exiting = 0;
    spurs_unlock(in);
    return SPURS_ERR_NO_RESOURCE;
  }
  // 4.
  if (spurs_kernel_sw().store_wake) {
    spu_lockline_lock();
    // The flag is tested and set under the lock-line lock, so starting an instance again does not
    // add its watcher twice.
    if (in->watch_installed == 0) {
      spu_line_watch_add(&in->watcher, in->addr.load(), spurs_line_watch_callback, in);
      in->watch_installed = 1;
    }
    spu_lockline_unlock();
  }
  return 0;
}

// Called with the instance lock held and exiting already set; returns with the lock held again.
// The handles are moved out and nulled before the lock is dropped, so a second caller finds
// nothing left to join. The lock must be free during the joins because the threads need it to
// leave their waits and see exiting.
void spurs_kernel_join(spurs_instance* in) {
  wake_everyone(in);
  host_thread_handle* kernel = in->kernel;
  host_thread_handle* workers[SPURS_MAX_SPUS];
  in->kernel = nullptr;
  for (u32 j = 0; j < SPURS_MAX_SPUS; j++) {
    workers[j] = in->workers[j].thread;
    in->workers[j].thread = nullptr;
  }
  spurs_unlock(in);
  join_threads(kernel, workers);
  spurs_lock(in);
}

// ---- The kernel thread -----------------------------------------------------------------

void spurs_kernel_main(void* arg) {
  spurs_instance* in = static_cast<spurs_instance*>(arg);
  // 1.
  spurs_set_thread_name("spurs kernel");
  host_thread()->spurs_bookkeeping = 1;
  spurs_lock(in);
  const spurs_kernel_switches& sw = spurs_kernel_sw();
  // 2. Only wake-ups are absorbed.
  if (sw.no_pm) {
    while (in->exiting.load() == 0) {
      if (in->wake.exchange(0) != 0) continue;
      host_word_cond_wait(&in->cond, &in->lock, SPURS_KERNEL_SLEEP_MS);
      in->wake = 0;
    }
    spurs_unlock(in);
    return;
  }
  // 3.
  u32 woken = 0;
  while (in->exiting.load() == 0) {
    bool tick;
    if (in->wake.exchange(0) != 0) {
      // On a busy instance the timed wait is not reached, so every SPURS_WOKEN_PER_TICK wake-ups
      // stand in for one tick.
      tick = ++woken >= SPURS_WOKEN_PER_TICK;
      if (tick) woken = 0;
      // A stream of wake-ups would otherwise keep the lock taken from one pass to the
      // next: a handler waiting for it gets in here.
      spurs_unlock(in);
      host_thread_yield();
      spurs_lock(in);
    } else {
      host_word_cond_wait(&in->cond, &in->lock, SPURS_KERNEL_SLEEP_MS);
      // The pass that follows covers wake-ups that came during the wait. It counts as a tick
      // whatever ended the wait.
      in->wake = 0;
      woken = 0;
      tick = true;
    }
    // Both branches let go of the lock, so tear-down may have begun since the loop test.
    if (in->exiting.load() != 0) break;
    spurs_kernel_pass(in, tick);
  }
  // 4.
  spurs_unlock(in);
}

// Runs with the instance lock held. The locks nest as instance, workload table, lock line, and new
// code must keep that order.
void spurs_kernel_pass(spurs_instance* in, bool tick) {
  host_rwlock_lock_exclusive(spurs_workload_lock());
  if (tick) in->ticks++;
  const u32 enabled = spurs_load32(in->addr.load() + SPURS_OFF_ENABLED);
  const u32 nspus = in->nspus.load();
  for (u32 j = 0; j < nspus; j++) {
    // A non-zero run means the worker still owns its record. The acquire pairs with the worker's
    // release when it finishes.
    if (in->workers[j].run.load(std::memory_order_acquire) != 0) continue;
    const i32 wid = spurs_kernel_select(in, j, enabled, tick);
    // A worker with nothing to run does not end the pass, because priorities are stored per SPU
    // and the next one may accept a workload.
    if (wid >= 0) spurs_kernel_dispatch(in, j, static_cast<u32>(wid));
  }
  host_rwlock_unlock_exclusive(spurs_workload_lock());
}

// ---- Selection ---------------------------------------------------------------------------

i32 spurs_kernel_select(spurs_instance* in, u32 j, u32 enabled, bool tick) {
  // Works in two stages: a scan picks a candidate without the lock-line lock, then the commit
  // takes that lock and checks the reason again. A candidate that lost its reason is excluded and
  // the scan repeats, so there are at most as many rounds as wids.
  const u32 spurs = in->addr.load();
  const bool spurs2 = in->spurs2.load() != 0;
  const bool probe = spurs_kernel_sw().probe;
  const u32 count = wid_count(in), mask = count - 1;
  const u8 receiver = spurs_load8(spurs + SPURS_OFF_FLAG_RECEIVER);
  const u32 flag = spurs_load32(spurs + SPURS_OFF_FLAG_WORD);
  u32 excluded = 0;
  for (;;) {
    // 1-4.
    i32 best = -1;
    u32 best_class = 3, best_priority = 0xFF;
    for (u32 i = 0; i < count; i++) {
      // The scan starts after the last pick and wraps: with a mask of 15 and rotate at 14 the
      // order is 14, 15, 0, 1.
      const u32 wid = (in->rotate + i) & mask;
      if ((excluded >> wid) & 1) continue;
      if ((enabled & spurs_enabled_bit(wid)) == 0) continue;
      if (spurs_load8(spurs + spurs_state_off(wid)) != SPURS_STATE_RUNNABLE) continue;
      const spurs_workload_slot& s = g_spurs_slots[wid];
      if (s.in_use == 0 || s.owner != spurs) continue;
      const u32 priority = spurs_load8(spurs + spurs_info_off(wid) + SPURS_INFO_PRIORITY + j);
      if (priority == 0) continue;
      const u32 max = spurs_nibble_get(spurs_load8(spurs + SPURS_OFF_MAX_CONT + (wid & 15)), wid, spurs2);
      const u32 active = in->active[wid];
      if (max == 0 || active >= max) continue;
      // Placed after the cheap tests because the first call for a wid hashes the whole module and
      // may log and dump it.
      if (!pm_resolved(wid)) continue;
      const u32 ready = spurs_load8(spurs + SPURS_OFF_READY + wid);
      const u32 second = !spurs2 && wid < 16 ? spurs_load8(spurs + SPURS_OFF_IDLE_REQ + wid) : 0;
      const bool signal = (spurs_load16(spurs + spurs_signal_off(wid)) & spurs_signal_bit(wid)) != 0;
      const bool flagged = receiver == wid && flag == 0;
      u32 klass;
      // Without the probe, ready 3 and second 2 give class 0 while active is below 3, class 1 at 3
      // or 4, and no class from 5 on, unless a signal or the flag applies. With the probe any
      // non-zero ready is class 0, so class 1 does not occur; class 2 then tries a quiet workload
      // on a tick, every 8th one when its idle count is 3.
      if (probe ? (ready != 0 || signal || flagged) : (active < ready || signal || flagged)) klass = 0;
      else if (ready != 0 && second != 0 && active != 0 && active < ready + second) klass = 1;
      else if (probe && tick && (in->ticks % (1u << in->idle[wid])) == 0) klass = 2;
      else continue;
      // The lower class wins before priority is looked at, and then the lower priority number. A
      // full tie keeps the earlier wid in scan order, which is what makes the rotation fair.
      if (klass < best_class || (klass == best_class && priority < best_priority)) {
        best = static_cast<i32>(wid);
        best_class = klass;
        best_priority = priority;
      }
    }
    // 5.
    if (best < 0) return -1;
    // 6. The commit, with the reason checked again under the lock-line lock.
    const u32 wid = static_cast<u32>(best);
    spu_lockline_lock();
    u8* ready = spurs_ptr(spurs + SPURS_OFF_READY + wid);
    u8* signal = spurs_ptr(spurs + spurs_signal_off(wid));
    u8* flag_word = spurs_ptr(spurs + SPURS_OFF_FLAG_WORD);
    const bool has_signal = (be_load16(signal) & spurs_signal_bit(wid)) != 0;
    const bool now_receiver = spurs_load8(spurs + SPURS_OFF_FLAG_RECEIVER) == wid;
    const bool raised = now_receiver && be_load32(flag_word) == 0;
    // Guest code can change these bytes between the scan and this lock. The probe skips the test,
    // since a class 2 pick needs no pending reason.
    if (!probe && *ready == 0 && !has_signal && !raised) {
      spurs_line_notify_unlock(spurs);
      excluded |= 1u << wid;
      continue;
    }
    in->rotate = (wid + 1) & mask;
    if (best_class <= 1) in->idle[wid] = 0;
    // With the probe each dispatch uses up one ready count. Without it the count is left alone and
    // compared with active instead.
    if (probe && *ready != 0) --*ready;
    if (has_signal) be_store16(signal, static_cast<u16>(be_load16(signal) & ~spurs_signal_bit(wid)));
    if (now_receiver) be_store32(flag_word, SPURS_FLAG_CLEAR);
    spurs_line_notify_unlock(spurs);
    return best;
  }
}

void spurs_kernel_dispatch(spurs_instance* in, u32 j, u32 wid) {
  spurs_worker& w = in->workers[j];
  const spurs_workload_slot& s = g_spurs_slots[wid];
  const u32 spurs = in->addr.load();
  w.entry = g_spurs_pm_cache[wid].entry;
  w.image = g_spurs_pm_cache[wid].image;
  w.pm = spurs_ptr(s.pm);
  w.pm_size = s.pm_size;
  w.data = spurs_load64(spurs + spurs_info_off(wid) + SPURS_INFO_DATA);
  w.wid = wid;
  w.spurs = spurs;
  // Counted here and not in the worker, so the next selection in the same pass sees it: with a
  // maximum of 1, a second worker is refused.
  in->active[wid]++;
  store_contention(in, wid);
  // Published last: the release makes the fields above visible to the worker that sees run set.
  w.run.store(1, std::memory_order_release);
  if (spurs_kernel_sw().worker_wake) host_word_cond_broadcast(&w.cond);
  else spurs_wake_all(in);
}

// ---- The worker thread --------------------------------------------------------------------

void spurs_pm_worker_main(void* arg) {
  spurs_worker* w = static_cast<spurs_worker*>(arg);
  spurs_instance* in = w->instance;
  host_thread_state* t = host_thread();
  // 1.
  spurs_set_thread_name("spurs pm");
  const spurs_kernel_switches& sw = spurs_kernel_sw();
  host_thread_set_stack_guarantee(SPURS_WORKER_STACK_GUARANTEE);
  t->spurs_bookkeeping = 1;
  spurs_lock(in);
  // Must agree with the word spurs_kernel_dispatch signals, which the same switch chooses.
  u64* cond = sw.worker_wake ? &w->cond : &in->cond;
  for (;;) {
    // 2.
    while (w->run.load(std::memory_order_acquire) == 0) {
      // Reached only while run is 0, so work already dispatched is still carried out during
      // tear-down.
      if (in->exiting.load() != 0) {
        spurs_unlock(in);
        return;
      }
      host_word_cond_wait(cond, &in->lock, -1);
      if (w->run.load(std::memory_order_acquire) == 0 && in->exiting.load() == 0) spurs_gprof_add_idle_wake();
    }
    // 3. The run, without the instance lock.
    t->spurs_bookkeeping = 0;
    const u32 wid = w->wid;
    const i32 image = w->image;
    // The record can be read without the lock from here on, because the kernel thread leaves a
    // worker alone while its run is set.
    spurs_unlock(in);
    // Spans while the probe is on: the thread's job flag is never set on a worker here.
    const bool span = edge_prof_enabled != 0;
    if (span) edge_prof_span_begin(image);
    const u64 start = sw.perf ? host_perf_counter() : 0;
    spurs_pm_run(w->entry, image, w->pm, w->pm_size, w->data, wid, w->spurs, w->spu);
    if (sw.perf) spurs_gprof_add_run(host_perf_counter() - start);
    if (span) edge_prof_span_end();
    // 4.
    const u32 polls = t->spu_pm_polls;
    spurs_lock(in);
    t->spurs_bookkeeping = 1;
    // 5.
    if (in->active[wid] != 0) in->active[wid]--;
    // A run that polled resets the idle count below; one that did not raises it by one up to
    // idle_max, which doubles the number of ticks between probes: 1, 2, 4 and so on.
    store_contention(in, wid);
    // 6.
    if (polls != 0) in->idle[wid] = 0;
    else if (in->idle[wid] < sw.idle_max) in->idle[wid]++;
    // 7.
    w->run.store(0, std::memory_order_release);
    // The kernel thread sleeps on the instance's word, and without this the freed worker could
    // stay unused until that wait times out.
    spurs_wake_all(in);
  }
}
