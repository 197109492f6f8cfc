// draw_indexed: an indexed draw becomes ring data and at most one record, in these steps:
//   1. diagnostics; 2. the drop tests (not ready, bad count, no VP resources);
//   3. the ring pressure test; 4. the per-draw vertex shader and its fetch mask;
//   6. program word and primitive serial; 7. whether the draw continues the last record;
//   9. VTX_LIST: the expansion form at once, no caches;
//  10. draw_key and geometry_hash (not under VTX_NODC; lists, strips, fans, quads and
//      polygons only);
//  11. the static cache (hit: no upload at all; promote: upload for a static copy);
//  12. the per-frame cache (reuse the ranges of an earlier draw of this frame);
//  13. the merge re-upload of a run that began with a reused record;
//  14. GPU fetch, else the ring form, else the expansion form (16), and a promotion;
//  15. the cache writes; 18. merge into the last record, or append one.
// Every primitive becomes triangle-list data.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "d3d12/d3d12_draw_indexed.h"
#include "d3d12/d3d12_geometry_cache.h"
#include "d3d12/d3d12_index.h"
#include "d3d12/d3d12_record.h"
#include "d3d12/d3d12_state.h"
#include "d3d12/d3d12_vertex.h"
#include "gcm/rsx_state.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_diag.h"
#include "shaders/rsx_vp_cache.h"

namespace {

constexpr u32 k_count_max = 0x100000;
constexpr u32 k_static_min = 12;  // indices of the smallest draw the static cache takes
constexpr u32 k_prim_triangles = 5;

// Default for the fetch hook. Returning 0 indices means it did not take the draw, and draw_indexed
// then goes on to the ring form.
u32 no_gpu_fetch(const rsx_state*, u32, u32, u32, u32, u32*, u32*) { return 0; }

struct indexed_switches {
  bool live_feed_dbg;  // RSX_LIVE_FEED_DBG
  bool vtx_list;       // VTX_LIST
  bool vtx_nodc;       // VTX_NODC
};
env_switch_table<indexed_switches> g_switches;
const indexed_switches& sw() {
  return g_switches.get([] {
    indexed_switches s{};
    s.live_feed_dbg = env_present("RSX_LIVE_FEED_DBG");
    s.vtx_list = env_present("VTX_LIST");
    s.vtx_nodc = env_present("VTX_NODC");
    return s;
  });
}

u64 g_indexed_calls;
diag_budget g_call_lines, g_unwired_lines;

// Where the draw's geometry came from, and its ranges.
enum class source { none, ring, gpu, reuse, promoted, static_hit, expanded };
// vertex_offset is in bytes, while index_offset counts indices. The expanded form uses the vertex
// range only; the gpu form has vertex_offset 0 and is the one that carries a descriptor.
struct outcome {
  source from = source::none;
  u32 vertex_offset = 0, vertex_count = 0, index_offset = 0, index_count = 0, descriptor = 0;
};

// The range test must come first, as slot indexes the cache array and a negative slot means there
// is no shader.
bool gpu_variant(i32 slot) {
  return slot >= 0 && static_cast<u32>(slot) < RSX_VS_CACHE_ENTRIES && g_rsx_vs_cache[slot].fetch_shader != 0;
}

// Without a state the result is 0, 0, 4096, 4096, so the comparison in d3d12_can_merge_draw still
// has defined values.
void scissor_of(const rsx_state* s, u32 out[4]) {
  if (s == nullptr) {
    out[0] = out[1] = 0;
    out[2] = out[3] = 4096;
    return;
  }
  out[0] = s->scissor.x;
  out[1] = s->scissor.y;
  out[2] = s->scissor.width;
  out[3] = s->scissor.height;
}

// The caller must have checked that record_count is below the limit, because the slot is used here
// without a test.
void append(d3d12_backend_state& s, const outcome& o, u32 p, u32 f, u32 n, i32 vs) {
  d3d12_capture_state& c = s.capture;
  rsx_draw_record& r = s.records[s.record_count];
  const std::size_t from = offsetof(rsx_draw_record, guest_shaders);
  std::memset(reinterpret_cast<u8*>(&r) + from, 0, sizeof r - from);
  for (u32 u = 0; u < D3D12_TEXTURE_UNITS; ++u)
    r.unit_colour_target[u] = r.unit_depth_target[u] = r.unit_cube_target[u] = r.unit_mip_chain[u] = -1;
  r.vertex_offset = o.vertex_offset;
  r.vertex_count = o.vertex_count;
  r.indexed = o.from == source::expanded ? 0 : 1;
  // A promoted draw already points at its static copy, so it is marked just like a later hit on
  // that copy.
  r.static_cached = o.from == source::static_hit || o.from == source::promoted ? 1 : 0;
  r.gpu_fetch = o.from == source::gpu ? 1 : 0;
  r.fetch_descriptor = o.from == source::gpu ? o.descriptor : 0;
  r.fetch_first_vertex = 0;
  r.index_offset = o.from == source::expanded ? 0 : o.index_offset;
  r.index_count = o.from == source::expanded ? 0 : o.index_count;
  r.vs_slot = vs;
  d3d12_state_snapshot(&r, false);
  // Static and GPU-fetched records stay closed: their data does not lie at the write position of
  // the rings, so nothing can be appended behind it. The zero also makes d3d12_can_merge_draw
  // refuse.
  c.merge_open = p == k_prim_triangles && r.gpu_fetch == 0 && r.static_cached == 0 ? 1 : 0;
  // Set when the record borrows the ranges of an earlier draw. Those cannot simply be appended to,
  // and step 13 uses this flag to know that the run must be uploaded again.
  c.indexed_record_open = o.from == source::reuse ? 1 : 0;
  c.merge_first = f;
  c.merge_next_first = f + n;
}

}  // namespace

