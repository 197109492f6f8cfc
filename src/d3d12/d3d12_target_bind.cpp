// Pass 2's render-target steps. A conversion draws a depth target's depth and stencil
// into an R8G8B8A8 colour target as ((d >> 8) & 255, d & 255, s, d >> 16) / 255 with d the
// 24-bit depth, so that a texture unit reading the depth surface as A8R8G8B8 sees the
// bytes the guest would. Targets keep their resource state, so a barrier is issued only
// when it changes.
#include "d3d12/d3d12_target_bind.h"

#include <cstdio>

#include "d3d12/d3d12_target.h"
#include "ppu/env_switch.h"

namespace {

// Carries out pass 2's target work on the command list, one record at a time, against the shared
// tables in g_d3d12_targets and the caller's d3d12_target_binding. That binding must be
// initialised by d3d12_target_bind_begin; d3d12_target_bind_record then converts stale depth
// surfaces, picks the record's targets, binds them if they differ and runs a clear record's
// clears. Two counters of a depth target drive the conversions: writes raise write_count, a
// conversion copies it to converted_count, and a difference between them means the colour copy is
// out of date. d3d12_target_after_draw keeps that count going, and d3d12_target_bind_end puts the
// back buffer back.
struct bind_switches {
  u32 clear_dbg;  // RT_CLEARDBG: 1 clears offscreen targets in magenta, above 1 also on bind
  bool rebind;    // RT_REBIND
};
env_switch_table<bind_switches> g_switches;
const bind_switches& sw() {
  return g_switches.get([] { return bind_switches{env_u32("RT_CLEARDBG", 0, 0), env_u32("RT_REBIND", 0, 0) != 0}; });
}

constexpr f32 k_magenta[4] = {1, 0, 1, 1};

// The conversion pipeline, built on first use; after a failure never tried again.
struct conversion_pipeline {
  d3d12_handle root, pso;
  bool tried, failed;
};
conversion_pipeline g_conv;

// One triangle covers the whole target without a vertex buffer: ids 0, 1 and 2 give p = (0,0),
// (2,0), (0,2), hence clip positions (-1,1), (3,1), (-1,-3).
const char k_dsconv_vs[] =
    "struct VSOut { float4 pos : SV_Position; };\n"
    "VSOut main(uint id : SV_VertexID) {\n"
    "  VSOut o;\n"
    "  float2 p = float2((id << 1) & 2, id & 2);\n"
    "  o.pos = float4(p * float2(2, -2) + float2(-1, 1), 0, 1);\n"
    "  return o;\n"
    "}\n";
// Load takes whole pixel positions, so depth texel (x, y) lands on target pixel (x, y) with no
// filtering or scaling. The stencil view delivers its value in the green channel, hence .y. A
// depth of 0x123456 comes out as red 0x34, green 0x56, blue stencil, alpha 0x12.
const char k_dsconv_ps[] =
    "Texture2D<float> depth_tex : register(t0);\n"
    "Texture2D<uint2> stencil_tex : register(t1);\n"
    "float4 main(float4 pos : SV_Position) : SV_Target {\n"
    "  int3 at = int3(pos.xy, 0);\n"
    "  uint d = (uint)round(saturate(depth_tex.Load(at)) * 16777215.0);\n"
    "  uint s = stencil_tex.Load(at).y;\n"
    "  return float4((d >> 8) & 255, d & 255, s & 255, d >> 16) / 255.0;\n"
    "}\n";

// Both textures come from one table of two consecutive descriptors, so a depth target's depth and
// stencil views must stay side by side in the heap.
const d3d12_root_param k_conv_params[] = {{D3D12_RP_SRV_TABLE, 0, 2, D3D12_VIS_PIXEL}};
const d3d12_root_signature_desc k_conv_root = {"dsconv", k_conv_params, 1, true, false};

bool conversion_ready(d3d12_backend_state& s) {
  if (g_conv.tried) return !g_conv.failed;
  g_conv.tried = true;
  // Failure is assumed until the last step has succeeded, so each early return below leaves the
  // pipeline marked as failed.
  g_conv.failed = true;
  const d3d12_device_ops& dev = *g_d3d12_device;
  char error[512];
  d3d12_handle vs = 0, ps = 0;
  if (dev.compile(k_dsconv_vs, "dsconv_vs", "vs_5_0", &vs, error, sizeof error) != D3D12_OK ||
      dev.compile(k_dsconv_ps, "dsconv_ps", "ps_5_0", &ps, error, sizeof error) != D3D12_OK) {
    std::printf("[D3D12] depth copy shader: %s%c", error[0] != '\0' ? error : "?", '\n');
    // The vertex shader may have compiled before the pixel shader failed, so it has to be released
    // here.
    if (vs != 0) dev.release(vs);
    return false;
  }
  bool ser_failed = false;
  char root_error[8];
  if (dev.create_root_signature(s.device, k_conv_root, &g_conv.root, &ser_failed, root_error, sizeof root_error) != D3D12_OK) {
    dev.release(vs);
    dev.release(ps);
    return false;
  }
  d3d12_graphics_pipeline_desc d{};
  d.name = "dsconv";
  d.root_signature = g_conv.root;
  d.vs = vs;
  d.ps = ps;
  d.blend.write_mask = 0xF;
  d.cull_mode = 1;  // none
  d.depth_clip = true;
  d.depth_func = 8;  // always (depth is off)
  d.render_targets = 1;
  d.rt_format = D3D12_FMT_R8G8B8A8_UNORM;
  // No depth view is declared, which matches convert binding its colour target without one.
  d.dsv_format = D3D12_FMT_UNKNOWN;
  const u32 hr = dev.create_graphics_pipeline(s.device, d, &g_conv.pso);
  // The shaders are needed only to create the pipeline, so they are released whether or not that
  // worked.
  dev.release(vs);
  dev.release(ps);
  if (hr != D3D12_OK || g_conv.pso == 0) return false;
  g_conv.failed = false;
  return true;
}

// The caller's tracked state is passed by reference and updated with the barrier, so the next
// transition starts from the right state. D3D12 rejects a transition between equal states, which
// the early return prevents. The barrier goes to g_d3d12.list, so a caller's s.list must be that
// same list for barriers and draws to stay in order.
void transition(d3d12_handle res, u32& state, d3d12_state to) {
  if (state == to) return;
  g_d3d12_device->barrier(g_d3d12.list, res, static_cast<d3d12_state>(state), to);
  state = to;
}

// Step 1 b for unit depth target d into colour target c.
void convert(d3d12_backend_state& s, u32 d, u32 c) {
  const d3d12_device_ops& dev = *g_d3d12_device;
  depth_target_entry& de = g_d3d12_targets.depth[d];
  colour_target_entry& ce = g_d3d12_targets.colour[c];
  // The depth texture has to leave its depth-write state before the pixel shader may read it.
  transition(de.resource, de.state, D3D12_ST_PIXEL_SHADER_RESOURCE);
  transition(ce.resource, ce.state, D3D12_ST_RENDER_TARGET);
  const d3d12_handle heap = s.offscreen_rtv_heap;
  dev.set_render_targets(s.list, 1, &heap, &c, 0, 0);
  // The viewport and scissor span the colour target's host size, so the triangle writes each of
  // its pixels.
  const f32 vp[6] = {0, 0, static_cast<f32>(ce.host_width), static_cast<f32>(ce.host_height), 0, 1};
  const i32 sc[4] = {0, 0, static_cast<i32>(ce.host_width), static_cast<i32>(ce.host_height)};
  dev.set_viewport_scissor(s.list, vp, sc);
  dev.set_root_signature(s.list, g_conv.root);
  dev.set_pipeline(s.list, g_conv.pso);
  dev.set_descriptor_heaps(s.list, s.srv_heap, 0);
  // Each depth target owns two view slots, so target 3 starts at the base plus 6: depth first,
  // then stencil.
  dev.set_root_table(s.list, 0, s.srv_heap, D3D12_DH_CBV_SRV_UAV, D3D12_DEPTH_TARGET_SRV_BASE + 2 * d);
  dev.set_topology(s.list, 4);
  dev.draw(s.list, 3, 1, 0, 0);
  // The depth target goes back to its depth-write state, the one create_depth gives it. The colour
  // target stays a render target with its tracked state saying so.
  transition(de.resource, de.state, D3D12_ST_DEPTH_WRITE);
  // The copy is now level with the depth contents, and later records skip the conversion until
  // write_count moves again.
  de.converted_count = de.write_count;
  ce.content_version = d3d12_next_content_version();
}

// True when a unit reads depth target d through its own views, with no colour copy standing in.
// Such a record would have the same texture bound for depth and for sampling.
bool samples_directly(const rsx_draw_record& r, i32 d) {
  for (u32 u = 0; u < D3D12_TEXTURE_UNITS; ++u)
    if (r.unit_depth_target[u] == d && r.unit_colour_target[u] == -1) return true;
  return false;
}

// Step 4: the views, the default viewport and the clears of a first bind.
void bind(d3d12_backend_state& s, const d3d12_target_binding& want, bool after_conversion, const d3d12_target_binding& was,
          d3d12_target_step& step) {
  const d3d12_device_ops& dev = *g_d3d12_device;
  d3d12_target_tables& t = g_d3d12_targets;
  // The two back buffers alternate, so the low bit of the frame index names the current one.
  const u32 fb = s.frame_index & 1;
  d3d12_handle heaps[4];
  u32 slots[4];
  u32 count = 0;
  if (want.colour >= 0) {
    colour_target_entry& e = t.colour[want.colour];
    transition(e.resource, e.state, D3D12_ST_RENDER_TARGET);
    heaps[0] = s.offscreen_rtv_heap;
    slots[0] = static_cast<u32>(want.colour);
  } else {
    heaps[0] = s.rtv_heap;
    slots[0] = fb;
  }
  count = 1;
  // The list stops at the first missing target: with mrt = {4, -1, 6} only target 4 is added and 6
  // is left out.
  for (u32 m = 0; m < 3 && want.mrt[m] >= 0; ++m) {
    colour_target_entry& e = t.colour[want.mrt[m]];
    transition(e.resource, e.state, D3D12_ST_RENDER_TARGET);
    heaps[count] = s.offscreen_rtv_heap;
    slots[count++] = static_cast<u32>(want.mrt[m]);
  }
  d3d12_handle dsv_heap = s.dsv_heap;
  u32 dsv = 0;
  if (want.depth >= 0) {
    depth_target_entry& e = t.depth[want.depth];
    transition(e.resource, e.state, D3D12_ST_DEPTH_WRITE);
    dsv_heap = t.depth_dsv_heap;
    dsv = static_cast<u32>(want.depth);
  }
  // A depth-only record binds no colour view, whatever was gathered above.
  if (want.depth_only != 0) count = 0;
  dev.set_render_targets(s.list, count, heaps, slots, dsv_heap, dsv);
  // d.
  u32 w = s.render_width, h = s.render_height;
  // The size follows the surface being drawn into. A depth-only record whose depth target was not
  // found has no colour target either and keeps the render size.
  if (want.depth_only != 0 && want.depth >= 0) {
    w = t.depth[want.depth].host_width;
    h = t.depth[want.depth].host_height;
  } else if (want.colour >= 0) {
    w = t.colour[want.colour].host_width;
    h = t.colour[want.colour].host_height;
  }
  const f32 vp[6] = {0, 0, static_cast<f32>(w), static_cast<f32>(h), 0, 1};
  const i32 sc[4] = {0, 0, static_cast<i32>(w), static_cast<i32>(h)};
  dev.set_viewport_scissor(s.list, vp, sc);
  // The caller gets the same values that were just set, so it can track them without working them
  // out again.
  for (u32 i = 0; i < 6; ++i) step.viewport[i] = vp[i];
  for (u32 i = 0; i < 4; ++i) step.scissor[i] = sc[i];
  // e.
  if (want.depth >= 0) {
    depth_target_entry& e = t.depth[want.depth];
    // A freshly created entry has cleared at 0 and its texture holds nothing defined, so the first
    // bind clears it to the far depth. That counts as a write, so a copy taken earlier becomes
    // stale.
    if (e.cleared == 0) {
      dev.clear_depth_stencil(s.list, dsv_heap, dsv, D3D12_CLEAR_FLAG_DEPTH_BIT | D3D12_CLEAR_FLAG_STENCIL_BIT, 1.0f, 0);
      e.cleared = 1;
      ++e.write_count;
    }
  } else if (!after_conversion) {
    // The shared depth buffer is cleared when targets change to a set without its own depth
    // target. After a conversion the bind may merely restore what was there before, and a clear
    // would wipe depth still in use.
    dev.clear_depth_stencil(s.list, s.dsv_heap, 0, D3D12_CLEAR_FLAG_DEPTH_BIT | D3D12_CLEAR_FLAG_STENCIL_BIT, 1.0f, 0);
  }
  // f.
  if (sw().clear_dbg > 1 && want.colour >= 0 && want.colour != was.colour && count > 0)
    dev.clear_rtv(s.list, s.offscreen_rtv_heap, static_cast<u32>(want.colour), k_magenta);
}

// Step 5.
void clear_record(d3d12_backend_state& s, const rsx_draw_record& r, const d3d12_target_binding& b) {
  const d3d12_device_ops& dev = *g_d3d12_device;
  d3d12_target_tables& t = g_d3d12_targets;
  // The two low mask bits have the same values as D3D12's depth and stencil clear flags and are
  // passed straight through.
  if ((r.clear_mask & 3) != 0) {
    if (b.depth >= 0) {
      dev.clear_depth_stencil(s.list, t.depth_dsv_heap, static_cast<u32>(b.depth), r.clear_mask & 3, r.clear_depth,
                              r.clear_stencil);
      t.depth[b.depth].cleared = 1;
      ++t.depth[b.depth].write_count;
    } else {
      dev.clear_depth_stencil(s.list, s.dsv_heap, 0, r.clear_mask & 3, r.clear_depth, r.clear_stencil);
    }
  }
  // Colour bits start at 16: a mask of 0x03 ends here, 0xF3 goes on to the colour clears.
  if (r.clear_mask < 16 || r.depth_only != 0) return;
  if (b.colour >= 0) {
    dev.clear_rtv(s.list, s.offscreen_rtv_heap, static_cast<u32>(b.colour), sw().clear_dbg != 0 ? k_magenta : r.clear_colour);
    // A new version marks the target's contents as changed, just as a draw into it does.
    t.colour[b.colour].content_version = d3d12_next_content_version();
  } else {
    dev.clear_rtv(s.list, s.rtv_heap, s.frame_index & 1, r.clear_colour);
  }
  for (u32 m = 0; m < 3 && b.mrt[m] >= 0; ++m) {
    dev.clear_rtv(s.list, s.offscreen_rtv_heap, static_cast<u32>(b.mrt[m]), r.clear_colour);
    t.colour[b.mrt[m]].content_version = d3d12_next_content_version();
  }
}

}  // namespace

