// The EDGE engine's per-thread scratch (made on a thread's first run, freed when the
// thread ends) and the two small stream routines of the op context.
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include "spurs/edge_engine.h"

namespace {

std::atomic<u32> g_live{0};

// Gives the thread's scratch back when the thread ends.
struct scratch_guard {
  edge_scratch* scratch = nullptr;
  ~scratch_guard() {
    if (scratch == nullptr) return;
    ::operator delete(scratch, std::align_val_t{alignof(edge_scratch)});
    g_live.fetch_sub(1, std::memory_order_relaxed);
  }
};

thread_local scratch_guard t_scratch;

}  // namespace

edge_scratch* edge_scratch_for_thread() {
  scratch_guard& g = t_scratch;
  if (g.scratch != nullptr) return g.scratch;
  void* p = ::operator new(sizeof(edge_scratch), std::align_val_t{alignof(edge_scratch)}, std::nothrow);
  if (p == nullptr) return nullptr;
  std::memset(p, 0, sizeof(edge_scratch));
  g.scratch = static_cast<edge_scratch*>(p);
  g_live.fetch_add(1, std::memory_order_relaxed);
  return g.scratch;
}

u32 edge_scratch_live_count() { return g_live.load(std::memory_order_relaxed); }

float* edge_stream_find_or_add(edge_op_context* op, edge_scratch* scratch, u8 kind, u32 count) {
  for (u32 i = 0; i < op->stream_count; i++) {
    if (op->streams[i].kind != kind) continue;
    if (op->streams[i].data != nullptr) return op->streams[i].data;
    break;  // a matching stream without an array: a new one is added
  }
  if (op->stream_count >= EDGE_STREAMS) return nullptr;
  // Whole groups of 8 elements: the 8-lane handlers read and write whole groups.
  const u64 bytes = ((u64{count} + 7) & ~u64{7}) * 16;
  if (op->arena_used + bytes > EDGE_ARENA_BYTES) return nullptr;
  float* data = scratch->arena + op->arena_used / sizeof(float);
  op->arena_used += static_cast<u32>(bytes);
  op->streams[op->stream_count++] = {kind, 0, data, static_cast<u32>(bytes / 16)};
  return data;
}

void edge_normalize_xyz(float* elements, u32 count) {
  for (u32 i = 0; i < count; i++) {
    float* e = elements + 4 * i;
    const float sum = std::fma(e[2], e[2], std::fma(e[0], e[0], e[1] * e[1]));
    if (!(sum > 0.0f)) continue;
    const float scale = 1.0f / std::sqrt(sum);
    e[0] *= scale;
    e[1] *= scale;
    e[2] *= scale;
  }
}
