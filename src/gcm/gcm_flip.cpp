// Flip requests: the flip lock, the executor, the marker writer with the ring-recycling
// jump, the flip calls the game makes, the flip status, and the display-buffer queries
// of the renderer and the converter.
#include <cstdio>

#include "gcm/gcm_internal.h"
#include "gcm/gcm_pacing.h"
#include "gcm/rsx_dispatch.h"
#include "ppu/ftrace.h"
#include "ppu/icall.h"
#include "ppu/guest_call.h"
#include "ppu/store_protocol.h"

namespace {

diag_budget g_prepare_reports;
// Counts the calls of cellGcmSetFlipImmediate that go on to the executor; it only thins out the
// log.
std::atomic<u64> g_immediate_calls{0};
// Advances only while GCM_FLIP_BT is set, because flip_backtrace is not called otherwise.
std::atomic<u64> g_executor_calls{0};

// GCM_FLIP_BT=n: executor calls n - 5 to n + 5 dump the calling thread's host chain and
// the breadcrumbs, so a hang or a bad frame near flip n can be traced to its caller.
void flip_backtrace(u64 flip_bt) {
  const u64 call = g_executor_calls.fetch_add(1, std::memory_order_relaxed) + 1;
  // The margin is added to call rather than taken from flip_bt, so a small n cannot wrap below
  // zero: with n = 3 and a margin of 5, calls 1 to 8 dump.
  if (call + GCM_FLIP_BT_AROUND < flip_bt || call > flip_bt + GCM_FLIP_BT_AROUND) return;
  char tag[32];
  std::snprintf(tag, sizeof tag, "flip#%llu", static_cast<unsigned long long>(call));
  ppu_chain_dump(tag);
  ppu_breadcrumb_dump(tag);
}

// Context words: begin, end, current, callback OPD.
constexpr u32 CTX_BEGIN = 0, CTX_END = 4, CTX_CURRENT = 8, CTX_CALLBACK = 12;

// The range test comes first because it guards the array index; callers pass ids straight from the
// game.
bool buffer_set(u32 id) { return id < GCM_DISPLAY_BUFFERS && g_gcm_config.display_set[id] != 0; }

// Looks only at the page that holds ea, so a caller writing several words learns about the first
// one.
bool io_mapped(u32 ea) { return gcm_page_get(g_gcm_io.ea_to_io, ea >> GCM_PAGE_SHIFT) != GCM_PAGE_UNMAPPED; }

// The flip handler at once on this thread, when one is set and the tick does not own it.
void flip_handler_now() {
  const u32 opd = g_gcm_handlers.flip_opd.load(std::memory_order_relaxed);
  if (opd != 0 && g_guest_caller != nullptr && !gcm_sw().flipcb_ontick) g_guest_caller(opd, 0, 0, 0, 0, 0, 0, 0, 0);
}

bool segment_context(u32 context) { return g_gcm.segment_size != 0 && context == g_gcm.default_context; }

// Room check of the marker writers: `need` bytes at current (segment mode: `segment_need`,
// recycling the segment first when short). current is reread after a recycle.
bool has_room(u32 context, u32 need, u32 segment_need, u32* current) {
  const u32 end = gcm_load32(context + CTX_END);
  *current = gcm_load32(context + CTX_CURRENT);
  if (segment_context(context)) {
    if (u64{end} < u64{*current} + segment_need && g_gcm_hooks.fifo_recycle_segment != nullptr) {
      g_gcm_hooks.fifo_recycle_segment(context);
      *current = gcm_load32(context + CTX_CURRENT);
    }
    return u64{end} >= u64{*current} + segment_need;
  }
  // The sum is taken in 64 bits, so a current near the top of the address space cannot wrap and
  // pass as room.
  return u64{end} >= u64{*current} + need;
}

}  // namespace

// A spin lock that is not recursive: a thread that takes it twice spins forever, so no guest
// handler may run while it is held.
void gcm_flip_lock() {
  u32 expected = 0;
  while (!g_gcm_flip.flip_lock.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                                     std::memory_order_relaxed)) {
    // A failed exchange leaves the value it saw in expected. Without this reset the next try would
    // compare against 1 and succeed on a lock someone else holds.
    expected = 0;
    cpu_pause();
  }
}

void gcm_flip_unlock() { g_gcm_flip.flip_lock.exchange(0, std::memory_order_release); }

