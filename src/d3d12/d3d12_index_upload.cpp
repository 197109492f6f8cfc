// The ring form and the expansion form of indexed uploads.
//
// Ring form, per call: the index-ring room test, the reuse cache (allocated on first
// use), the batch selection, then one pass over the indices that converts each guest
// vertex not yet in the batch (reuse_tags[v] = reuse_generation marks it, reuse_map[v]
// is its host number) and writes host numbers into the index scratch buffer; on
// success the indices go into the ring in one block and the write positions advance.
// A guest index at or above D3D12_MAX_VERTICES, or a batch reaching that many vertices,
// bails: the batch closes and nothing is written, so the caller expands instead.
//
// Expansion form: no batch and no reuse; every output vertex converted from its own
// index at the VP ring's write position, cut to the room left in the half.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "d3d12/d3d12_index.h"
#include "d3d12/d3d12_state.h"
#include "d3d12/d3d12_vertex.h"
#include "gcm/gcm.h"
#include "gcm/rsx_state.h"
#include "guest_endian.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_diag.h"
#include "ppu/vm.h"

d3d12_vertex_batch g_d3d12_vertex_batch;

namespace {

constexpr u32 k_warning_lines = 4;

struct index_switches {
  bool noreuse;  // VTX_NOREUSE
  bool vbfull;   // VBFULL
};
env_switch_table<index_switches> g_switches;
const index_switches& sw() {
  return g_switches.get([] {
    index_switches s{};
    s.noreuse = env_present("VTX_NOREUSE");
    s.vbfull = env_present("VBFULL");
    return s;
  });
}

diag_budget g_full_lines, g_bail_fast_lines, g_bail_lines, g_vbfull_lines;

struct reuse_cache {
  u32* tags;
  u32* map;
  u32 generation;
} g_reuse;

bool reuse_ready() {
  if (g_reuse.tags != nullptr) return true;
  u32* tags = static_cast<u32*>(std::calloc(D3D12_MAX_VERTICES, sizeof(u32)));
  u32* map = static_cast<u32*>(std::malloc(D3D12_MAX_VERTICES * sizeof(u32)));
  if (tags == nullptr || map == nullptr) {
    std::free(tags);
    std::free(map);
    return false;
  }
  g_reuse = {tags, map, 0};
  return true;
}

void next_generation() {
  if (g_reuse.tags == nullptr) return;
  if (++g_reuse.generation == 0) {
    std::memset(g_reuse.tags, 0, D3D12_MAX_VERTICES * sizeof(u32));
    g_reuse.generation = 1;
  }
}

u8* vertex_half() {
  const d3d12_backend_state& s = g_d3d12;
  return static_cast<u8*>(s.vp.vertex_map) + static_cast<u64>(s.ring_parity & 1) * D3D12_VP_RING_HALF;
}

u32* index_half() {
  const d3d12_backend_state& s = g_d3d12;
  return reinterpret_cast<u32*>(static_cast<u8*>(s.vp.index_map) +
                                static_cast<u64>(s.ring_parity & 1) * D3D12_INDEX_RING_HALF_BYTES);
}

// One ring-form call: the gathered sources, the index array and the batch being built.
struct ring_call {
  const rsx_state* state;
  f32 defaults[16][4];
  vp_fetch_attr attrs[16];
  u32 attr_count;
  u32 index_address;
  bool is16;
  u32 base_index;
  bool restart;
  u32 restart_index;
  u32 batch_base, batch_count;  // the batch as this call grows it
  u8* half;                     // the VP ring's current half
  u32* out;                     // the indices of this call (scratch or the ring itself)
  u32 bad_index;                // the guest index that bailed
  double start;                 // PERF
};

bool common_ready(const rsx_state* s) {
  const d3d12_backend_state& st = g_d3d12;
  return s != nullptr && vm_base != nullptr && st.vp.vertex_map != nullptr && s->arrays[0].enabled != 0;
}

// Steps 1-3 of a ring call after the room test: reuse cache, batch selection, buffers.
bool ring_begin(ring_call& c, const rsx_state* s, u32 out_count, bool cont, u32 mask, bool is_static) {
  if (!reuse_ready()) return false;
  d3d12_backend_state& st = g_d3d12;
  d3d12_vertex_batch& b = g_d3d12_vertex_batch;
  c.state = s;
  u64 hash = 0;
  gather_attribs_vp(s, c.defaults, c.attrs, &c.attr_count, &hash, mask);
  const u32 position = st.capture.vp_position;
  bool keep = false;
  if (!is_static && cont) {
    keep = true;
  } else if (!is_static && st.capture.vertex_batch_open && !sw().noreuse && hash != 0 && hash == b.hash &&
             (mask & ~b.mask) == 0 && static_cast<u64>(b.base + b.count) * D3D12_VP_VERTEX_BYTES == position) {
    keep = true;
  }
  if (!keep) {
    next_generation();
    b.base = position / D3D12_VP_VERTEX_BYTES;
    b.count = 0;
    b.hash = hash;
    b.mask = mask;
  }
  c.index_address = d3d12_index_array_address(s, &c.is16);
  c.base_index = s->vertex_data.base_index;
  c.restart = s->vertex_data.restart_enable != 0;
  c.restart_index = s->vertex_data.restart_index;
  c.batch_base = b.base;
  c.batch_count = b.count;
  c.half = vertex_half();
  c.out = index_scratch_reserve(out_count);
  if (c.out == nullptr) c.out = index_half() + st.capture.index_position;  // write into the ring directly
  c.start = vtx_perf_enabled() ? vtx_perf_seconds() : 0.0;
  return true;
}

// The host number of guest vertex v, converting it into the batch when new; false to bail.
inline bool lookup(ring_call& c, u32 v, u32* host) {
  if (v >= D3D12_MAX_VERTICES || c.batch_base + c.batch_count >= D3D12_MAX_VERTICES) {
    c.bad_index = v;
    return false;
  }
  if (g_reuse.tags[v] != g_reuse.generation) {
    g_reuse.tags[v] = g_reuse.generation;
    g_reuse.map[v] = c.batch_count;
    u8* dst = c.half + static_cast<u64>(c.batch_base + c.batch_count) * D3D12_VP_VERTEX_BYTES;
    fetch_vertex_vp(vm_base, c.defaults, c.attrs, c.attr_count, v, reinterpret_cast<f32(*)[4]>(dst));
    ++c.batch_count;
  }
  *host = g_reuse.map[v];
  return true;
}

u32 ring_bail(ring_call& c, diag_budget* lines) {
  d3d12_vertex_batch& b = g_d3d12_vertex_batch;
  if (lines != nullptr && lines->take(k_warning_lines))
    std::fprintf(stderr, "[D3D12] WARNING: upload_tris_vp_ix bail (ix=%u vbase=%u n=%u MAX_VERTICES=%u)\n", c.bad_index,
                 c.batch_base, c.batch_count, D3D12_MAX_VERTICES);
  g_d3d12.capture.vertex_batch_open = false;
  b.hash = 0;
  b.mask = 0;
  next_generation();
  return 0;
}

u32 ring_finish(ring_call& c, u32 written) {
  d3d12_backend_state& st = g_d3d12;
  d3d12_vertex_batch& b = g_d3d12_vertex_batch;
  u32* ring = index_half() + st.capture.index_position;
  if (c.out != ring && written != 0) std::memcpy(ring, c.out, static_cast<u64>(written) * sizeof(u32));
  const u32 converted = c.batch_count - b.count;
  st.capture.vp_position += converted * D3D12_VP_VERTEX_BYTES;
  b.count = c.batch_count;
  st.capture.index_position += written;
  st.capture.vertex_batch_open = true;
  if (vtx_perf_enabled()) {
    g_d3d12_upload.vertex_fetch_seconds += vtx_perf_seconds() - c.start;
    g_d3d12_upload.vertices_fetched += converted;
  }
  return written;
}

bool ring_ready(const rsx_state* s) { return common_ready(s) && g_d3d12.vp.index_map != nullptr; }

// The guest vertex of raw index value raw in the expansion form (no restart test).
struct expand_call {
  f32 defaults[16][4];
  vp_fetch_attr attrs[16];
  u32 attr_count;
  u32 index_address;
  bool is16;
  u32 base_index;
  u32 first;
  u8* dst;
  u32 room;
  double start;
};

bool expand_begin(expand_call& e, const rsx_state* s, u32 first, u32 mask) {
  if (!common_ready(s)) return false;
  gather_attribs_vp(s, e.defaults, e.attrs, &e.attr_count, nullptr, mask);
  e.index_address = d3d12_index_array_address(s, &e.is16);
  e.base_index = s->vertex_data.base_index;
  e.first = first;
  const u32 position = g_d3d12.capture.vp_position;
  e.dst = vertex_half() + position;
  e.room = (D3D12_VP_RING_HALF - position) / D3D12_VP_VERTEX_BYTES;
  e.start = vtx_perf_enabled() ? vtx_perf_seconds() : 0.0;
  return true;
}

// Output vertex k := the guest vertex of index i (0-based from first).
void expand_put(expand_call& e, u32 k, u32 i) {
  const u32 v = d3d12_read_index(e.index_address, e.is16, e.first + i) + e.base_index;
  fetch_vertex_vp(vm_base, e.defaults, e.attrs, e.attr_count, v,
                  reinterpret_cast<f32(*)[4]>(e.dst + static_cast<u64>(k) * D3D12_VP_VERTEX_BYTES));
}

u32 expand_finish(expand_call& e, u32 written) {
  if (vtx_perf_enabled()) {
    g_d3d12_upload.vertex_fetch_seconds += vtx_perf_seconds() - e.start;
    g_d3d12_upload.vertices_fetched += written;
  }
  g_d3d12.capture.vp_position += written * D3D12_VP_VERTEX_BYTES;
  return written;
}

}  // namespace

