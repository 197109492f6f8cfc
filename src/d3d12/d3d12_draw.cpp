// draw_arrays and draw_immediate: a non-indexed or immediate-mode draw becomes ring data
// and at most one record. Draws with a vertex program take the guest-shader path (host
// vertices of 16 float4 converted on the CPU into the VP vertex ring, as triangle lists,
// consecutive triangle-list draws merged into one record); everything else takes the
// basic path (36-byte vertices drawn by the built-in pipelines).
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "d3d12/d3d12_record.h"
#include "d3d12/d3d12_state.h"
#include "d3d12/d3d12_vertex.h"
#include "d3d12/d3d12_vtx_stats.h"
#include "gcm/rsx_state.h"
#include "host/host.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_diag.h"
#include "ppu/vm.h"

namespace {

constexpr u32 k_count_max = 1048576;      // vertices of one draw (the method state merges up to this)
constexpr u32 k_vp_program_min = 16;      // bytes of vertex program: at least one instruction
constexpr u32 k_prim_quads = 8;
constexpr u32 k_prim_triangles = 5;
// Two triangles per quad, six vertices of 36 bytes, so 216 bytes. basic_quads measures its
// remaining room in this unit, so a quad is written whole or left out.
constexpr u32 k_basic_quad_bytes = 6 * D3D12_BASIC_VERTEX_BYTES;

// The basic path's topology by primitive (0: not drawn); fans, quad strips and polygons
// are not converted there.
constexpr u32 k_basic_topology[11] = {0, 1, 2, 3, 3, 4, 5, 4, 0, 4, 4};

struct draw_switches {
  bool live_feed_dbg;  // RSX_LIVE_FEED_DBG
  bool vtx_dump;       // VTX_DUMP
};
env_switch_table<draw_switches> g_switches;
const draw_switches& sw() {
  return g_switches.get([] {
    draw_switches s{};
    s.live_feed_dbg = env_present("RSX_LIVE_FEED_DBG");
    s.vtx_dump = env_present("VTX_DUMP");
    return s;
  });
}

u64 g_arrays_calls;
diag_budget g_skip_lines, g_immediate_lines;
u32 g_quad_dumps;  // VTX_DUMP: quad draws listed so far
// Holds the first 32 distinct values seen by blend_report, searched linearly. Once it is full,
// further new values are not reported.
struct blend_values {
  u32 values[32];
  u32 count;
} g_blend_values;

bool vp_path_ready(const d3d12_backend_state& s) { return s.vp_root != 0 && s.vp.vertex_ring != 0 && s.vp.vertex_map != nullptr; }

bool has_vertex_program(const rsx_state* state) { return state != nullptr && state->program.length >= k_vp_program_min; }

// Hands out the slot at record_count without claiming it: append_basic_record advances the count
// itself, append_vp_record does not do so in its own body. Null means the table is full; the
// caller drops the draw, which is counted here.
rsx_draw_record* next_record(d3d12_backend_state& s) {
  if (s.record_count > D3D12_RECORDS_MAX - 1) {
    ++s.stats.records_full;
    return nullptr;
  }
  return &s.records[s.record_count];
}

// BLENDDBG: each new (enable, key) of a guest-shader record.
void blend_report(const rsx_draw_record& r) {
  if (!d3d12_capture_switch_values().blenddbg) return;
  // Bit 31 carries the enable flag above the key, so an enabled record with key 0x12 is remembered
  // as 0x80000012 and a disabled one as 0x12. The same key is therefore listed once for each
  // enable state.
  const u32 v = (r.blend_enable != 0 ? 1u << 31 : 0) | r.blend_key;
  for (u32 i = 0; i < g_blend_values.count; ++i)
    if (g_blend_values.values[i] == v) return;
  if (g_blend_values.count >= 32) return;
  g_blend_values.values[g_blend_values.count++] = v;
  std::fprintf(stderr, "[BLEND] enable=%d key=0x%X%c", r.blend_enable != 0 ? 1 : 0, r.blend_key, '\n');
}

// A CPU-path record of the guest-shader path: the vertex fields, then the snapshot.
void append_vp_record(rsx_draw_record& r, u32 offset, u32 count, i32 vs_slot) {
  r.vertex_offset = offset;
  r.vertex_count = count;
  // Nothing clears the slot before this, so each zero counts: a value left in indexed, gpu_fetch
  // or static_cached would make a plain vertex range look like another kind of record, both when
  // drawn and in the merge tests of later draws.
  r.indexed = 0;
  r.gpu_fetch = 0;
  r.static_cached = 0;
  r.fetch_descriptor = 0;
  r.index_offset = 0;
  r.index_count = 0;
  r.fetch_first_vertex = 0;
  r.vs_slot = vs_slot;
  d3d12_state_snapshot(&r, false);
  blend_report(r);
}

// A basic-path record: only the fields the basic pass reads.
void append_basic_record(d3d12_backend_state& s, rsx_draw_record& r, u32 offset, u32 count, u32 topology, bool atlas) {
  r.vertex_offset = offset;
  r.vertex_count = count;
  r.topology = topology;
  r.atlas_textured = atlas ? 1 : 0;
  // The merge test in vp_draw asks for guest_shaders == 1, so this zero also keeps a later
  // guest-shader draw from extending a basic record.
  r.guest_shaders = 0;
  r.is_clear = 0;
  r.static_cached = 0;
  r.gpu_fetch = 0;
  r.colour_target_offset = 0;
  ++s.record_count;
}

basic_vertex* basic_at(d3d12_backend_state& s, u32 offset) {
  return reinterpret_cast<basic_vertex*>(static_cast<u8*>(s.basic_vb_map) + offset);
}

// VTX_DUMP: the first attributes of the first four quads of the first four quad draws.
void quad_dump(const d3d12_backend_state& s, u32 offset, u32 quads) {
  if (!sw().vtx_dump || g_quad_dumps >= 4) return;
  std::FILE* f = host_fopen("vtx_dump.txt", g_quad_dumps == 0 ? "w" : "a");
  // Counted before the null test, so a file that cannot be opened still uses up one of the four
  // dumps.
  ++g_quad_dumps;
  if (f == nullptr) return;
  // The vertex ring has two halves and the low bit of ring_parity picks the current one: parity 3
  // gives the second half. Offsets such as vp_position and vertex_offset count bytes from the
  // start of that half.
  const u8* half = static_cast<const u8*>(s.vp.vertex_map) + static_cast<u64>(s.ring_parity & 1) * D3D12_VP_RING_HALF;
  const u32 order[4] = {0, 1, 2, 5};  // q0, q1, q2 and q3 among the six written
  for (u32 q = 0; q < quads && q < 4; ++q) {
    for (u32 v = 0; v < 4; ++v) {
      // A vertex is 16 float4, so attribute k starts at float 4 * k: a[0] opens attribute 0 and
      // a[32] opens attribute 8.
      const f32* a = reinterpret_cast<const f32*>(half + offset + (6ull * q + order[v]) * D3D12_VP_VERTEX_BYTES);
      std::fprintf(f, "q%02d v%u a0=(%.3f,%.3f,%.3f,%.3f) a8=(%.3f,%.3f)\n", static_cast<int>(q), v,
                   static_cast<double>(a[0]), static_cast<double>(a[1]), static_cast<double>(a[2]),
                   static_cast<double>(a[3]), static_cast<double>(a[32]), static_cast<double>(a[33]));
    }
  }
  std::fclose(f);
}

void vp_quads(d3d12_backend_state& s, const rsx_state* state, u32 first, u32 count) {
  u32 mask = 0xFFFF;
  const i32 vs = g_d3d12_vp_shader_for_draw(state, &mask);
  // Read before the upload, because the record and the dump both need the place where these
  // vertices start. The shader lookup comes earlier still, since it fills the attribute mask that
  // the upload takes.
  const u32 p = s.capture.vp_position;
  if (vm_base == nullptr || state->arrays[0].enabled == 0) {
    ++s.stats.upload_empty;
    return;
  }
  const double start = vtx_perf_enabled() ? vtx_perf_seconds() : 0.0;
  const u32 written = upload_quads_vp(state, first, count, mask);
  if (vtx_perf_enabled()) g_d3d12_upload.vertex_fetch_seconds += vtx_perf_seconds() - start;
  if (written == 0) {
    ++s.stats.upload_empty;
    return;
  }
  quad_dump(s, p, written / 6);
  // The vertices are already in the ring here. With a full record table they stay there undrawn.
  rsx_draw_record* r = next_record(s);
  if (r == nullptr) return;
  append_vp_record(*r, p, written, vs);
}

void basic_quads(d3d12_backend_state& s, const rsx_state* state, u32 first, u32 count) {
  // Whole quads only: count 10 gives 2 quads, so 12 vertices are written and the last 2 inputs are
  // ignored. The clamp to room then cuts a long draw instead of dropping it.
  u32 n = count / 4;
  const u32 room = static_cast<u32>((D3D12_BASIC_VB_BYTES - s.basic_vb_offset) / k_basic_quad_bytes);
  if (n > room) n = room;
  if (n == 0) {
    ++s.stats.upload_empty;
    return;
  }
  // Taken before anything is written, so a full record table leaves the vertex buffer and its
  // offset as they were.
  rsx_draw_record* r = next_record(s);
  if (r == nullptr) return;
  const u32 offset = s.basic_vb_offset;
  basic_vertex* out = basic_at(s, offset);
  const u32 order[6] = {0, 1, 2, 0, 2, 3};
  for (u32 q = 0; q < n; ++q) {
    // Each corner is converted once into v and then copied by order, as corners 0 and 2 belong to
    // both triangles of the quad.
    basic_vertex v[4];
    for (u32 c = 0; c < 4; ++c) basic_vertex_from_attribs(state, first + 4 * q + c, &v[c]);
    for (u32 o = 0; o < 6; ++o) out[6 * q + o] = v[order[o]];
  }
  s.basic_vb_offset += n * k_basic_quad_bytes;
  append_basic_record(s, *r, offset, 6 * n, 4, s.capture.atlas.bound);
}

void vp_draw(d3d12_backend_state& s, const rsx_state* state, u32 primitive, u32 first, u32 count) {
  d3d12_capture_state& c = s.capture;
  u32 mask = 0xFFFF;
  const i32 vs = g_d3d12_vp_shader_for_draw(state, &mask);
  const u32 p = c.vp_position;
  // Only primitive 5 may extend a record or leave one open for the next draw. Strips, fans and
  // quad strips also end up as triangle lists in the ring, but each gets a record of its own.
  const bool list = primitive == k_prim_triangles;
  u32 e = 0;
  switch (primitive) {
    case 5: e = upload_tris_vp(state, first, count, mask); break;
    case 6: e = upload_strip_vp(state, first, count, false, mask); break;
    case 9: e = upload_quadstrip_vp(state, first, count, mask); break;
    default: e = upload_strip_vp(state, first, count, true, mask); break;  // 7 fan, 10 polygon
  }
  // An empty upload returns before the merge fields are touched, so a run that was open stays
  // open.
  if (e == 0) {
    ++s.stats.upload_empty;
    return;
  }
  // Merge: a triangle list continuing the last record's vertices with the same program,
  // primitive serial and scissor extends it.
  if (list && c.merge_open != 0 && s.record_count != 0 && first == c.merge_next_first) {
    // Guest indices must follow on, and so must the bytes: the last record's end has to equal p,
    // or the longer range would take in foreign ring data. After a draw with first=0 and
    // count=300, merge_next_first is 300 and only a draw starting there gets this far.
    rsx_draw_record& last = s.records[s.record_count - 1];
    const u32 scissor[4] = {state->scissor.x, state->scissor.y, state->scissor.width, state->scissor.height};
    if (last.guest_shaders == 1 && last.indexed == 0 && last.gpu_fetch == 0 && last.topology == 4 &&
        last.fp_program == state->shader.program && last.begin_end_serial == state->draw.serial &&
        std::memcmp(last.scissor, scissor, sizeof scissor) == 0 &&
        last.vertex_offset + D3D12_VP_VERTEX_BYTES * last.vertex_count == p) {
      // The record grows by the vertices written, while merge_next_first moves by the guest
      // vertices asked for. merge_first is left alone, as it marks the start of the whole run.
      last.vertex_count += e;
      c.merge_next_first = first + count;
      return;
    }
  }
  rsx_draw_record* r = next_record(s);
  if (r == nullptr) return;
  append_vp_record(*r, p, e, vs);
  c.merge_open = list ? 1 : 0;
  c.merge_next_first = first + count;
  c.merge_first = first;
  c.indexed_record_open = 0;
}

void basic_draw(d3d12_backend_state& s, const rsx_state* state, u32 primitive, u32 first, u32 count) {
  // Closed ahead of the early returns, so even a draw that is skipped below ends the run.
  s.capture.merge_open = 0;
  s.capture.indexed_record_open = 0;
  // For example, primitive 5 maps to 4 and 6 to 5, the Direct3D triangle list and strip. Values
  // above 10 would index past the table and are treated as not drawn. Quads have 0 here because
  // draw_arrays sends them to basic_quads first.
  const u32 topology = primitive <= 10 ? k_basic_topology[primitive] : 0;
  if (topology == 0) {
    if (g_skip_lines.take(3)) std::printf("[D3D12] draw_arrays: skipping prim=%u (needs index conversion)\n", primitive);
    return;
  }
  const u32 room = static_cast<u32>((D3D12_BASIC_VB_BYTES - s.basic_vb_offset) / D3D12_BASIC_VERTEX_BYTES);
  // A draw longer than the free space is cut to the vertices that fit; with no space left it ends
  // without a record.
  const u32 n = count < room ? count : room;
  if (n == 0) return;
  rsx_draw_record* r = next_record(s);
  if (r == nullptr) return;
  const u32 offset = s.basic_vb_offset;
  basic_vertex* out = basic_at(s, offset);
  for (u32 k = 0; k < n; ++k) basic_vertex_from_attribs(state, first + k, &out[k]);
  s.basic_vb_offset += n * D3D12_BASIC_VERTEX_BYTES;
  append_basic_record(s, *r, offset, n, topology, false);
}

}  // namespace