void gcm_set_current_display(u32 id) {
  std::atomic_ref<u32>(g_gcm.current_display).store(id, std::memory_order_relaxed);
  if (rsx_dispatch_engine_enabled()) rsx_dispatch_set_flip_buffer(id);
}

// With marker_written false the flip takes effect here: display, pending flag and request count
// change at once. With true those three are left to cellGcm_flip_marker_executed, so the buffer
// changes only when the marker is reached in the ring. Both ways mark the status as waiting and
// count a request.
u32 cellGcm_flip_execute(u32 id, bool marker_written) {
  if (const u64 flip_bt = gcm_sw().flip_bt; VM_UNLIKELY(flip_bt != 0)) flip_backtrace(flip_bt);
  if (!buffer_set(id)) return GCM_ERROR_INVALID_VALUE;
  if (!marker_written) {
    gcm_set_current_display(id);
    g_gcm_flip.flip_pending.store(1, std::memory_order_release);
    g_gcm_flip.flip_request_count.fetch_add(1, std::memory_order_acq_rel);
  }
  {
    // Status and requested change under one lock because pump_run compares requested with
    // completed and clears the status under the same lock. With completed at 4 and requested
    // raised from 4 to 5, it leaves the status at 1.
    gcm_flip_guard hold;
    if (!marker_written) g_gcm_flip.immediate = 1;
    g_gcm_flip.flip_status.store(1, std::memory_order_relaxed);
    g_gcm_flip.requested += 1;
  }
  if (VM_UNLIKELY(ps3_ftrace_recording())) {
    const u64 now = ps3_ftrace_now();
    ps3_ftrace_span(FTRACE_FLIP, id, marker_written ? 1 : 0, now, now);
  }
  // Runs after the guard has closed: a handler that calls cellGcmResetFlipStatus takes the flip
  // lock itself and would deadlock.
  flip_handler_now();
  return 0;
}

// Returns false with no marker written when the id, the room or the mapping fails; callers pass
// that result on as marker_written. Put is not moved here.
bool cellGcm_write_flip_marker(u32 context, u32 id) {
  if (id >= GCM_DISPLAY_BUFFERS || context == 0 || !buffer_set(id)) return false;
  u32 current = 0;
  if (!has_room(context, GCM_FLIP_MARKER_ROOM, GCM_FLIP_MARKER_SEGMENT_ROOM, &current)) return false;
  if (!io_mapped(current)) return false;
  vm_store32_hle(current, GCM_FLIP_MARKER | id);
  g_gcm_flip.written_markers.fetch_add(1, std::memory_order_acq_rel);
  const u32 next = current + 4;
  const u32 callback = gcm_load32(context + CTX_CALLBACK);
  const u32 end = gcm_load32(context + CTX_END);
  const u32 begin = gcm_load32(context + CTX_BEGIN);
  // The early wrap is tried only near the end of the ring, without segments, and when the
  // callback's code word is the built-in stub, so a callback of the game's own is not bypassed.
  if (callback != 0 && gcm_load32(callback) == gcm_base() + GCM_RING_FULL_STUB_OFFSET && g_gcm.segment_size == 0 &&
      end - next <= GCM_RECYCLE_TAIL) {
    const u16 page = gcm_page_get(g_gcm_io.ea_to_io, begin >> GCM_PAGE_SHIFT);
    if (page != GCM_PAGE_UNMAPPED) {
      // The IO address of begin: the mapped page number in the high bits, the offset within the
      // page below.
      const u32 b = (u32{page} << GCM_PAGE_SHIFT) | (begin & (GCM_PAGE_SIZE - 1));
      // The walker must already be well past begin, since the game writes there next. If it is
      // not, current just advances and the wrap is left to the ring-full callback, which can wait.
      if (u64{g_gcm_walker.get.load(std::memory_order_acquire)} >= u64{b} + GCM_RECYCLE_GET_AHEAD) {
        // The jump sits directly behind the marker, so the flip is executed before the walker
        // returns to begin.
        vm_store32_hle(next, b | GCM_JUMP_NEW_FORM);
        vm_store32_hle(context + CTX_CURRENT, begin);
        return true;
      }
    }
  }
  vm_store32_hle(context + CTX_CURRENT, next);
  return true;
}

