// draw_key, geometry_hash and the two geometry reuse caches. Both caches are cleared in
// O(1) by advancing their generation; only a generation wrap clears a table.
#include "d3d12/d3d12_geometry_cache.h"

#include <cstring>

#include "d3d12/d3d12_index.h"
#include "d3d12/d3d12_vertex.h"
#include "gcm/gcm.h"
#include "gcm/rsx_state.h"
#include "ppu/vm.h"

d3d12_geometry_caches g_d3d12_geometry;
d3d12_geometry_counters g_d3d12_geometry_counters;

namespace {

// The 64-bit FNV-1a constants. The hash below folds in whole words, not single bytes, so its
// results differ from a bytewise FNV-1a.
constexpr u64 k_fnv_basis = 0xCBF29CE484222325ull;
constexpr u64 k_fnv_prime = 0x100000001B3ull;
// Bytes in one half of each ring: 0x100000 vertices of 256 bytes, and 0x400000 indices of 4 bytes.
// They must agree with the ring sizes used by the uploads, or copies read from the wrong half.
constexpr u64 k_vertex_half = 1ull << 28;
constexpr u64 k_index_half = 1ull << 24;

// Zeroed entries carry generation 0, so the live generation must not be 0 or untouched slots would
// pass the generation test. Raising it on first use spares an init call.
u32 frame_generation() {
  d3d12_geometry_caches& g = g_d3d12_geometry;
  if (g.frame_generation == 0) g.frame_generation = 1;
  return g.frame_generation;
}

u32 static_generation() {
  d3d12_geometry_caches& g = g_d3d12_geometry;
  if (g.static_generation == 0) g.static_generation = 1;
  return g.static_generation;
}

// The sampled word of one attribute source at vertex v (0 for strides below 4).
u64 sample_word(const vp_fetch_attr& a, u32 v) {
  if (a.stride < 4) return 0;
  // With frequency 4, vertex 11 reads element 3 under modulo and element 2 under division.
  const u32 index = a.per_vertex ? v : (a.modulo ? v % a.frequency : v / a.frequency);
  const u32 element = index * a.stride;
  u32 ea;
  if (a.local) {
    ea = a.address + element;
  } else {
    const u32 at = a.offset + element;
    // The resolved address serves only the 1 MiB page a.page. From offset 0xFFFF0, element 0x20
    // lands at 0x100010 in the next page, which may map elsewhere and is resolved anew.
    ea = (at >> 20) != a.page ? cellGcmResolveLocated(0, at) : a.address + element;
  }
  // The read is never wider than the stride, so it stays within one stride step. Bytes keep guest
  // order, which is enough for an equality check; memcpy allows unaligned addresses.
  if (a.stride < 8) {
    u32 w;
    std::memcpy(&w, vm_base + ea, 4);
    return w;
  }
  u64 w;
  std::memcpy(&w, vm_base + ea, 8);
  return w;
}

}  // namespace

