// d3d12_write_draw_constants, in this order:
//   1. the record's two slots := its own index;
//   2. the fragment block: the program's inline constants (at most 255, decoded and
//      sanitised; one zero constant when there are none or the program is unknown), then
//      fp_alpha = (alpha reference, window height when the origin is at the bottom,
//      -0.5 for pixel centres at .5, guest pixels per rendered pixel);
//   3. fragment dedup: a block equal to the memo's shares the memo's slot;
//   4. the vertex keys (viewport z scale and offset; scale 0 keys as 1 and 0);
//   5. vertex dedup: no transform constant loaded since the memo and equal keys share
//      the memo's slot (a NaN key never matches);
//   6. otherwise the 512 transform constants and the position fields are written, then
//      the zoom override and the fallback projection edit the written block.
// A memo is only ever an earlier record of this frame: the replay forgets both memos,
// and a memo slot at or past the record being written (a discarded frame) counts as none.
#include "d3d12/d3d12_constants.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "d3d12/d3d12_state.h"
#include "d3d12/d3d12_vertex.h"
#include "gcm/rsx_state.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_diag.h"
#include "ppu/vm.h"
#include "shaders/rsx_fp.h"
#include "shaders/rsx_vp_cache.h"

d3d12_tracked_centre g_d3d12_tracked_centre;
d3d12_constant_stats g_d3d12_constant_stats;