u32 d3d12_index_array_address(const rsx_state* s, bool* is16) {
  *is16 = ((s->draw.index_dma >> 4) & 0xF) == 1;
  const u32 local = (s->draw.index_dma & 0xF) == 0 ? 1 : 0;
  return cellGcmResolveLocated(local, s->draw.index_address);
}

u32 d3d12_read_index(u32 address, bool is16, u32 i) {
  if (is16) return be_load16(vm_base + static_cast<u32>(address + i * 2u));
  return be_load32(vm_base + static_cast<u32>(address + i * 4u));
}

u32 upload_tris_vp_ix(const rsx_state* s, u32 first, u32 count, bool cont, u32 mask, bool is_static) {
  if (!ring_ready(s) || count == 0) return 0;
  const u32 used = g_d3d12.capture.index_position;
  if (static_cast<u64>(used) + count > VP_MAX_INDICES) {
    if (g_full_lines.take(k_warning_lines))
      std::fprintf(stderr, "[D3D12] WARNING: VP_MAX_INDICES (%u) full (used=%u want=%u)\n", VP_MAX_INDICES, used, count);
    return 0;
  }
  ring_call c;
  if (!ring_begin(c, s, count, cont, mask, is_static)) return 0;
  u32* out = c.out;
  if (c.is16 && !c.restart) {
    // The common case: 16-bit indices without restart.
    const u8* src = vm_base;
    const u32 base = c.base_index;
    for (u32 k = 0; k < count; ++k) {
      const u32 v = be_load16(src + static_cast<u32>(c.index_address + (first + k) * 2u)) + base;
      if (!lookup(c, v, &out[k])) return ring_bail(c, &g_bail_fast_lines);
    }
  } else {
    for (u32 k = 0; k < count; ++k) {
      const u32 raw = d3d12_read_index(c.index_address, c.is16, first + k);
      // A restart value inside a list stands for guest vertex 0.
      const u32 v = c.restart && raw == c.restart_index ? 0 : raw + c.base_index;
      if (!lookup(c, v, &out[k])) return ring_bail(c, &g_bail_lines);
    }
  }
  return ring_finish(c, count);
}

