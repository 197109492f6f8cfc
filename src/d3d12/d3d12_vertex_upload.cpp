// Vertex upload for array draws on the guest-shader path: every accepted primitive is
// written as a plain triangle list of 256-byte host vertices at the VP vertex ring's
// write position in the current parity half. Each source vertex is converted once;
// every writer limits itself to the room left in the half, and short strips, fans and
// quad strips write nothing.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "d3d12/d3d12_record.h"
#include "d3d12/d3d12_state.h"
#include "d3d12/d3d12_vertex.h"
#include "gcm/rsx_state.h"
#include "host/host.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_diag.h"
#include "ppu/vm.h"

namespace {

// Array draws are expanded into triangle lists by one shared sequence. The opening step checks the
// preconditions, gathers the sources and fixes the destination and the room left; vertices are
// then converted into stack buffers and copied out once per use; the closing step advances the
// ring position. A writer that returns 0 has not moved that position. Strip-like writers keep the
// previous vertices in a sliding window, which is how a shared vertex avoids a second conversion.
constexpr u32 k_vtx_dump_target = 0xCC0000;  // VTX_DUMP: the colour target of the listed draw

diag_budget g_vbfull_lines, g_idxdbg_lines, g_duck_lines;
bool g_vtx_dump_done;

struct upload_switches {
  u32 idxdbg;   // IDXDBG (hex program word)
  u32 dbg_vtx;  // RSX_DBG_VTX (hex texture offset)
  bool vtx_dump;
};
env_switch_table<upload_switches> g_switches;
const upload_switches& sw() {
  return g_switches.get([] {
    upload_switches s{};
    s.idxdbg = env_u32("IDXDBG", 0, 16);
    s.dbg_vtx = env_u32("RSX_DBG_VTX", 0, 16);
    s.vtx_dump = env_present("VTX_DUMP");
    return s;
  });
}

// One upload: the gathered sources, the destination and the PERF timer.
struct upload {
  f32 defaults[16][4];
  vp_fetch_attr attrs[16];
  u32 count;
  u8* dst;       // the write position in the current half
  u32 room;      // vertices left in the half
  double start;  // PERF
};

// Attribute 0 must be enabled even if the mask leaves it out. On false, neither the position nor
// the counters touched by the closing step have changed.
bool begin(const rsx_state* s, u32 mask, upload* u) {
  const d3d12_backend_state& st = g_d3d12;
  if (s == nullptr || vm_base == nullptr || st.vp.vertex_map == nullptr || s->arrays[0].enabled == 0) return false;
  gather_attribs_vp(s, u->defaults, u->attrs, &u->count, nullptr, mask);
  const u32 pos = st.capture.vp_position;
  // The low parity bit picks the half, so parity 1 starts 0x10000000 bytes into the map.
  u->dst = static_cast<u8*>(st.vp.vertex_map) + static_cast<u64>(st.ring_parity & 1) * D3D12_VP_RING_HALF + pos;
  // The position must not exceed the half or this subtraction would wrap; writers keep to that by
  // clipping to room. At 0x0FFFFF00 there is room for one vertex.
  u->room = (D3D12_VP_RING_HALF - pos) / D3D12_VP_VERTEX_BYTES;
  u->start = vtx_perf_enabled() ? vtx_perf_seconds() : 0.0;
  return true;
}

void fetch(const upload& u, u32 i, f32 out[16][4]) { fetch_vertex_vp(vm_base, u.defaults, u.attrs, u.count, i, out); }

// Index k counts vertices from the upload's own start and is not checked here, so callers clip to
// room beforehand.
void put(const upload& u, u32 k, const f32 v[16][4]) {
  std::memcpy(u.dst + static_cast<u64>(k) * D3D12_VP_VERTEX_BYTES, v, D3D12_VP_VERTEX_BYTES);
}

// Written and converted differ when vertices are shared: a strip of 5 writes 9 vertices but
// converts 5. Only the written count moves the ring; the converted count feeds the PERF figures.
u32 finish(const upload& u, u32 written, u32 converted) {
  if (vtx_perf_enabled()) {
    g_d3d12_upload.vertex_fetch_seconds += vtx_perf_seconds() - u.start;
    g_d3d12_upload.vertices_fetched += converted;
  }
  g_d3d12.capture.vp_position += written * D3D12_VP_VERTEX_BYTES;
  return written;
}

// Reads back from the mapped ring, so k must be below the written count. Attribute j starts at
// float 4 * j, which makes v[36] the x of attribute 9.
const f32* written_vertex(const upload& u, u32 k) {
  return reinterpret_cast<const f32*>(u.dst + static_cast<u64>(k) * D3D12_VP_VERTEX_BYTES);
}

// The list diagnostics: IDXDBG, RSX_DBG_VTX and VTX_DUMP's G-buffer listing.
void list_diagnostics(const rsx_state* s, const upload& u, u32 first, u32 count, u32 written) {
  const upload_switches& d = sw();
  if (d.idxdbg != 0 && s->shader.program == d.idxdbg && g_idxdbg_lines.take(12))
    std::fprintf(stderr, "[IDXDBG] tris first=%u count=%u a0off=0x%X stride=%u%c", first, count, s->arrays[0].offset,
                 s->arrays[0].stride, '\n');
  if (d.dbg_vtx != 0 && g_d3d12.capture.bound_texture_table[0].offset == d.dbg_vtx && g_duck_lines.take(6)) {
    std::printf("[DUCKVTX] first=%u count=%u", first, count);
    for (u32 k = 0; k < written && k < 4; ++k) {
      const f32* v = written_vertex(u, k);
      std::printf("  v%u=(%.2f,%.2f,%.2f)", k, static_cast<double>(v[0]), static_cast<double>(v[1]),
                  static_cast<double>(v[2]));
    }
    // Both slot bounds stay -1 when all 512 constants are zero; negative zero counts as zero.
    int nonzero = 0, lo = -1, hi = -1;
    for (int c = 0; c < 512; ++c) {
      bool nz = false;
      for (u32 e = 0; e < 4; ++e) {
        u32 bits = s->constants.values[c][e];
        f32 f;
        std::memcpy(&f, &bits, 4);
        nz = nz || f != 0.0f || std::isnan(f);
      }
      if (!nz) continue;
      ++nonzero;
      if (lo < 0) lo = c;
      hi = c;
    }
    std::printf("  | constants: %d non-zero, slots %d..%d\n", nonzero, lo, hi);
  }
  if (d.vtx_dump && !g_vtx_dump_done && s->surface.colour_offset[0] == k_vtx_dump_target) {
    // Set before the file is opened, so a failed open is not retried on later draws.
    g_vtx_dump_done = true;
    if (std::FILE* f = host_fopen("vtx_dump.txt", "w")) {
      std::fprintf(f, "G-buffer draw surf0=0x%X count=%u first=%u\n", s->surface.colour_offset[0], count, first);
      for (u32 k = 0; k < written && k < 30; ++k) {
        const f32* v = written_vertex(u, k);
        std::fprintf(f, "v%02u a0=(%.3f,%.3f,%.3f) a2=(%.3f,%.3f,%.3f) a9=(%.4f,%.4f,%.4f,%.4f)\n", k,
                     static_cast<double>(v[0]), static_cast<double>(v[1]), static_cast<double>(v[2]),
                     static_cast<double>(v[8]), static_cast<double>(v[9]), static_cast<double>(v[10]),
                     static_cast<double>(v[36]), static_cast<double>(v[37]), static_cast<double>(v[38]),
                     static_cast<double>(v[39]));
      }
      std::fclose(f);
    }
  }
}

}  // namespace