bool d3d12_draw_key_hash(const rsx_state* s, u32 p, u32 f, u32 n, u64* key, u64* hash) {
  // On each false return key and hash are left unwritten, so the caller must test the result
  // first.
  if (s == nullptr || vm_base == nullptr || s->arrays[0].enabled == 0) return false;
  f32 defaults[16][4];
  vp_fetch_attr attrs[16];
  u32 sources = 0;
  u64 layout = 0;
  // Gathers with all attributes enabled, so the key does not depend on the draw's mask;
  // d3d12_static_lookup compares masks separately.
  gather_attribs_vp(s, defaults, attrs, &sources, &layout, 0xFFFF);
  if (sources == 0) return false;
  bool is16 = false;
  const u32 address = d3d12_index_array_address(s, &is16);
  const u32 base_index = s->vertex_data.base_index;
  const u32 restart_word = s->vertex_data.restart_enable;
  const u32 restart_index = s->vertex_data.restart_index;
  const u64 a = (layout ^ (u64{f} | (u64{address} << 32))) * k_fnv_prime;
  const u64 b = (((u64{n} << 32) + base_index) ^ a) * k_fnv_prime;
  // The flags sit above the 32-bit restart index: the restart word from bit 32, is16 at bit 33,
  // the primitive from bit 40. Restart 1, 16-bit indices and p = 5 give 0x50300000000 before the
  // index is added.
  const u64 restart = static_cast<u64>(static_cast<i64>(static_cast<i32>(restart_word))) << 32;
  *key = (((restart | (u64{is16 ? 1u : 0u} << 33) | (u64{p} << 40)) + restart_index) ^ b) * k_fnv_prime;
  const u32 samples = n < D3D12_HASH_SAMPLES ? n : D3D12_HASH_SAMPLES;
  const u32 used = sources < D3D12_HASH_SOURCES ? sources : D3D12_HASH_SOURCES;
  u64 h = k_fnv_basis;
  for (u32 k = 0; k < samples; ++k) {
    // Spreads the samples from first to last index: for n = 100, k = 3 reads position 42 and k = 7
    // reads 99. The 64-bit product keeps large counts from overflowing.
    const u32 j = n <= D3D12_HASH_SAMPLES ? k : static_cast<u32>(u64{k} * (n - 1) / (D3D12_HASH_SAMPLES - 1));
    const u32 raw = d3d12_read_index(address, is16, f + j);
    // Hashed before the restart test, so a moved restart marker changes the hash although it has
    // no vertex to sample.
    h = (h ^ raw) * k_fnv_prime;
    if (restart_word != 0 && raw == restart_index) continue;
    const u32 v = raw + base_index;
    for (u32 i = 0; i < used; ++i) h = (h ^ sample_word(attrs[i], v)) * k_fnv_prime;
  }
  *hash = h;
  return true;
}

d3d12_frame_draw_entry& d3d12_frame_entry(u64 key) {
  // Folds higher key bits into the low 15. The mask works only while the table size is a power of
  // two.
  return g_d3d12_geometry.frame[((key >> 12) ^ key) & (D3D12_FRAME_DRAW_ENTRIES - 1)];
}

d3d12_frame_draw_entry* d3d12_frame_lookup(u64 key, u64 hash, u32 first, u32 count) {
  d3d12_frame_draw_entry& e = d3d12_frame_entry(key);
  // first and count are compared besides the key, and an entry without indices is refused because
  // it has no geometry to reuse.
  if (e.generation != frame_generation() || e.key != key || e.hash != hash || e.first != first || e.count != count ||
      e.index_count == 0)
    return nullptr;
  return &e;
}

// A way climbs from seen to resident. Stored at render_count 10, a draw gets none if repeated at
// 10, promote at 11 with the same hash, and hit once d3d12_static_promote has run. A changed hash
// sends it back to seen.
d3d12_static_result d3d12_static_lookup(u64 key, u64 hash, u32 first, u32 count, u32 mask, d3d12_static_way** out) {
  d3d12_geometry_caches& g = g_d3d12_geometry;
  const u64 now = g_d3d12.render_count;
  d3d12_static_way* set = g.ways[((key >> 14) ^ key) & (D3D12_STATIC_SETS - 1)];
  *out = nullptr;
  for (u32 w = 0; w < 2; ++w) {
    d3d12_static_way& way = set[w];
    if (way.generation != static_generation() || way.state == 0 || way.key != key || way.first != first ||
        way.count != count)
      continue;
    *out = &way;
    if (way.state == 1) {
      if (way.hash != hash) {
        way.hash = hash;
        way.last_used = now;
        return d3d12_static_result::none;
      }
      // Seen with this hash in an earlier replay: the data held still for a frame.
      const bool room = g.copy_count < D3D12_STATIC_COPIES_MAX && !g.static_cache_full && way.last_used != now;
      // last_used stays as it was here, so a draw refused for lack of room is still eligible in a
      // later replay.
      return room ? d3d12_static_result::promote : d3d12_static_result::none;
    }
    if (way.hash == hash && (mask & ~way.mask) == 0) {
      ++g_d3d12_geometry_counters.static_hits;
      way.last_used = now;
      return d3d12_static_result::hit;
    }
    // New data, or attributes the copy lacks, demote the way. The space of its old copy is not
    // reclaimed until the static buffers are reset as a whole.
    way.state = 1;
    way.hash = hash;
    way.last_used = now;
    return d3d12_static_result::none;
  }
  return d3d12_static_result::miss;
}