u32 upload_strip_vp_ix(const rsx_state* s, u32 first, u32 count, bool fan, u32 mask, bool is_static) {
  if (!ring_ready(s) || count < 3) return 0;
  const u64 want = 3ull * (count - 2);
  if (g_d3d12.capture.index_position + want > VP_MAX_INDICES) return 0;
  ring_call c;
  if (!ring_begin(c, s, static_cast<u32>(want), false, mask, is_static)) return 0;
  u32* out = c.out;
  u32 written = 0, j = 0, a = 0, b = 0;
  for (u32 k = 0; k < count; ++k) {
    const u32 raw = d3d12_read_index(c.index_address, c.is16, first + k);
    if (c.restart && raw == c.restart_index) {
      j = 0;
      continue;
    }
    u32 m;
    if (!lookup(c, raw + c.base_index, &m)) return ring_bail(c, nullptr);
    if (j == 0) {
      a = m;
    } else if (j == 1) {
      b = m;
    } else {
      if (a != b && b != m && a != m) {
        const bool odd = !fan && (j & 1) != 0;
        out[written] = a;
        out[written + 1] = odd ? m : b;
        out[written + 2] = odd ? b : m;
        written += 3;
      }
      if (!fan) a = b;
      b = m;
    }
    ++j;
  }
  return ring_finish(c, written);
}

