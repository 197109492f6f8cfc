// The hooks that wake a SPURS kernel (an SPU's atomic put, an RSX semaphore release, a
// guest store into the instance line), the poll answer a running policy module asks
// for, and the naming of SPURS threads. None takes the instance lock: they run on SPU,
// render and guest threads in the middle of their own work.
#include <cstdarg>
#include <cstdio>

#include "host/host_word_sync.h"
#include "spurs/spurs_event_flag.h"
#include "spurs/spurs_kernel.h"

void spurs_set_thread_name(const char* format, ...) {
  char name[SPURS_THREAD_NAME_MAX + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(name, sizeof name, format, args);
  va_end(args);
  host_thread_set_name(name);
}

void spurs_line_written(u32 line) {
  spurs_kernel_wake(line);
  spurs_event_flag_line_written(line);
}

void spurs_kernel_wake(u32 line) {
  for (spurs_instance& in : g_spurs_instances) {
    const u32 addr = in.addr.load(std::memory_order_acquire);
    if (addr == 0 || (addr & ~0x7Fu) != line || in.in_use.load(std::memory_order_relaxed) == 0) continue;
    in.wake.store(1, std::memory_order_release);
    spurs_wake_all(&in);
  }
}

void spurs_line_watch_callback(void* object) {
  spurs_instance* in = static_cast<spurs_instance*>(object);
  // The kernel's and the workers' own bookkeeping stores do not wake the kernel.
  if (host_thread()->spurs_bookkeeping != 0) return;
  if (in->wake.exchange(1, std::memory_order_acq_rel) == 0) spurs_wake_all(in);
}

u32 spurs_kernel_choice(u32 spurs, u32 current, u32 spu) {
  // 1.
  spurs_instance* in = spurs_find(spurs);
  if (in == nullptr || in->in_use.load(std::memory_order_relaxed) == 0 || spu >= SPURS_MAX_SPUS ||
      in->exiting.load(std::memory_order_relaxed) != 0)
    return current;
  const bool spurs2 = in->spurs2.load(std::memory_order_relaxed) != 0;
  const u32 count = spurs2 ? SPURS_WORKLOADS : SPURS_WORKLOADS_GEN1;
  if (current >= count) return current;
  const u32 nspus = in->nspus.load(std::memory_order_relaxed);
  auto priority = [&](u32 wid, u32 k) { return spurs_load8(spurs + spurs_info_off(wid) + SPURS_INFO_PRIORITY + k); };
  auto active = [&](u32 wid) { return std::atomic_ref<u8>(in->active[wid]).load(std::memory_order_relaxed); };
  // 2.
  const u32 p = priority(current, spu);
  const u32 r = spurs_load8(spurs + SPURS_OFF_READY + current);
  const u32 a = active(current);
  const u32 enabled = spurs_load32(spurs + SPURS_OFF_ENABLED);
  const u8 receiver = spurs_load8(spurs + SPURS_OFF_FLAG_RECEIVER);
  const u32 flag = spurs_load32(spurs + SPURS_OFF_FLAG_WORD);
  i32 answer = -1;
  u32 answer_q = 0;
  for (u32 i = 0; i < count; i++) {
    // 3.
    if (i == current || (enabled & spurs_enabled_bit(i)) == 0) continue;
    if (spurs_load8(spurs + spurs_state_off(i)) != SPURS_STATE_RUNNABLE) continue;
    const spurs_workload_slot& s = g_spurs_slots[i];
    if (s.in_use == 0 || s.owner != spurs || g_spurs_pm_cache[i].entry == nullptr) continue;
    const u32 q = priority(i, spu);
    const u32 max = spurs_nibble_get(spurs_load8(spurs + SPURS_OFF_MAX_CONT + (i & 15)), i, spurs2);
    const u32 ai = active(i);
    if (q == 0 || max == 0 || max <= ai) continue;
    const bool signal = (spurs_load16(spurs + spurs_signal_off(i)) & spurs_signal_bit(i)) != 0;
    const bool wanted = spurs_load8(spurs + SPURS_OFF_READY + i) > ai || signal || (receiver == i && flag == 0);
    if (!wanted) continue;
    // 4.
    if (p != 0) {
      bool idle_spu_can = false;
      for (u32 k = 0; k < nspus && !idle_spu_can; k++)
        idle_spu_can = in->workers[k].run.load(std::memory_order_relaxed) == 0 && priority(i, k) != 0;
      if (idle_spu_can) continue;
      if (q >= p && r >= a && (ai != 0 || q != p)) continue;
    }
    // 5.
    if (answer < 0 || q < answer_q) {
      answer = static_cast<i32>(i);
      answer_q = q;
    }
  }
  return answer < 0 ? current : static_cast<u32>(answer);
}