u32 upload_tris_vp(const rsx_state* s, u32 first, u32 count, u32 mask) {
  d3d12_upload_counters& c = g_d3d12_upload;
  // The budget counts what was asked for, ahead of the checks, so draws that are rejected or cut
  // short are included in full.
  c.budget_vertices += count;
  c.budget_draws += 1;
  upload u;
  if (!begin(s, mask, &u)) return 0;
  vp_attr_report(s);
  if (count > u.room) {
    ++c.budget_truncated;
    if (env_present("VBFULL") && g_vbfull_lines.take(12))
      std::fprintf(stderr, "[VBFULL] fp=0x%X wanted %u verts, room for %u%c", s->shader.program, count, u.room, '\n');
    // Cutting to a multiple of 3 keeps the truncated list on a triangle boundary: room for 8
    // becomes 6 vertices.
    count = u.room / 3 * 3;
    if (count == 0) return 0;
  }
  f32 v[16][4];
  for (u32 k = 0; k < count; ++k) {
    fetch(u, first + k, v);
    put(u, k, v);
  }
  list_diagnostics(s, u, first, count, count);
  return finish(u, count, count);
}

u32 upload_strip_vp(const rsx_state* s, u32 first, u32 count, bool fan, u32 mask) {
  if (count < 3) return 0;  // fewer than one triangle: nothing (count - 2 would wrap)
  upload u;
  if (!begin(s, mask, &u)) return 0;
  u32 t = count - 2;
  // The product is formed in 64 bits, as three times a large guest count could wrap and pass the
  // test.
  if (3ull * t > u.room) t = u.room / 3;
  if (t == 0) return 0;
  f32 p[16][4], q[16][4], r[16][4];
  fetch(u, first, p);
  fetch(u, first + 1, q);
  // p and q hold the two earlier vertices and r the new one. A strip of 0-4 gives (0,1,2),
  // (1,3,2), (2,3,4): odd triangles swap their last two vertices to keep the winding constant. A
  // fan gives (0,1,2), (0,2,3), (0,3,4) without swapping.
  for (u32 k = 0; k < t; ++k) {
    fetch(u, first + k + 2, r);
    const bool odd = !fan && (k & 1) != 0;
    put(u, 3 * k, p);
    put(u, 3 * k + 1, odd ? r : q);
    put(u, 3 * k + 2, odd ? q : r);
    // A fan keeps its first vertex in p as the hub. For a strip this copy must precede the one
    // into q, or p would receive the new vertex.
    if (!fan) std::memcpy(p, q, sizeof p);
    std::memcpy(q, r, sizeof q);
  }
  return finish(u, 3 * t, t + 2);
}