void draw_arrays(void*, u32 primitive, u32 first, u32 count) {
  d3d12_backend_state& s = g_d3d12;
  ++g_arrays_calls;
  if (sw().live_feed_dbg && g_arrays_calls % 20000 == 0) {
    std::printf("[backend] arrays callbacks=%lld (prim=%u count=%u)\n", static_cast<long long>(g_arrays_calls),
                primitive, count);
    std::fflush(stdout);
  }
  // Comes before the ring positions are read: the paths below take vp_position and basic_vb_offset
  // only after this call.
  d3d12_ring_pressure_test();
  if (vtx_stats_enabled() && s.capture.rsx_state_ptr != nullptr) {
    vtx_stats_tick();
    vtx_stats_count_array_draw(s.capture.rsx_state_ptr, primitive, count);
  }
  // Raised ahead of the drop tests, so dropped draws count as well. The log shows the first 20 and
  // then one in a thousand.
  const u64 n = ++s.stats.draw_calls;
  if (n <= 20 || n % 1000 == 0)
    std::printf("[D3D12] draw_arrays #%llu prim=%u first=%u count=%u\n", static_cast<unsigned long long>(n), primitive,
                first, count);
  // The basic vertex buffer is required of every draw here, including those that go on to the
  // guest-shader path.
  if (!s.pipeline_ready || s.basic_vb == 0 || s.basic_vb_map == nullptr) {
    ++s.stats.not_ready;
    return;
  }
  if (count == 0 || count > k_count_max) {
    ++s.stats.bad_count;
    return;
  }
  const rsx_state* state = s.capture.rsx_state_ptr;
  // Quads and the other triangle primitives take the guest-shader path only with a vertex
  // program: without one no vertex shader exists to draw the record.
  const bool vp = vp_path_ready(s) && has_vertex_program(state);
  // Split off before the topology table is consulted. Both quad routines write six vertices per
  // quad in the order 0, 1, 2, 0, 2, 3.
  if (primitive == k_prim_quads) {
    vp ? vp_quads(s, state, first, count) : basic_quads(s, state, first, count);
    return;
  }
  // Points and lines, primitives 1 to 4, are absent, so they go to basic_draw even when a vertex
  // program is loaded.
  const bool vp_primitive = primitive == 5 || primitive == 6 || primitive == 7 || primitive == 9 || primitive == 10;
  if (vp && vp_primitive) {
    vp_draw(s, state, primitive, first, count);
    return;
  }
  basic_draw(s, state, primitive, first, count);
}