namespace {

constexpr u32 k_vp_constant_bytes = RSX_TRANSFORM_CONSTANTS * 16;  // 8,192
constexpr u32 k_posscale_at = k_vp_constant_bytes / 4;            // in floats
constexpr u32 k_posoffset_at = k_posscale_at + 4;
constexpr u32 k_fallback_reports = 6;
constexpr u32 k_cb_reports = 4;
// The fallback projection (a perspective of about 72 by 45 degrees, z from 0.01 to 100),
// by its float bits so that every build writes the same block.
constexpr u32 k_fallback_bits[4][4] = {{0x3FADD2F2, 0, 0, 0},
                                       {0, 0x401A7EFA, 0, 0},
                                       {0, 0, 0x3C257EB5, 0x3F800000},
                                       {0, 0, 0xBC257EB5, 0}};
static_assert(D3D12_FS_CONSTANT_SLOT_BYTES == (D3D12_FP_BLOCK_CONSTANTS + 1) * 16,
              "255 constants and fp_alpha fill a fragment slot");
static_assert(D3D12_VS_CONSTANT_SLOT_BYTES >= k_vp_constant_bytes + 32 && D3D12_VS_CONSTANT_SLOT_BYTES % 256 == 0,
              "a vertex slot holds the constants and both position fields, view-aligned");

struct constant_switches {
  bool no_alphatest;  // NO_ALPHATEST
  u32 vp_mvp;         // VP_MVP: vertex-block writes listed
  u32 dbg_cb;         // RSX_DBG_CB (hexadecimal unit-0 texture offset; 0 off)
  double zoom;        // DBG_ZOOM (> 0 on)
  double centre_x, centre_y;  // DBG_CENTER
  bool lock;          // DBG_LOCK
  bool no_fix_proj;   // VP_NOFIXPROJ
  bool fix_proj;      // VP_FIXPROJ
};
env_switch_table<constant_switches> g_switches;

const constant_switches& sw() {
  return g_switches.get([] {
    constant_switches s{};
    s.no_alphatest = env_present("NO_ALPHATEST");
    s.vp_mvp = env_u32("VP_MVP", 0, 10);
    s.dbg_cb = env_u32("RSX_DBG_CB", 0, 16);
    const char* zoom = env_text("DBG_ZOOM");
    s.zoom = zoom ? std::atof(zoom) : 0.0;
    if (const char* centre = env_text("DBG_CENTER")) {
      double x = 0, y = 0;
      if (std::sscanf(centre, "%lf,%lf", &x, &y) == 2) {
        s.centre_x = x;
        s.centre_y = y;
      }
    }
    s.lock = env_u32("DBG_LOCK", 0, 10) != 0;
    s.no_fix_proj = env_present("VP_NOFIXPROJ");
    s.fix_proj = env_present("VP_FIXPROJ");
    return s;
  });
}

struct vertex_memo {
  bool valid;
  u32 slot;
  f32 scale_key, offset_key;
};
struct fragment_memo {
  bool valid;
  u32 slot, count;
  alignas(16) u8 bytes[D3D12_FS_CONSTANT_SLOT_BYTES];
};
vertex_memo g_vs_memo;
fragment_memo g_fs_memo;
diag_budget g_fallback_lines, g_mvp_lines, g_cb_lines;

f32 as_float(u32 bits) {
  f32 f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// fp_alpha.w: guest pixels per rendered pixel of the draw's target.
f32 pixel_ratio(const d3d12_backend_state& s, const rsx_draw_record& r) {
  u64 g = s.guest_width, h = s.render_width;
  if (r.colour_target_offset != 0 || r.depth_only != 0) {
    g = r.clip_width != 0 ? r.clip_width : s.guest_width;
    const u64 num = s.scale.num, den = s.scale.den;
    if (den == 0) {
      h = g;
    } else {
      const u32 v = r.clip_height != 0 ? r.clip_height : s.guest_height;
      if (v < 32 || g < 32 || num == den) {
        h = g;
      } else {
        const u64 sum = g * num + den / 2;
        h = sum < den ? 1 : sum / den;
      }
    }
  }
  return h == 0 ? 1.0f : static_cast<f32>(g) / static_cast<f32>(h);
}

// The fragment block into block; the number of constants N (the block is N + 1 float4).
u32 fragment_block(const d3d12_backend_state& s, const rsx_state& st, const rsx_draw_record& r, u8* block) {
  u32 n = 0;
  u32* words = reinterpret_cast<u32*>(block);
  if (r.fp_program != 0) {
    if (const rsx_fp_analysis_entry* e = rsx_fp_analysis(r.fp_program); e != nullptr && e->constant_count != 0) {
      n = e->constant_count < D3D12_FP_BLOCK_CONSTANTS ? e->constant_count : D3D12_FP_BLOCK_CONSTANTS;
      for (u32 i = 0; i < n; ++i) {
        const u8* p = vm_base + e->address + e->constant_offsets[i];
        for (u32 k = 0; k < 4; ++k) words[4 * i + k] = rsx_fp_sanitize_constant(rsx_fp_word(p + 4 * k));
      }
    }
  }
  if (n == 0) {
    n = 1;
    std::memset(block, 0, 16);
  }
  const u32 window = st.shader.window;
  const f32 alpha[4] = {sw().no_alphatest ? 0.0f : static_cast<f32>(r.alpha_test_key & 0xFF) / 255.0f,
                        ((window >> 12) & 0xF) != 0 ? static_cast<f32>(window & 0xFFF) : 0.0f,
                        ((window >> 16) & 0xF) != 0 ? -0.5f : 0.0f, pixel_ratio(s, r)};
  std::memcpy(block + 16 * n, alpha, sizeof alpha);
  return n;
}

void write_fragment(d3d12_backend_state& s, const rsx_state& st, u32 slot, rsx_draw_record* r) {
  alignas(16) u8 block[D3D12_FS_CONSTANT_SLOT_BYTES];
  const u32 n = fragment_block(s, st, *r, block);
  const u32 bytes = (n + 1) * 16;
  if (g_fs_memo.valid && g_fs_memo.slot < slot && g_fs_memo.count == n && std::memcmp(g_fs_memo.bytes, block, bytes) == 0) {
    r->fp_constant_slot = g_fs_memo.slot;
    return;
  }
  u8* out = static_cast<u8*>(s.vp.fs_const_map) +
            (static_cast<u64>(s.ring_parity & 1) * D3D12_RECORDS_MAX + slot) * D3D12_FS_CONSTANT_SLOT_BYTES;
  std::memcpy(out, block, bytes);
  g_fs_memo.valid = true;
  g_fs_memo.slot = slot;
  g_fs_memo.count = n;
  std::memcpy(g_fs_memo.bytes, block, bytes);
  if (vtx_perf_enabled()) ++g_d3d12_constant_stats.fp_block_writes;
}

bool shader_reads_low_constants(i32 vs_slot) {
  if (vs_slot >= 0 && static_cast<u32>(vs_slot) < g_rsx_vs_cache_count) return g_rsx_vs_cache[vs_slot].uses_low_constants != 0;
  return g_rsx_vp_pipelines.uses_low_constants != 0;
}

bool low_constants_zero(const rsx_state& st) {
  for (u32 c = 0; c < 4; ++c)
    for (u32 k = 0; k < 4; ++k)
      if (!(as_float(st.constants.values[c][k]) == 0.0f)) return false;  // NaN counts as non-zero
  return true;
}

void list_mvp(u32 slot, const f32* c) {
  int last = -1;
  for (u32 i = 0; i < RSX_TRANSFORM_CONSTANTS * 4; ++i)
    if (std::fabs(c[i]) > 1e-9f) last = static_cast<int>(i / 4);
  const f32* a = c + 4 * 260;
  const f32* b = c + 4 * 467;
  std::fprintf(stderr, "[VPMVP] slot=%u lastNZ=c%d  c260=(%g %g %g %g) c467=(%g %g %g %g)\n", slot, last, a[0], a[1],
               a[2], a[3], b[0], b[1], b[2], b[3]);
}

void list_cb(u32 slot, i32 vs_slot, const f32* c) {
  const f32* ps = c + k_posscale_at;
  const f32* po = c + k_posoffset_at;
  std::printf("[DUCKCB] slot=%u vs_idx=%d posscale=(%g %g %g) posoffset=(%g %g %g)%c", slot, vs_slot, ps[0], ps[1],
              ps[2], po[0], po[1], po[2], '\n');
  for (u32 k = 256; k < 260; ++k)
    std::printf("[DUCKCB]   c%u=(%g %g %g %g)%c", k, c[4 * k], c[4 * k + 1], c[4 * k + 2], c[4 * k + 3], '\n');
}

void write_vertex(d3d12_backend_state& s, rsx_state& st, u32 slot, i32 vs_slot, rsx_draw_record* r) {
  const f32 scale = st.viewport_scale[2], offset = st.viewport_offset[2];
  const bool scaled = scale != 0.0f;  // a NaN counts as non-zero
  const f32 scale_key = scaled ? scale : 1.0f, offset_key = scaled ? offset : 0.0f;
  if (g_vs_memo.valid && g_vs_memo.slot < slot && st.constants.dirty.valid == 0 && g_vs_memo.scale_key == scale_key &&
      g_vs_memo.offset_key == offset_key) {
    r->constant_slot = g_vs_memo.slot;
    return;
  }
  st.constants.dirty.valid = 0;
  g_vs_memo = {true, slot, scale_key, offset_key};
  f32* c = reinterpret_cast<f32*>(static_cast<u8*>(s.vp.vs_const_map) +
                                  (static_cast<u64>(s.ring_parity & 1) * D3D12_RECORDS_MAX + slot) *
                                      D3D12_VS_CONSTANT_SLOT_BYTES);
  std::memcpy(c, st.constants.values, k_vp_constant_bytes);
  if (vtx_perf_enabled()) ++g_d3d12_constant_stats.vs_block_writes;
  const f32 posscale[4] = {1.0f, 1.0f, scaled ? scale : 1.0f, 1.0f};
  const f32 posoffset[4] = {0.0f, 0.0f, scaled ? offset : 0.0f, 0.0f};
  std::memcpy(c + k_posscale_at, posscale, sizeof posscale);
  std::memcpy(c + k_posoffset_at, posoffset, sizeof posoffset);
  const constant_switches& v = sw();
  if (v.zoom > 0) {
    double cx = v.centre_x, cy = v.centre_y;
    if (v.lock && g_d3d12_tracked_centre.valid) {
      cx = g_d3d12_tracked_centre.x;
      cy = g_d3d12_tracked_centre.y;
    }
    c[k_posscale_at] = c[k_posscale_at + 1] = static_cast<f32>(v.zoom);
    c[k_posoffset_at] = static_cast<f32>(-v.zoom * cx);
    c[k_posoffset_at + 1] = static_cast<f32>(-v.zoom * cy);
  }
  if ((shader_reads_low_constants(vs_slot) && !v.no_fix_proj && low_constants_zero(st)) || v.fix_proj) {
    std::memcpy(c, k_fallback_bits, sizeof k_fallback_bits);
    c[k_posscale_at + 2] = 1.0f;
    c[k_posoffset_at + 2] = 0.0f;
    if (g_fallback_lines.take(k_fallback_reports))
      std::printf("[VPFB] fallback proj on draw slot %u (c00=%g vs_idx=%d)\n", slot,
                  static_cast<double>(as_float(st.constants.values[0][0])), vs_slot);
  }
  if (v.vp_mvp != 0 && g_mvp_lines.take(v.vp_mvp)) list_mvp(slot, c);
  if (v.dbg_cb != 0 && r->textures[0].offset == v.dbg_cb && g_cb_lines.take(k_cb_reports)) list_cb(slot, vs_slot, c);
}

}  // namespace

void d3d12_write_draw_constants(u32 slot, i32 vs_slot, rsx_draw_record* r) {
  d3d12_backend_state& s = g_d3d12;
  if (slot >= D3D12_RECORDS_MAX || s.vp.vs_const_map == nullptr || s.capture.rsx_state_ptr == nullptr) return;
  // The capture keeps the state read-only; the constants-changed flag is the renderer's
  // to clear (the method state only sets it).
  rsx_state& st = const_cast<rsx_state&>(*s.capture.rsx_state_ptr);
  const bool perf = vtx_perf_enabled() != 0;
  const double start = perf ? vtx_perf_seconds() : 0.0;
  r->constant_slot = slot;
  r->fp_constant_slot = slot;
  if (s.vp.fs_const_map != nullptr) write_fragment(s, st, slot, r);
  write_vertex(s, st, slot, vs_slot, r);
  if (perf) g_d3d12_constant_stats.constant_write_seconds += vtx_perf_seconds() - start;
}

void d3d12_constants_frame_reset() {
  g_vs_memo.valid = false;
  g_fs_memo.valid = false;
}

void d3d12_constants_test_reset() {
  d3d12_constants_frame_reset();
  d3d12_fp_analysis_test_reset();
  g_switches.reset();
  g_fallback_lines.seen = 0;
  g_mvp_lines.seen = 0;
  g_cb_lines.seen = 0;
  g_d3d12_tracked_centre = {};
  g_d3d12_constant_stats = {};
}