void d3d12_target_bind_test_reset() {
  g_switches.reset();
  g_conv = {};
}

void d3d12_target_bind_begin(d3d12_target_binding& b) { b = {-1, {-1, -1, -1}, -1, 0}; }

d3d12_target_step d3d12_target_bind_record(d3d12_backend_state& s, const rsx_draw_record& r, d3d12_target_binding& b) {
  d3d12_target_tables& t = g_d3d12_targets;
  d3d12_target_step step{};
  // 1.
  for (u32 u = 0; u < D3D12_TEXTURE_UNITS; ++u) {
    const i32 d = r.unit_depth_target[u], c = r.unit_colour_target[u];
    // The depth target still bound from the previous record is passed over, as are units lacking
    // either a depth target or a colour target to convert into.
    if (d < 0 || c < 0 || d == b.depth || d >= static_cast<i32>(D3D12_DEPTH_TARGETS) ||
        c >= static_cast<i32>(D3D12_COLOUR_TARGETS))
      continue;
    const depth_target_entry& de = t.depth[d];
    // A new depth target starts with converted_count at 0xFFFFFFFF and write_count at 0, so the
    // two differ and its first use converts.
    if (de.resource == 0 || t.colour[c].resource == 0 || de.converted_count == de.write_count) continue;
    // A failed pipeline stays failed, so trying the remaining units would be pointless.
    if (!conversion_ready(s)) break;
    convert(s, static_cast<u32>(d), static_cast<u32>(c));
    step.converted = true;
  }
  if (step.converted) b.colour = -2;  // forces step 4
  // 3.
  d3d12_target_binding want{};
  d3d12_target_bind_begin(want);
  want.depth_only = r.depth_only;
  // A depth-only record keeps the -1 defaults, so no colour or MRT target is looked up for it.
  if (r.depth_only == 0) {
    want.colour = d3d12_colour_target_find(r.colour_target_offset, r.colour_location);
    const u8 locations[3] = {r.colour_b_location, r.colour_c_location, r.colour_d_location};
    for (u32 m = 0; m < 3; ++m) want.mrt[m] = d3d12_colour_target_find(r.mrt_offsets[m], locations[m]);
  }
  // A record drawing to the back buffer stays on the shared depth buffer. An own depth target
  // needs an offscreen colour target or a depth-only record.
  if (r.zeta_offset != 0 && (want.colour >= 0 || r.depth_only != 0)) {
    const i32 d = d3d12_depth_target_find(r.zeta_offset, r.zeta_location);
    // If neither of the key's two low bits is set and the record samples this depth directly, it
    // is left unbound so that it can be read.
    if (d >= 0 && ((r.depth_stencil_key & 3) != 0 || !samples_directly(r, d))) want.depth = d;
  }
  // 4.
  const bool differ = want.colour != b.colour || want.depth != b.depth || want.depth_only != b.depth_only ||
                      want.mrt[0] != b.mrt[0] || want.mrt[1] != b.mrt[1] || want.mrt[2] != b.mrt[2];
  if (differ) {
    bind(s, want, step.converted, b, step);
    // The old binding is replaced only after bind has compared against it. From here b equals the
    // record's choice, which the clears below depend on.
    b = want;
    step.bound = true;
  }
  // Marked even when nothing was bound again, because a target used in the current render is not
  // picked for eviction.
  if (want.depth >= 0) t.depth[want.depth].last_use = s.render_count;
  // 5.
  if (r.is_clear != 0) clear_record(s, r, b);
  return step;
}