// The input must already have the ring's vertex layout, count times D3D12_VP_VERTEX_BYTES long,
// because vertices are copied as they are and only reordered into triangle lists. There is no
// basic fallback: without the guest-shader resources the call returns before it is counted.
void draw_immediate(void*, u32 primitive, const void* vertices, u32 count) {
  d3d12_backend_state& s = g_d3d12;
  if (vertices == nullptr || count == 0 || !s.pipeline_ready || !vp_path_ready(s)) return;
  d3d12_ring_pressure_test();
  ++s.stats.draw_calls;
  d3d12_capture_state& c = s.capture;
  // All three are cleared before the primitive test. The copy below writes straight into the ring,
  // so no later draw may assume that its data follows on from the last record or batch.
  c.merge_open = 0;
  c.indexed_record_open = 0;
  c.vertex_batch_open = false;
  if (primitive < 5 || primitive > 10) return;
  const u32 p = c.vp_position;
  // Vertices that still fit in this half. Each case clamps its number of whole triangles or quads
  // to this before it writes, so put needs no bounds check.
  const u32 room = (D3D12_VP_RING_HALF - p) / D3D12_VP_VERTEX_BYTES;
  const u8* in = static_cast<const u8*>(vertices);
  u8* out = static_cast<u8*>(s.vp.vertex_map) + static_cast<u64>(s.ring_parity & 1) * D3D12_VP_RING_HALF + p;
  u32 written = 0;
  // Copies one input vertex to the next output slot. written counts the slots and later becomes
  // both the vertex count and the advance of the ring position.
  auto put = [&](u32 index) {
    std::memcpy(out + static_cast<u64>(written++) * D3D12_VP_VERTEX_BYTES, in + static_cast<u64>(index) * D3D12_VP_VERTEX_BYTES,
                D3D12_VP_VERTEX_BYTES);
  };
  switch (primitive) {
    case 5: {
      // Rounded down to whole triangles on both sides: count 8 gives 6, and room for 10 allows 9.
      u32 n = count / 3 * 3;
      if (n > room / 3 * 3) n = room / 3 * 3;
      for (u32 i = 0; i < n; ++i) put(i);
      break;
    }
    case 6: {
      // A strip of count vertices has count - 2 triangles; the test keeps counts below 2 from
      // wrapping around. Odd triangles swap their first two vertices to keep the winding: 0, 1, 2
      // is followed by 2, 1, 3.
      u32 t = count > 2 ? count - 2 : 0;
      if (t > room / 3) t = room / 3;
      for (u32 i = 0; i < t; ++i) {
        put((i & 1) == 0 ? i : i + 1);
        put((i & 1) == 0 ? i + 1 : i);
        put(i + 2);
      }
      break;
    }
    case 8: {
      u32 q = count / 4;
      if (q > room / 6) q = room / 6;
      for (u32 j = 0; j < q; ++j)
        for (u32 k : {0u, 1u, 2u, 0u, 2u, 3u}) put(4 * j + k);
      break;
    }
    case 9: {
      // Corners lie in pairs, so the far edge is crossed over. Six vertices give two quads,
      // written as 0, 1, 3, 0, 3, 2 and then 2, 3, 5, 2, 5, 4. An odd last vertex is ignored.
      u32 q = count > 3 ? (count - 2) / 2 : 0;
      if (q > room / 6) q = room / 6;
      for (u32 j = 0; j < q; ++j)
        for (u32 k : {0u, 1u, 3u, 0u, 3u, 2u}) put(2 * j + k);
      break;
    }
    default: {  // 7 fan, 10 polygon
      // Every triangle starts at vertex 0: five vertices give 0, 1, 2, then 0, 2, 3, then 0, 3, 4.
      u32 t = count > 2 ? count - 2 : 0;
      if (t > room / 3) t = room / 3;
      for (u32 i = 0; i < t; ++i) {
        put(0);
        put(i + 1);
        put(i + 2);
      }
      break;
    }
  }
  if (written == 0) return;
  // The position moves on before the record test, so if the table is full the copied vertices stay
  // in the ring unused.
  c.vp_position += written * D3D12_VP_VERTEX_BYTES;
  if (s.record_count >= D3D12_RECORDS_MAX) {
    ++s.stats.records_full;
    return;
  }
  rsx_draw_record& r = s.records[s.record_count];
  // Clears from guest_shaders to the end of the record and leaves the fields in front of it
  // untouched. It has to run before the assignments below, or it could wipe them.
  const std::size_t from = offsetof(rsx_draw_record, guest_shaders);
  std::memset(reinterpret_cast<u8*>(&r) + from, 0, sizeof r - from);
  r.vertex_offset = p;
  r.vertex_count = written;
  for (u32 u = 0; u < D3D12_TEXTURE_UNITS; ++u)
    r.unit_colour_target[u] = r.unit_depth_target[u] = r.unit_cube_target[u] = r.unit_mip_chain[u] = -1;
  const rsx_state* state = c.rsx_state_ptr;
  // No mask is asked for, since the vertices are already in the ring and no attribute is fetched
  // from guest arrays.
  r.vs_slot = g_d3d12_vp_shader_for_draw(state, nullptr);
  d3d12_state_snapshot(&r, true);
  if (g_immediate_lines.take(12))
    std::fprintf(stderr, "[D3D12] draw_immediate #%d prim=%u in=%u out=%u rt=0x%X(%ux%u) fp=0x%X vs=%d\n",
                 static_cast<int>(g_immediate_lines.seen.load()), primitive, count, written, r.colour_target_offset,
                 r.clip_width, r.clip_height, r.fp_program, r.vs_slot);
}

// Resets only this file's own counters, switches and blend list. Records, ring positions and merge
// state in g_d3d12 keep their values.
void d3d12_draw_test_reset() {
  g_switches.reset();
  g_arrays_calls = 0;
  g_skip_lines.seen.store(0);
  g_immediate_lines.seen.store(0);
  g_quad_dumps = 0;
  g_blend_values = {};
}
