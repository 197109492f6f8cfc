// The surface-invalidation ring (guest threads push IO ranges that were unmapped, the
// renderer pops them) and the SPU DMA watch of the put word with its record of IO
// ranges that SPUs wrote.
#include <cstdio>

#include "gcm/gcm_internal.h"

namespace {

struct inval_ring {
  std::atomic<u32> lock{0};  // CAS 0 -> 1 with a pause while it fails; released by exchange with 0
  u32 read = 0;
  u32 write = 0;
  gcm_surface_inval entries[GCM_INVAL_RING];
};
inval_ring g_inval;

void inval_lock() {
  u32 expected = 0;
  while (!g_inval.lock.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
    expected = 0;
    cpu_pause();
  }
}
void inval_unlock() { g_inval.lock.exchange(0, std::memory_order_release); }

// SPU-written IO ranges. Each entry is one 64-bit word (start | end << 32), written
// whole before the next-entry index that publishes it, so the render thread never
// reads a half-written range.
struct spu_ranges {
  std::atomic<u64> entries[GCM_SPU_RANGES];
  std::atomic<u32> next{0};
  std::atomic<u32> kicks{0};
};
spu_ranges g_spu;

constexpr u64 range_word(u32 start, u32 end) { return u64{start} | u64{end} << 32; }

}  // namespace

void cellGcm_push_surface_inval(u8 kind, u32 a, u32 b) {
  inval_lock();
  if ((g_inval.write + 1) % GCM_INVAL_RING == g_inval.read) g_inval.read = (g_inval.write + 2) % GCM_INVAL_RING;
  g_inval.entries[g_inval.write] = {kind, a, b};
  g_inval.write = (g_inval.write + 1) % GCM_INVAL_RING;
  inval_unlock();
}

bool cellGcm_pop_surface_inval(u8* kind, u32* a, u32* b) {
  inval_lock();
  if (g_inval.read == g_inval.write) {
    inval_unlock();
    return false;
  }
  const gcm_surface_inval e = g_inval.entries[g_inval.read];
  g_inval.read = (g_inval.read + 1) % GCM_INVAL_RING;
  inval_unlock();
  if (kind) *kind = e.kind;
  if (a) *a = e.a;
  if (b) *b = e.b;
  return true;
}

void gcm_inval_clear() {
  inval_lock();
  g_inval.read = g_inval.write = 0;
  inval_unlock();
}

void gcm_spu_ranges_clear() {
  for (std::atomic<u64>& e : g_spu.entries) e.store(0, std::memory_order_relaxed);
  g_spu.next.store(0, std::memory_order_release);
  g_spu.kicks.store(0, std::memory_order_relaxed);
}

void cellGcm_spu_put_watch(u32 ea, u32 size) {
  if (size == 0) return;
  const u32 put = gcm_base() + GCM_PUT_OFFSET;
  if (put >= ea && u64{put} < u64{ea} + size && gcm_sw().spu_put_kick) {
    g_spu.kicks.fetch_add(1, std::memory_order_relaxed);
    if (g_gcm_hooks.fifo_kick_signal) g_gcm_hooks.fifo_kick_signal();
  }
  if (size > GCM_SPU_PUT_WATCH_MAX) return;
  const u32 count = g_gcm_io_map_count < GCM_IO_MAP_RECORDS ? g_gcm_io_map_count : GCM_IO_MAP_RECORDS;
  const gcm_io_map_record* hit = nullptr;
  for (u32 i = 0; i < count && hit == nullptr; i++) {
    const gcm_io_map_record& r = g_gcm_io_maps[i];
    if (r.used != 0 && r.size != 0 && ea >= r.ea && u64{ea} < u64{r.ea} + r.size) hit = &r;
  }
  if (hit == nullptr || u64{ea} + size > u64{hit->ea} + hit->size) return;
  const u32 start = ea - hit->ea + hit->io;
  if (start == 0xFFFFFFFF) return;
  const u32 end = start + size;
  const u32 next = g_spu.next.load(std::memory_order_relaxed);
  const u32 prev = (next + GCM_SPU_RANGES - 1) % GCM_SPU_RANGES;
  const u64 last = g_spu.entries[prev].load(std::memory_order_relaxed);
  if (last != 0 && static_cast<u32>(last >> 32) == start) {
    g_spu.entries[prev].store(range_word(static_cast<u32>(last), end), std::memory_order_release);
    return;
  }
  g_spu.entries[next].store(range_word(start, end), std::memory_order_release);
  g_spu.next.store((next + 1) % GCM_SPU_RANGES, std::memory_order_release);
}

u32 cellGcm_spu_ranges(u32* starts, u32* ends, u32 max) {
  const u32 next = g_spu.next.load(std::memory_order_acquire);
  u32 n = 0;
  for (u32 k = 0; k < GCM_SPU_RANGES && n < max; k++) {
    const u64 e = g_spu.entries[(next + k) % GCM_SPU_RANGES].load(std::memory_order_acquire);
    if (static_cast<u32>(e >> 32) == 0) continue;  // never written
    starts[n] = static_cast<u32>(e);
    ends[n] = static_cast<u32>(e >> 32);
    n++;
  }
  return n;
}

u32 cellGcm_spu_put_kicks() { return g_spu.kicks.load(std::memory_order_relaxed); }