d3d12_target_size d3d12_target_bound_size(const d3d12_backend_state& s, const d3d12_target_binding& b) {
  const d3d12_target_tables& t = g_d3d12_targets;
  // The order of choice matches bind, so the reported size belongs to the viewport that was set
  // there.
  if (b.depth_only != 0 && b.depth >= 0) {
    const depth_target_entry& e = t.depth[b.depth];
    return {e.host_width, e.host_height, e.guest_width, e.guest_height};
  }
  if (b.colour >= 0) {
    const colour_target_entry& e = t.colour[b.colour];
    return {e.host_width, e.host_height, e.guest_width, e.guest_height};
  }
  return {s.render_width, s.render_height, s.guest_width, s.guest_height};
}

void d3d12_target_before_draw(d3d12_backend_state& s, const d3d12_target_binding& b) {
  if (!sw().rebind) return;
  const d3d12_target_tables& t = g_d3d12_targets;
  d3d12_handle heaps[4];
  u32 slots[4];
  u32 count = 1;
  heaps[0] = b.colour >= 0 ? s.offscreen_rtv_heap : s.rtv_heap;
  slots[0] = b.colour >= 0 ? static_cast<u32>(b.colour) : (s.frame_index & 1);
  for (u32 m = 0; m < 3; ++m)
    if (b.mrt[m] >= 0 && t.colour[b.mrt[m]].resource != 0) {
      heaps[count] = s.offscreen_rtv_heap;
      slots[count++] = static_cast<u32>(b.mrt[m]);
    }
  const bool own_depth = b.depth >= 0;
  g_d3d12_device->set_render_targets(s.list, count, heaps, slots, own_depth ? t.depth_dsv_heap : s.dsv_heap,
                                     own_depth ? static_cast<u32>(b.depth) : 0);
}