d3d12_static_way* d3d12_static_choose(u64 key, u64 hash, u32 first, u32 count) {
  d3d12_geometry_caches& g = g_d3d12_geometry;
  const u64 now = g_d3d12.render_count;
  d3d12_static_way* set = g.ways[((key >> 14) ^ key) & (D3D12_STATIC_SETS - 1)];
  auto valid = [&](const d3d12_static_way& w) { return w.generation == static_generation() && w.state != 0; };
  // A resident way already used in this replay is protected, so a third key in the same set cannot
  // push out a copy in active use.
  auto replaceable = [&](const d3d12_static_way& w) { return !(w.state == 2 && w.last_used == now); };
  d3d12_static_way* chosen = nullptr;
  if (!valid(set[0])) {
    chosen = &set[0];
  } else if (!valid(set[1])) {
    chosen = &set[1];
  } else {
    const bool r0 = replaceable(set[0]), r1 = replaceable(set[1]);
    if (r0 && r1) {
      // Between equal states the older way goes, with set[0] on a tie; otherwise the seen way
      // goes, since losing it discards no finished copy.
      if (set[0].state == set[1].state) chosen = set[1].last_used < set[0].last_used ? &set[1] : &set[0];
      else chosen = set[0].state == 1 ? &set[0] : &set[1];
    } else if (r0) {
      chosen = &set[0];
    } else if (r1) {
      chosen = &set[1];
    }
  }
  if (chosen == nullptr) return nullptr;
  *chosen = {};
  chosen->key = key;
  chosen->hash = hash;
  chosen->generation = static_generation();
  chosen->first = first;
  chosen->count = count;
  chosen->last_used = now;
  chosen->state = 1;
  return chosen;
}

bool d3d12_static_promote(d3d12_static_way& way, u32 batch_base, u32 batch_count, u32 i0, u32 r) {
  d3d12_geometry_caches& g = g_d3d12_geometry;
  // Both limits are tested before anything changes, so a refusal leaves the way and the counters
  // intact. copy_count is not tested here: callers must come from a promote result, which implies
  // a free slot.
  if (u64{g.static_vertices_used} + batch_count > D3D12_STATIC_VERTICES_MAX ||
      u64{g.static_indices_used} + r > D3D12_STATIC_INDICES_MAX) {
    g.static_cache_full = true;
    return false;
  }
  // Vertex fields are in bytes, index fields in indices. Sources are relative to the ring half;
  // d3d12_static_copies adds the half's start.
  g.copies[g.copy_count++] = {batch_base * D3D12_VP_VERTEX_BYTES, g.static_vertices_used * D3D12_VP_VERTEX_BYTES,
                              batch_count * D3D12_VP_VERTEX_BYTES, i0, g.static_indices_used, r};
  // Resident from now on, though the copy is only queued; this holds because the copies are
  // recorded ahead of the replay's first draw.
  way.state = 2;
  // Claims all sixteen attributes, so the promoted batch must have been converted with all of
  // them.
  way.mask = 0xFFFF;
  way.vertex_offset = g.static_vertices_used * D3D12_VP_VERTEX_BYTES;
  way.vertex_count = batch_count;
  way.index_offset = g.static_indices_used;
  way.index_count = r;
  way.last_used = g_d3d12.render_count;
  g.static_vertices_used += batch_count;
  g.static_indices_used += r;
  ++g_d3d12_geometry_counters.static_promotions;
  return true;
}

