// gcm_fence_ring's producers: reference values met by the walker, user commands, and
// the delivery of a user command to the game's kernel-side RSX queue. Releases are
// handed to the handler pump after the ring's lock is dropped.
#include <cstdio>

#include "gcm/gcm_internal.h"
#include "gcm/gcm_pacing.h"
#include "gcm/sys_rsx.h"
#include "lv2/event.h"
#include "ppu/store_protocol.h"

namespace {

diag_budget g_overflow_reports;
std::atomic<u64> g_usercmd_count{0};

// With the lock held: takes the oldest waiting command when its references are all
// published (or unconditionally with `force`); true with *value set when one was taken.
bool take_oldest_locked(gcm_fence_ring& f, bool force, u32* value) {
  if (f.command_read == f.command_write) return false;
  const gcm_fence_ring::user_command& c = f.commands[f.command_read % GCM_USER_COMMANDS];
  if (!force && static_cast<i32>(f.published - c.seq) < 0) return false;
  *value = c.value;
  f.command_read += 1;
  return true;
}

}  // namespace

void gcm2d_refq_drain(u32 value, u32 io) {
  if (gcm_sw().reflog) std::fprintf(stderr, "[refq] drained fence 0x%X at getoff=%08X\n", value, io);
  gcm_fence_ring& f = g_gcm_fence;
  u32 released = 0;
  bool release = false;
  bool overflow = false;
  {
    std::unique_lock<std::shared_mutex> hold(f.lock);
    if (f.queued - f.published >= GCM_FENCE_VALUES) {
      f.published += 1;  // the oldest value is dropped unpublished
      release = take_oldest_locked(f, false, &released);
      overflow = true;
    }
    f.values[f.queued % GCM_FENCE_VALUES] = value;
    f.queued += 1;
  }
  if (overflow && g_overflow_reports.take(GCM_FENCE_OVERFLOW_REPORTS))
    std::fprintf(stderr, "[cellGcmSys] fence queue overflow -- oldest dropped\n");
  if (release) gcm_release_user_command(released);
}

void cellGcm_fence_push(u32 value) {
  gcm_fence_ring& f = g_gcm_fence;
  u32 early = 0;
  bool release_early = false;
  {
    std::unique_lock<std::shared_mutex> hold(f.lock);
    if (f.queued == f.published && f.command_read == f.command_write) {
      hold.unlock();
      gcm_release_user_command(value);  // nothing ahead of it: released at once
      return;
    }
    if (f.command_write - f.command_read >= GCM_USER_COMMANDS) release_early = take_oldest_locked(f, true, &early);
    f.commands[f.command_write % GCM_USER_COMMANDS] = {value, f.queued};
    f.command_write += 1;
  }
  if (release_early) gcm_release_user_command(early);
}

void sys_rsx_usercmd_deliver(u32 argument) {
  const u64 n = g_usercmd_count.fetch_add(1, std::memory_order_relaxed) + 1;
  const u32 info = gcm_base() + GCM_DRIVER_INFO_OFFSET;
  const u32 handlers = gcm_load32(info + GCM_DRIVER_INFO_HANDLER_MASK);
  const u32 queue = sys_rsx_queue_id();
  if (n <= GCM_USERCMD_REPORTS || n % GCM_USERCMD_EVERY == 0)
    std::fprintf(stderr, "[usercmd] #%lu arg=0x%08X handlers=0x%X qid=%u\n", static_cast<unsigned long>(n), argument,
                 handlers, queue);
  vm_store32_hle(info + GCM_DRIVER_INFO_USER_COMMAND, argument);
  if (queue != 0 && (handlers & 0x80) != 0) event_queue_send(queue, 0, 0, GCM_RSX_USER_EVENT, 0);
}

void gcm_fence_ring_test_reset() {
  g_overflow_reports.seen.store(0);
  g_usercmd_count.store(0);
}