// The hook returns the number of indices it produced and fills in the descriptor and the index
// offset. A result of 0 makes the caller fall back.
u32 (*g_d3d12_gpu_fetch_indexed)(const rsx_state* state, u32 primitive, u32 first, u32 count, u32 mask,
                                 u32* descriptor, u32* index_offset) = no_gpu_fetch;

// Returns 1 when a triangle-list draw starting at first can write its data directly behind the
// open vertex batch and lengthen the last record. It has to be asked before the upload, since it
// compares record and batch with the current ring positions.
u32 d3d12_can_merge_draw(u32 first, u32 mask) {
  const d3d12_backend_state& s = g_d3d12;
  const d3d12_capture_state& c = s.capture;
  const d3d12_vertex_batch& b = g_d3d12_vertex_batch;
  if (!c.vertex_batch_open || c.merge_open == 0 || s.record_count == 0) return 0;
  // The batch must already hold each attribute the draw needs: with batch mask 0x0109, a draw with
  // 0x0101 passes and one with 0x0201 is refused for bit 9.
  if ((mask & ~b.mask) != 0) return 0;
  const rsx_draw_record& r = s.records[s.record_count - 1];
  if (r.indexed == 0 || r.static_cached != 0 || first != c.merge_next_first) return 0;
  const rsx_state* state = c.rsx_state_ptr;
  u32 scissor[4];
  scissor_of(state, scissor);
  if (r.fp_program != (state ? state->shader.program : 0) || r.begin_end_serial != (state ? state->draw.serial : 0) ||
      std::memcmp(r.scissor, scissor, sizeof scissor) != 0)
    return 0;
  // The record's indices must end where the next ones will be written, or the longer range would
  // include indices of something else.
  if (r.index_offset + r.index_count != c.index_position) return 0;
  // The record must use this very batch, and the batch must end at the vertex write position. base
  // and count are in vertices, so both are scaled to bytes first.
  return r.vertex_offset == b.base * D3D12_VP_VERTEX_BYTES &&
                 static_cast<u64>(b.base + b.count) * D3D12_VP_VERTEX_BYTES == c.vp_position
             ? 1
             : 0;
}