u32 upload_quads_vp(const rsx_state* s, u32 first, u32 count, u32 mask) {
  upload u;
  if (!begin(s, mask, &u)) return 0;
  vp_attr_report(s);
  // Leftover vertices short of a quad are dropped, so 11 vertices make 2 quads.
  u32 q = count / 4;
  if (6ull * q > u.room) q = u.room / 6;
  if (q == 0) return 0;
  f32 v[4][16][4];
  for (u32 k = 0; k < q; ++k) {
    for (u32 c = 0; c < 4; ++c) fetch(u, first + 4 * k + c, v[c]);
    // The quad is split along its 0-2 diagonal; both triangles follow the winding of the source
    // order.
    const u32 order[6] = {0, 1, 2, 0, 2, 3};
    for (u32 o = 0; o < 6; ++o) put(u, 6 * k + o, v[order[o]]);
  }
  return finish(u, 6 * q, 4 * q);
}

u32 upload_quadstrip_vp(const rsx_state* s, u32 first, u32 count, u32 mask) {
  if (count < 4) return 0;  // fewer than one quad: nothing ((count - 2) / 2 would wrap)
  upload u;
  if (!begin(s, mask, &u)) return 0;
  // Each quad after the first adds two vertices, so 7 vertices give 2 quads and the odd one is
  // ignored.
  u32 q = (count - 2) / 2;
  if (6ull * q > u.room) q = u.room / 6;
  if (q == 0) return 0;
  f32 p[16][4], qv[16][4], r[16][4], sv[16][4];
  fetch(u, first, p);
  fetch(u, first + 1, qv);
  // Strip vertices arrive in pairs, so the outline of a quad runs p, qv, sv, r. For vertices 0-3
  // the triangles are (0,1,3) and (0,3,2). The pair r, sv then becomes the leading edge of the
  // next quad.
  for (u32 k = 0; k < q; ++k) {
    fetch(u, first + 2 * k + 2, r);
    fetch(u, first + 2 * k + 3, sv);
    put(u, 6 * k, p);
    put(u, 6 * k + 1, qv);
    put(u, 6 * k + 2, sv);
    put(u, 6 * k + 3, p);
    put(u, 6 * k + 4, sv);
    put(u, 6 * k + 5, r);
    std::memcpy(p, r, sizeof p);
    std::memcpy(qv, sv, sizeof qv);
  }
  return finish(u, 6 * q, 2 * q + 2);
}

void d3d12_upload_test_reset() {
  g_switches.reset();
  for (diag_budget* b : {&g_vbfull_lines, &g_idxdbg_lines, &g_duck_lines}) b->seen.store(0);
  g_vtx_dump_done = false;
}