void cellGcm_flip_marker_executed(u32 id) {
  gcm_set_current_display(id & 7);
  g_gcm_flip.flip_pending.store(1, std::memory_order_release);
  g_gcm_flip.flip_request_count.fetch_add(1, std::memory_order_acq_rel);
  const u32 written = g_gcm_flip.written_markers.load(std::memory_order_acquire);
  const u32 executed = g_gcm_flip.executed_markers.load(std::memory_order_relaxed);
  // Executed never passes written: 2 of 3 becomes 3, and a further marker at 3 of 3 is not
  // counted. The separate load and store hold only while one thread at a time executes markers.
  if (executed != written) g_gcm_flip.executed_markers.store(executed + 1, std::memory_order_release);
}

u32 cellGcmGetCurrentDisplayBufferId() { return gcm_current_display(); }

u32 cellGcmSetFlip(u32, u32 id) { return cellGcm_flip_execute(id, false); }

u32 cellGcmSetFlipCommand(u32 id) { return cellGcm_flip_execute(id, false); }

u32 _cellGcmSetFlipCommand(u32 context, u32 id) {
  // The marker is tried first, and its result picks the mode: without room for one, the flip still
  // happens, but at once instead of in ring order.
  return cellGcm_flip_execute(id, cellGcm_write_flip_marker(context, id));
}

u32 cellGcmSetFlipCommandWithWaitLabel(u32 id, u32 label, u32 value) {
  if (label >= GCM_LABELS) return GCM_ERROR_INVALID_VALUE;
  // Labels are 16 bytes apart, so label 3 lies 48 bytes into the label area.
  vm_store32_hle(gcm_base() + GCM_LABELS_OFFSET + 16 * label, value);
  return cellGcm_flip_execute(id, false);
}

u32 _cellGcmSetFlipCommandWithWaitLabel(u32 context, u32 id, u32 label, u32 value) {
  if (id < GCM_DISPLAY_BUFFERS && context != 0 && label < GCM_LABELS && buffer_set(id)) {
    u32 current = 0;
    if (has_room(context, GCM_WAIT_LABEL_ROOM, GCM_WAIT_LABEL_SEGMENT_ROOM, &current) && io_mapped(current)) {
      // A semaphore-offset method and a semaphore-acquire method ahead of the marker.
      vm_store32_hle(current + 0, GCM_METHOD_SEMAPHORE_OFFSET);
      vm_store32_hle(current + 4, label * 16);
      vm_store32_hle(current + 8, GCM_METHOD_SEMAPHORE_ACQUIRE);
      vm_store32_hle(current + 12, value);
      // Current must move past the four words first, because cellGcm_write_flip_marker reads it
      // again from the context.
      vm_store32_hle(context + CTX_CURRENT, current + 16);
      if (cellGcm_write_flip_marker(context, id)) return cellGcm_flip_execute(id, true);
      // No marker was written, so current goes back and later commands overwrite the four words.
      vm_store32_hle(context + CTX_CURRENT, current);
    }
  }
  return cellGcmSetFlipCommandWithWaitLabel(id, label, value);
}

// Success returns the buffer id, not 0. Outside prepare-only mode the flip counts as finished at
// once: the status goes to 0 and the flip time is stamped.
u32 cellGcmSetPrepareFlip(u32, u32 id) {
  if (!buffer_set(id)) return GCM_ERROR_INVALID_VALUE;
  if (gcm_sw().prepare_flip_only) {
    if (g_prepare_reports.take(GCM_PREPARE_FLIP_REPORTS))
      std::printf("[cellGcmSys] SetPrepareFlip(bufferId=%u) [prepare-only]\n", id);
    return id;
  }
  std::printf("[cellGcmSys] SetPrepareFlip(bufferId=%u)\n", id);
  gcm_set_current_display(id);
  g_gcm_flip.flip_status.store(0, std::memory_order_relaxed);
  g_gcm_flip.flip_request_count.fetch_add(1, std::memory_order_acq_rel);
  g_gcm_flip.last_flip_time.store(g_gcm_pacing_host.now_us(), std::memory_order_relaxed);
  flip_handler_now();
  return id;
}

u32 cellGcmSetFlipImmediate(u32 id) {
  if (gcm_sw().prepare_flip_only) {
    bool due = false;
    {
      gcm_flip_guard hold;
      // Due means this same buffer is already waiting, through an immediate request or a marker
      // executed but not yet seen. Another executor call would count a second request for one
      // flip.
      due = g_gcm_flip.flip_status.load(std::memory_order_relaxed) == 1 && id == gcm_current_display() &&
            (g_gcm_flip.immediate != 0 ||
             g_gcm_flip.executed_markers.load(std::memory_order_acquire) != g_gcm_flip.seen_markers);
    }
    if (due) {
      // The flip already requested completes on a tick: only wake the render thread.
      cellGcm_fifo_kick_signal();
      return 0;
    }
  }
  const u64 n = g_immediate_calls.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n <= GCM_IMMEDIATE_REPORTS || n % GCM_IMMEDIATE_EVERY == 0)
    std::printf("[cellGcmSys] SetFlipImmediate(bufferId=%u)%s\n", id,
                n == GCM_IMMEDIATE_REPORTS ? " (throttling further logs)" : "");
  return cellGcm_flip_execute(id, false);
}