// o.from steers the function: each step runs only while it is still none, and the first source
// found fills in o and r. r is the index count of the indexed forms, e the vertex count of the
// expansion. Some merges finish early and return from inside the steps.
void draw_indexed(void*, u32 p, u32 f, u32 n) {
  d3d12_backend_state& s = g_d3d12;
  d3d12_capture_state& c = s.capture;
  d3d12_geometry_counters& counters = g_d3d12_geometry_counters;
  // 1.
  ++g_indexed_calls;
  if (sw().live_feed_dbg && g_indexed_calls % 20000 == 0) {
    std::printf("[backend] indexed callbacks=%lld (prim=%u count=%u)\n", static_cast<long long>(g_indexed_calls), p, n);
    std::fflush(stdout);
  }
  if (g_call_lines.take(8)) std::printf("[D3D12] draw_indexed(prim=%u, first=%u, count=%u)\n", p, f, n);
  // 2.
  ++s.stats.draw_calls;
  if (!s.pipeline_ready) {
    ++s.stats.not_ready;
    return;
  }
  if (n == 0 || n > k_count_max) {
    ++s.stats.bad_count;
    return;
  }
  if (s.vp_root == 0 || s.vp.vertex_ring == 0 || s.vp.vertex_map == nullptr) {
    ++s.stats.no_vp_resources;
    return;
  }
  // 3.
  d3d12_ring_pressure_test();
  const rsx_state* state = c.rsx_state_ptr;
  // 4.
  u32 mask = 0xFFFF;
  const i32 vs = g_d3d12_vp_shader_for_draw(state, &mask);
  // With no usable shader or an empty mask, nothing says which attributes matter, so all 16 are
  // fetched.
  if (vs < 0 || mask == 0) mask = 0xFFFF;
  const u32 V = c.vp_position;
  // 6.
  const u32 fp = state ? state->shader.program : 0;
  const u32 serial = state ? state->draw.serial : 0;
  // 7.
  rsx_draw_record* R = s.record_count != 0 ? &s.records[s.record_count - 1] : nullptr;
  // Only says that the draw looks like a continuation; scissor and ring positions are not compared
  // here. It keeps the draw away from the static cache and GPU fetch, whose records cannot be
  // extended.
  const bool cm = R != nullptr && c.merge_open != 0 && p == k_prim_triangles && f == c.merge_next_first &&
                  R->indexed != 0 && R->static_cached == 0 && R->gpu_fetch == 0 && R->fp_program == fp &&
                  R->begin_end_serial == serial;
  // 8.
  const u32 i0 = c.index_position;
  // A reference, not a copy: read after an upload, it shows the batch that the upload has filled
  // or extended.
  const d3d12_vertex_batch& batch = g_d3d12_vertex_batch;
  outcome o;
  u32 r = 0;
  bool continued = false;
  bool expand = sw().vtx_list;  // 9.
  if (!expand) {
    // 10.
    u64 K = 0, H = 0;
    // Stays false for primitive 9 and under VTX_NODC. Neither cache is then searched, and no entry
    // is written in step 15.
    bool keyed = false;
    if (!sw().vtx_nodc && (p == 5 || p == 6 || p == 7 || p == 8 || p == 10)) {
      const double t = vtx_perf_enabled() ? vtx_perf_seconds() : 0.0;
      keyed = d3d12_draw_key_hash(state, p, f, n, &K, &H);
      if (vtx_perf_enabled()) counters.draw_key_seconds += vtx_perf_seconds() - t;
    }
    // 11.
    d3d12_static_result sr = d3d12_static_result::none;
    d3d12_static_way* way = nullptr;
    const bool statics = s.vp.static_vertex != 0 && s.vp.static_index != 0;
    // A continuing draw is left out because a hit would need a record of its own and break the
    // run. Lists must be whole triangles: n = 14 leaves 2 over and is not looked up.
    const bool looked_static = keyed && n >= k_static_min && statics && !cm && !(p == 5 && n % 3 != 0);
    if (looked_static) sr = d3d12_static_lookup(K, H, f, n, mask, &way);
    if (sr == d3d12_static_result::hit) {
      o = {source::static_hit, way->vertex_offset, way->vertex_count, way->index_offset, way->index_count, 0};
      r = way->index_count;
    }
    const bool promoting = sr == d3d12_static_result::promote;
    // A static copy outlives this draw, so it is built with all 16 attributes and can serve later
    // draws whose mask differs.
    u32 upload_mask = promoting ? 0xFFFF : mask;
    // 12.
    d3d12_frame_draw_entry* E = nullptr;
    // Skipped when promoting, which needs a real upload, and when the draw continues a record with
    // ring data of its own, where appending keeps the run in one record.
    if (o.from == source::none && keyed && !promoting && !(cm && c.indexed_record_open == 0)) {
      E = d3d12_frame_lookup(K, H, f, n);
      if (E != nullptr && E->gpu == 0) {
        // The earlier upload lacks an attribute this draw needs. With entry mask 0x0001 and draw
        // mask 0x0009, bit 3 is missing, so the draw is uploaded again with all attributes and the
        // new entry covers both.
        if ((mask & ~E->mask) != 0) {
          E = nullptr;
          upload_mask = 0xFFFF;
        } else if (!(cm && c.indexed_record_open != 0)) {
          o = {source::reuse, E->vertex_offset, E->vertex_count, E->index_offset, E->index_count, 0};
          r = E->index_count;
        } else if (R->vertex_offset == E->vertex_offset && R->index_offset + R->index_count == E->index_offset) {
          // Both ranges share one vertex start and their indices are adjacent, so nothing is
          // uploaded. A record with indices 0 to 299 and an entry of 120 at offset 300 become one
          // range of 420. The vertex count is the larger of the two, not the sum.
          R->index_count += E->index_count;
          if (E->vertex_count > R->vertex_count) R->vertex_count = E->vertex_count;
          c.merge_next_first = f + n;
          return;
        } else {
          E = nullptr;  // the merge re-upload below
        }
      } else if (E != nullptr) {
        // A GPU entry depends on the shader's fetch variant as well as on the data, so the current
        // slot is tested again. A continuing draw is refused, as GPU records do not merge.
        const bool ok = !cm && vs >= 0 && (mask & ~E->mask) == 0 && s.vp.gpu_fetch && gpu_variant(vs) && fp != 0;
        if (ok) {
          o = {source::gpu, 0, n, E->index_offset, E->index_count, E->descriptor};
          r = E->index_count;
        } else {
          if ((mask & ~E->mask) != 0) upload_mask = 0xFFFF;
          E = nullptr;
        }
      }
    }
    // 13.
    if (o.from == source::none && cm && c.indexed_record_open != 0) {
      // Uploads the whole run, not just this draw. If the run began at 0 and this draw has f=300
      // and n=60, indices 0 to 359 are written again and the last record is pointed at them. Later
      // draws can then append, so the flag is cleared. A result of 0 falls through to step 14.
      const u32 m = upload_tris_vp_ix(state, c.merge_first, f + n - c.merge_first, false, mask, false);
      if (m > 0) {
        R->vertex_offset = batch.base * D3D12_VP_VERTEX_BYTES;
        R->vertex_count = batch.count;
        R->index_offset = i0;
        R->index_count = m;
        c.indexed_record_open = 0;
        c.merge_next_first = f + n;
        return;
      }
    }
    // 14.
    if (o.from == source::none) {
      if (vs >= 0 && !promoting && !cm && s.vp.gpu_fetch && gpu_variant(vs) && fp != 0 && !(p == 5 && n % 3 != 0)) {
        u32 descriptor = 0, index_offset = 0;
        const u32 g = g_d3d12_gpu_fetch_indexed(state, p, f, n, upload_mask, &descriptor, &index_offset);
        if (g > 0) {
          // Closes the batch so that a later list cannot continue it across this draw. The
          // record's vertices do not come from the ring, hence vertex_offset 0.
          d3d12_vertex_batch_close();
          o = {source::gpu, 0, n, index_offset, g, descriptor};
          r = g;
        } else {
          // Counts refusals by the hook itself, not draws that failed the conditions above.
          ++counters.gpu_fetch_fallbacks;
        }
      }
      if (o.from == source::none) {
        switch (p) {
          case 5:
            // Decided before the upload moves the ring positions. Promotion rules it out because
            // the static copy needs a batch with only this draw in it.
            continued = !promoting && d3d12_can_merge_draw(f, upload_mask) != 0;
            r = upload_tris_vp_ix(state, f, n, continued, upload_mask, promoting);
            break;
          case 6: r = upload_strip_vp_ix(state, f, n, false, upload_mask, promoting); break;
          case 7:
          case 10: r = upload_strip_vp_ix(state, f, n, true, upload_mask, promoting); break;
          case 8: r = upload_quads_vp_ix(state, f, n, upload_mask, promoting); break;
          default: r = 0; break;
        }
        if (r > 0) {
          o = {source::ring, batch.base * D3D12_VP_VERTEX_BYTES, batch.count, i0, r, 0};
          // If promotion fails, o keeps the ring form just uploaded and the draw still happens
          // from there.
          if (promoting && d3d12_static_promote(*way, batch.base, batch.count, i0, r)) {
            d3d12_vertex_batch_close();
            o = {source::promoted, way->vertex_offset, way->vertex_count, way->index_offset, way->index_count, 0};
          }
        } else {
          // Reached on an empty upload and by primitives without a ring form, such as the quad
          // strip (9). Step 16 then tries them as plain vertices.
          continued = false;
          expand = true;
        }
      }
      // 15 (a): a fresh result of this step is written to the per-frame cache.
      if (r > 0 && keyed && (o.from == source::ring || o.from == source::gpu)) {
        d3d12_frame_draw_entry& e = d3d12_frame_entry(K);
        // Cleared first because the slot may hold another draw, and the ring branch sets neither
        // gpu nor descriptor.
        e = {};
        e.key = K;
        e.hash = H;
        // Generation 0 is stored as 1, so a written entry cannot be mistaken for a cleared one.
        e.generation = g_d3d12_geometry.frame_generation != 0 ? g_d3d12_geometry.frame_generation : 1;
        e.first = f;
        e.count = n;
        e.index_count = r;
        if (o.from == source::ring) {
          // The batch may hold more attributes than this draw asked for, and recording them lets
          // more later draws reuse the entry.
          e.mask = batch.mask != 0 ? batch.mask : mask;
          e.vertex_offset = o.vertex_offset;
          e.vertex_count = o.vertex_count;
          e.index_offset = i0;
        } else {
          e.mask = mask;
          e.vertex_count = n;
          e.index_offset = o.index_offset;
          e.descriptor = o.descriptor;
          e.gpu = 1;
        }
      }
    }
    // 15 (b): a looked-up draw that was neither a hit nor promoted is a miss.
    if (r > 0 && looked_static && sr != d3d12_static_result::hit && o.from != source::promoted) {
      // Only a plain miss picks a way for this draw, but other results that led to neither a hit
      // nor a copy, such as a failed promotion, still count as misses.
      if (sr == d3d12_static_result::miss) d3d12_static_choose(K, H, f, n);
      ++counters.static_misses;
    }
  }
  // 16.
  u32 e = 0;
  if (expand) {
    switch (p) {
      case 5: e = expand_tris_vp_ix(state, f, n, mask); break;
      case 6: e = expand_strip_vp_ix(state, f, n, false, mask); break;
      case 7:
      case 10: e = expand_strip_vp_ix(state, f, n, true, mask); break;
      case 8: e = expand_quads_vp_ix(state, f, n, mask); break;
      case 9: e = expand_quadstrip_vp_ix(state, f, n, mask); break;
      default:
        if (g_unwired_lines.take(3)) std::printf("[D3D12] draw_indexed: skipping prim=%u (not wired)\n", p);
        ++s.stats.prim_unwired;
        return;
    }
    // The expanded vertices start at V, the position read before the upload. This form has no
    // indices, so both index fields are 0.
    o = {source::expanded, V, e, 0, 0, 0};
  }
  // 18. Merge or append.
  if (o.from == source::reuse && R != nullptr && c.merge_open != 0 && p == k_prim_triangles && f == c.merge_next_first &&
      R->static_cached == 0 && R->gpu_fetch == 0 && R->indexed != 0 && R->fp_program == fp &&
      R->begin_end_serial == serial && R->vertex_offset == o.vertex_offset &&
      R->index_offset + R->index_count == o.index_offset) {
    R->index_count += r;
    if (o.vertex_count > R->vertex_count) R->vertex_count = o.vertex_count;
    c.merge_next_first = f + n;
    return;
  }
  if (continued && r > 0 && R != nullptr) {
    // The indices add up, but the vertex count is replaced: the batch already counts the vertices
    // of the earlier draws in the run.
    R->index_count += r;
    R->vertex_count = batch.count;
    c.merge_next_first = f + n;
    return;
  }
  if (o.from == source::expanded && e > 0 && R != nullptr && c.merge_open != 0 && p == k_prim_triangles &&
      f == c.merge_next_first && R->indexed == 0 && R->gpu_fetch == 0 && R->guest_shaders == 1 && R->topology == 4 &&
      R->fp_program == fp && R->begin_end_serial == serial &&
      R->vertex_offset + R->vertex_count * D3D12_VP_VERTEX_BYTES == V) {
    // Without indices the ranges join by vertices alone, which is why the last record had to end
    // exactly at V.
    R->vertex_count += e;
    c.merge_next_first = f + n;
    return;
  }
  // The expansion reports its size in e and the other forms in r, so the emptiness test has to
  // pick the right one.
  if (o.from == source::expanded ? e == 0 : r == 0) {
    ++s.stats.upload_empty;
    return;
  }
  if (s.record_count > D3D12_RECORDS_MAX - 1) {
    ++s.stats.records_full;
    return;
  }
  append(s, o, p, f, n, vs);
}

// Puts the default fetch hook back along with this file's counters and switches. The geometry
// caches, the vertex batch and the merge state are not reset here.
void d3d12_draw_indexed_test_reset() {
  g_switches.reset();
  g_indexed_calls = 0;
  g_call_lines.seen.store(0);
  g_unwired_lines.seen.store(0);
  g_d3d12_gpu_fetch_indexed = no_gpu_fetch;
}
