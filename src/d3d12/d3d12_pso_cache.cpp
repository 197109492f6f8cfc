// fp_pipeline_cache: entries 0 to count - 1 in order of creation, a 12-bit index of
// entry numbers in front. A lookup probes its index slot, then scans every entry and
// repairs the slot; a full cache evicts the least recently used entry (one not used in
// this replay when there is one), defers its pipeline's release past the frames that
// may still use it and clears the whole index.
#include <cstring>

#include "d3d12/d3d12_fp_pipeline.h"
#include "d3d12/d3d12_pso_cache.h"
#include "d3d12/d3d12_state.h"

fp_pipeline_cache g_fp_pipeline_cache;

namespace {

bool same_key(const fp_pipeline_key& a, const fp_pipeline_key& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

u32 victim(const fp_pipeline_cache& c, u64 now) {
  u32 best = D3D12_FP_PIPELINES, overall = 0;
  for (u32 i = 0; i < c.count; ++i) {
    const u64 used = c.entries[i].last_used;
    if (used != now && (best == D3D12_FP_PIPELINES || used < c.entries[best].last_used)) best = i;
    if (used < c.entries[overall].last_used) overall = i;
  }
  return best != D3D12_FP_PIPELINES ? best : overall;
}

}  // namespace

u32 d3d12_fp_index_slot(const fp_pipeline_key& k) {
  const u32 h = k.program_hash ^ (static_cast<u32>(k.vs_slot) * 0x9E3779B1u) ^ (k.cull_key << 5) ^
                (k.colour_write_mask << 9) ^ k.blend_key ^ k.alpha_function ^ static_cast<u32>(k.depth_stencil_key) ^
                static_cast<u32>(k.depth_stencil_key >> 32) ^ static_cast<u32>(k.depth_bias) ^ k.slope_bits;
  return h & (D3D12_FP_PIPELINE_INDEX - 1);
}

fp_pipeline_entry* d3d12_pso_cache_find(const fp_pipeline_key& key, u32 slot) {
  fp_pipeline_cache& c = g_fp_pipeline_cache;
  const u32 i = c.index[slot];
  if (i >= 1 && i <= c.count && c.entries[i - 1].filled && same_key(c.entries[i - 1].key, key)) return &c.entries[i - 1];
  for (u32 n = 0; n < c.count; ++n) {
    fp_pipeline_entry& e = c.entries[n];
    if (e.filled && same_key(e.key, key)) {
      c.index[slot] = static_cast<u16>(n + 1);
      return &e;
    }
  }
  return nullptr;
}

fp_pipeline_entry* d3d12_pso_cache_store(const fp_pipeline_key& key, u32 slot, u32 program_word, d3d12_handle pipeline) {
  fp_pipeline_cache& c = g_fp_pipeline_cache;
  const u64 now = g_d3d12.render_count;
  u32 n;
  if (c.count < D3D12_FP_PIPELINES) {
    n = c.count++;
  } else {
    n = victim(c, now);
    // A full release list synchronises with the GPU and drains before taking it.
    if (c.entries[n].pipeline != 0) d3d12_defer_release_pipeline(c.entries[n].pipeline);
    std::memset(&c.entries[n], 0, sizeof c.entries[n]);
    std::memset(c.index, 0, sizeof c.index);
  }
  fp_pipeline_entry& e = c.entries[n];
  e.key = key;
  e.program_word = program_word;
  e.last_used = now;
  e.pipeline = pipeline;
  e.filled = true;
  c.index[slot] = static_cast<u16>(n + 1);
  return &e;
}

void d3d12_pso_cache_test_reset() { std::memset(&g_fp_pipeline_cache, 0, sizeof g_fp_pipeline_cache); }