void d3d12_static_copies(d3d12_backend_state& s) {
  d3d12_geometry_caches& g = g_d3d12_geometry;
  d3d12_vp_buffers& v = s.vp;
  if (g.copy_count == 0 || v.static_vertex == 0 || v.static_index == 0 || v.vertex_ring == 0 || v.index_ring == 0) return;
  const d3d12_device_ops& dev = *g_d3d12_device;
  // Direct3D 12 rejects a transition whose before and after states are equal, hence the test.
  if (v.static_vertex_state != D3D12_ST_COPY_DEST) dev.barrier(s.list, v.static_vertex, v.static_vertex_state, D3D12_ST_COPY_DEST);
  if (v.static_index_state != D3D12_ST_COPY_DEST) dev.barrier(s.list, v.static_index, v.static_index_state, D3D12_ST_COPY_DEST);
  // Must still be the parity the batches were captured under, as the queued source offsets do not
  // record their half.
  const u64 parity = s.ring_parity & 1;
  for (u32 i = 0; i < g.copy_count; ++i) {
    const d3d12_static_copy& c = g.copies[i];
    dev.copy_buffer(s.list, v.static_vertex, c.dst_vertex_bytes, v.vertex_ring, parity * k_vertex_half + c.src_vertex_bytes,
                    c.vertex_bytes);
    dev.copy_buffer(s.list, v.static_index, u64{c.dst_index} * 4, v.index_ring, parity * k_index_half + u64{c.src_index} * 4,
                    u64{c.index_count} * 4);
  }
  // The draws that follow read these buffers, so both leave the copy state before any of them is
  // recorded.
  dev.barrier(s.list, v.static_vertex, D3D12_ST_COPY_DEST, D3D12_ST_VERTEX_AND_CONSTANT_BUFFER);
  dev.barrier(s.list, v.static_index, D3D12_ST_COPY_DEST, D3D12_ST_INDEX_BUFFER);
  v.static_vertex_state = D3D12_ST_VERTEX_AND_CONSTANT_BUFFER;
  v.static_index_state = D3D12_ST_INDEX_BUFFER;
  g.copy_count = 0;
}

void d3d12_geometry_frame_end(d3d12_backend_state& s) {
  const u32 n = s.record_count < D3D12_RECORDS_MAX ? s.record_count : D3D12_RECORDS_MAX;
  for (u32 i = 0; i < n; ++i) {
    s.records[i].indexed = 0;
    s.records[i].static_cached = 0;
    s.records[i].gpu_fetch = 0;
  }
  d3d12_vertex_batch_close();
  d3d12_geometry_caches& g = g_d3d12_geometry;
  // After a wrap, entries from old generations could match again, so the table is wiped and
  // counting restarts at 1, keeping 0 for empty slots.
  if (++g.frame_generation == 0) {
    std::memset(g.frame, 0, sizeof g.frame);
    g.frame_generation = 1;
  }
}

void d3d12_static_reset_pending(d3d12_backend_state& s) {
  (void)s;
  d3d12_geometry_caches& g = g_d3d12_geometry;
  if (!g.static_cache_full) return;
  // Later promotions overwrite the buffers from offset 0, which must not happen while submitted
  // work may still read them.
  d3d12_wait_for_gpu();
  g.static_vertices_used = 0;
  g.static_indices_used = 0;
  // Queued copies are dropped together with the ways that refer to them, which the generation step
  // below invalidates.
  g.copy_count = 0;
  g.static_cache_full = false;
  if (++g.static_generation == 0) {
    std::memset(g.ways, 0, sizeof g.ways);
    g.static_generation = 1;
  }
}

void d3d12_geometry_test_reset() {
  std::memset(&g_d3d12_geometry, 0, sizeof g_d3d12_geometry);
  g_d3d12_geometry_counters = {};
}