u32 upload_quads_vp_ix(const rsx_state* s, u32 first, u32 count, u32 mask, bool is_static) {
  if (!ring_ready(s)) return 0;
  const u32 q = count / 4;
  if (q == 0 || g_d3d12.capture.index_position + 6ull * q > VP_MAX_INDICES) return 0;
  ring_call c;
  if (!ring_begin(c, s, 6 * q, false, mask, is_static)) return 0;
  u32* out = c.out;
  for (u32 k = 0; k < q; ++k) {
    u32 m[4];
    for (u32 i = 0; i < 4; ++i) {
      const u32 raw = d3d12_read_index(c.index_address, c.is16, first + 4 * k + i);
      if (!lookup(c, raw + c.base_index, &m[i])) return ring_bail(c, nullptr);
    }
    u32* o = out + 6 * k;
    o[0] = m[0];
    o[1] = m[1];
    o[2] = m[2];
    o[3] = m[0];
    o[4] = m[2];
    o[5] = m[3];
  }
  return ring_finish(c, 6 * q);
}

u32 expand_tris_vp_ix(const rsx_state* s, u32 first, u32 count, u32 mask) {
  d3d12_upload_counters& u = g_d3d12_upload;
  u.budget_vertices += count;
  u.budget_draws += 1;
  expand_call e;
  if (!expand_begin(e, s, first, mask)) return 0;
  vp_attr_report(s);
  if (count > e.room) {
    ++u.budget_truncated;
    if (sw().vbfull && g_vbfull_lines.take(12))
      std::fprintf(stderr, "[VBFULL] fp=0x%X wanted %u verts, room for %u%c", s->shader.program, count, e.room, '\n');
    count = e.room / 3 * 3;
    if (count == 0) return 0;
  }
  for (u32 k = 0; k < count; ++k) expand_put(e, k, k);
  return expand_finish(e, count);
}

u32 expand_strip_vp_ix(const rsx_state* s, u32 first, u32 count, bool fan, u32 mask) {
  if (count < 3) return 0;  // fewer than one triangle (count - 2 would wrap)
  expand_call e;
  if (!expand_begin(e, s, first, mask)) return 0;
  u32 t = count - 2;
  if (3ull * t > e.room) t = e.room / 3;
  for (u32 k = 0; k < t; ++k) {
    const bool odd = !fan && (k & 1) != 0;
    expand_put(e, 3 * k, fan ? 0 : k);
    expand_put(e, 3 * k + 1, odd ? k + 2 : k + 1);
    expand_put(e, 3 * k + 2, odd ? k + 1 : k + 2);
  }
  return expand_finish(e, 3 * t);
}

u32 expand_quads_vp_ix(const rsx_state* s, u32 first, u32 count, u32 mask) {
  expand_call e;
  if (!expand_begin(e, s, first, mask)) return 0;
  u32 q = count / 4;
  if (6ull * q > e.room) q = e.room / 6;
  static constexpr u32 k_order[6] = {0, 1, 2, 0, 2, 3};
  for (u32 k = 0; k < q; ++k)
    for (u32 o = 0; o < 6; ++o) expand_put(e, 6 * k + o, 4 * k + k_order[o]);
  return expand_finish(e, 6 * q);
}

u32 expand_quadstrip_vp_ix(const rsx_state* s, u32 first, u32 count, u32 mask) {
  if (count < 4) return 0;  // fewer than one quad ((count - 2) / 2 would wrap)
  expand_call e;
  if (!expand_begin(e, s, first, mask)) return 0;
  u32 q = (count - 2) / 2;
  if (6ull * q > e.room) q = e.room / 6;
  // Quad k is (P, Q, S, P, S, R): P, Q from indices 2k, 2k + 1; R, S from 2k + 2, 2k + 3.
  static constexpr u32 k_order[6] = {0, 1, 3, 0, 3, 2};
  for (u32 k = 0; k < q; ++k)
    for (u32 o = 0; o < 6; ++o) expand_put(e, 6 * k + o, 2 * k + k_order[o]);
  return expand_finish(e, 6 * q);
}

void d3d12_vertex_batch_close() {
  g_d3d12.capture.vertex_batch_open = false;
}

u32 d3d12_reuse_generation() { return g_reuse.generation; }
void d3d12_reuse_set_generation(u32 generation) {
  if (reuse_ready()) g_reuse.generation = generation;
}
u32 d3d12_reuse_tag(u32 v) { return g_reuse.tags != nullptr && v < D3D12_MAX_VERTICES ? g_reuse.tags[v] : 0; }

void d3d12_index_test_reset() {
  g_switches.reset();
  for (diag_budget* b : {&g_full_lines, &g_bail_fast_lines, &g_bail_lines, &g_vbfull_lines}) b->seen.store(0);
  std::free(g_reuse.tags);
  std::free(g_reuse.map);
  g_reuse = {};
  g_d3d12_vertex_batch = {};
}