void d3d12_target_after_draw(const rsx_draw_record& r, const d3d12_target_binding& b) {
  d3d12_target_tables& t = g_d3d12_targets;
  // Raising the count makes an earlier conversion stale: with both counts at 5, this draw gives 6
  // against 5 and the next sampling record converts again.
  if (b.depth >= 0 && (r.depth_stencil_key & 0x22) != 0) ++t.depth[b.depth].write_count;
  if (r.colour_write_mask == 0 || b.depth_only != 0) return;
  if (b.colour >= 0) t.colour[b.colour].content_version = d3d12_next_content_version();
  for (u32 m = 0; m < 3 && b.mrt[m] >= 0; ++m) t.colour[b.mrt[m]].content_version = d3d12_next_content_version();
}

void d3d12_target_bind_end(d3d12_backend_state& s, const d3d12_target_binding& b) {
  // With the back buffer as colour and no depth-only record, bind_record has left the shared depth
  // buffer bound too, so there is nothing to restore.
  if (b.colour < 0 && b.depth_only == 0) return;
  const d3d12_device_ops& dev = *g_d3d12_device;
  const u32 fb = s.frame_index & 1;
  dev.set_targets(s.list, s.rtv_heap, fb, s.dsv_heap, 0);
  dev.set_viewport(s.list, s.render_width, s.render_height);
}