u32 cellGcmSetFlipMode(u32 mode) {
  std::printf("[cellGcmSys] SetFlipMode(mode=%u)\n", mode);
  return 0;
}

// The wait is bounded and returns 0 even when the flip is still outstanding, so the result does
// not tell the caller which happened.
u32 cellGcmSetWaitFlip() {
  for (u32 i = 0; i < GCM_WAIT_FLIP_SLEEPS && g_gcm_flip.flip_status.load(std::memory_order_acquire) == 1; i++) {
    if (gcm_sw().perf) g_gcm_pacing.flip_wait_sleeps.fetch_add(1, std::memory_order_relaxed);
    cellGcm_flip_pacing();
    g_gcm_pacing_host.sleep_ms(1);
  }
  return 0;
}

u32 cellGcmResetFlipStatus() {
  gcm_flip_guard hold;
  g_gcm_flip.flip_status.store(1, std::memory_order_relaxed);
  // Counting a request keeps pump_run from clearing the status until completed has caught up.
  g_gcm_flip.requested += 1;
  return 0;
}

u32 cellGcmGetFlipStatus() {
  cellGcm_flip_pacing();
  const u32 status = g_gcm_flip.flip_status.load(std::memory_order_acquire);
  // Each poll that finds the flip outstanding adds to the sleep counter, although nothing sleeps
  // here.
  if (status == 1 && gcm_sw().perf) g_gcm_pacing.flip_wait_sleeps.fetch_add(1, std::memory_order_relaxed);
  return status;
}

u32 cellGcmSetFlipStatus(u32 status) {
  // Requested stays as it is, so a later pump_run can still replace this value with 0.
  g_gcm_flip.flip_status.store(status, std::memory_order_release);
  return 0;
}

u64 cellGcmGetLastFlipTime() { return g_gcm_flip.last_flip_time.load(std::memory_order_relaxed); }

u32 cellGcmGetVBlankCount() { return g_gcm_flip.vblank_count.fetch_add(1, std::memory_order_relaxed); }

u32 cellGcmOffsetIsDisplay(u32 offset) {
  // Only the exact start of a set buffer matches; an offset inside one gives 0.
  for (u32 i = 0; i < GCM_DISPLAY_BUFFERS; i++)
    if (g_gcm_config.display_set[i] != 0 && g_gcm_display[i].offset == offset) return 1;
  return 0;
}

// On false the outputs are left untouched; null outputs are skipped.
bool cellGcm_current_scanout(u32* offset, u32* pitch, u32* width, u32* height) {
  gcm_display_buffer b{};
  if (!gcm_display_buffer_get(gcm_current_display(), &b)) return false;
  if (offset) *offset = b.offset;
  if (pitch) *pitch = b.pitch;
  if (width) *width = b.width;
  if (height) *height = b.height;
  return true;
}

// Counts the slots in use, which may have gaps: with only 0 and 3 set it returns 2, so it is no
// bound for a loop over ids.
u32 cellGcm_display_buffer_count() {
  u32 n = 0;
  for (u32 i = 0; i < GCM_DISPLAY_BUFFERS; i++) n += g_gcm_config.display_set[i] != 0 ? 1 : 0;
  return n;
}

// Buffers keep their own index and unset slots are skipped. The current display is not sent;
// gcm_set_current_display does that.
void cellGcm_replay_display_buffers_to_engine() {
  for (u32 i = 0; i < GCM_DISPLAY_BUFFERS; i++) {
    if (g_gcm_config.display_set[i] == 0) continue;
    const gcm_display_buffer& b = g_gcm_display[i];
    rsx_dispatch_set_display_buffer(i, 0, b.offset, b.pitch, b.width, b.height);
  }
}

// Clears this file's own counters only; the shared flip state in g_gcm_flip is not touched.
void gcm_flip_test_reset() {
  g_prepare_reports.seen.store(0);
  g_immediate_calls.store(0);
  g_executor_calls.store(0);
}
