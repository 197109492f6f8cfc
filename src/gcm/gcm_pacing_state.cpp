// Frame pacing's records, its host seams, the profile counters of cellGcm_gprof_take,
// the registry forms of its calls, and the test reset.
#include <cstdint>

#include "gcm/gcm_internal.h"
#include "gcm/gcm_pacing.h"
#include "lv2/lv2_time.h"

// Keeps the frame pacing counters and hands them out as amounts gathered since the previous take.
// Taking a counter also zeroes it, so two callers would split the counts between them. The row
// functions wrap the same calls in one signature of eight u64 arguments, passing host pointers as
// integers. The test reset returns the profile counters and the host functions to their starting
// values.
gcm_pacing_records g_gcm_pacing;

namespace {

void host_sleep(u32 ms) { host_sleep_ms(ms); }

constexpr gcm_pacing_host k_host = {cellGcm_now_ns, time_now_us, host_sleep, host_thread_start};

template <typename T>
T take(std::atomic<T>& counter) {
  // Reading and zeroing are one atomic step; a separate load and store would lose an addition made
  // between them.
  return counter.exchange(0, std::memory_order_acq_rel);
}

template <typename T>
T* host_ptr(u64 v) {
  // The integer is a host address, not a guest one, and 0 becomes a null pointer, which skips that
  // output.
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(v));
}

}  // namespace

gcm_pacing_host g_gcm_pacing_host = k_host;

void cellGcm_gprof_take(u64* drain_ns, u64* kick_wait_ns, u32* drains, u32* vcount, u32* flip_wait_sleeps,
                        u32* deferred_flips, u32* completed_flips) {
  gcm_pacing_records& p = g_gcm_pacing;
  // A null output leaves its counter running. The counters are taken one after another, so
  // together they are not a snapshot of a single instant.
  if (drain_ns) *drain_ns = take(p.drain_ns);
  if (kick_wait_ns) *kick_wait_ns = take(p.kick_wait_ns);
  if (drains) *drains = take(p.drains);
  if (vcount) *vcount = g_gcm_flip.vblank_count.load(std::memory_order_relaxed);  // read, never reset
  if (flip_wait_sleeps) *flip_wait_sleeps = take(p.flip_wait_sleeps);
  if (deferred_flips) *deferred_flips = take(p.deferred_flips);
  if (completed_flips) *completed_flips = take(p.completed_flips);
}

u64 cellGcm_current_scanout_row(u64 offset, u64 pitch, u64 width, u64 height, u64, u64, u64, u64) {
  return cellGcm_current_scanout(host_ptr<u32>(offset), host_ptr<u32>(pitch), host_ptr<u32>(width),
                                 host_ptr<u32>(height))
             ? 1
             : 0;
}

u64 cellGcm_gprof_take_row(u64 a, u64 b, u64 c, u64 d, u64 e, u64 f, u64 g, u64) {
  cellGcm_gprof_take(host_ptr<u64>(a), host_ptr<u64>(b), host_ptr<u32>(c), host_ptr<u32>(d), host_ptr<u32>(e),
                     host_ptr<u32>(f), host_ptr<u32>(g));
  return 0;
}

u64 cellGcm_fifo_kick_event_row(u64, u64, u64, u64, u64, u64, u64, u64) {
  return static_cast<u64>(reinterpret_cast<std::uintptr_t>(cellGcm_fifo_kick_event()));
}

void gcm_pacing_test_reset() {
  gcm_flip_test_reset();
  gcm_handlers_test_reset();
  gcm_fifo_kick_test_reset();
  gcm_fence_ring_test_reset();
  // Drops any fakes a test put in, using the same table that initialises the seams.
  g_gcm_pacing_host = k_host;
  gcm_pacing_records& p = g_gcm_pacing;
  p.last_completion_ns = 0;
  p.have_last = 0;
  p.completions.store(0);
  p.kick_wait_ns.store(0);
  p.flip_wait_sleeps.store(0);
  p.deferred_flips.store(0);
  p.completed_flips.store(0);
  p.drain_ns.store(0);
  p.drains.store(0);
}
