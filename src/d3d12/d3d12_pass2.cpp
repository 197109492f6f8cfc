// d3d12_pass2: the set-up (fallback pipeline "vpps" when the atlas is uploaded, else
// "vppsc"; root signature "VP", the heaps, the pass-wide tables and buffers), then each
// guest-shader draw record in order:
//   1. pipeline: the record's own, else the fallback (counted);
//   2. stencil reference and 3. blend factor, on change;
//   5. viewport and scissor, scaled from the guest size to the back buffer's;
//   7. the record's SRV table and 8. its samplers (skipped for a record with a pipeline
//      of its own that samples nothing; the fallback always samples unit 0);
//   9. b0 and b1 at the record's constant slots;
//  12. GPU-fetch bindings, vertex and index buffers and the draw.
// Each record first takes its render targets (d3d12_target_bind.h): conversions, the
// bind on change and, for a clear record, its clears; viewport and scissor scale to the
// bound target.
#include "d3d12/d3d12_pass2.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "d3d12/d3d12_sampler_cache.h"
#include "d3d12/d3d12_target_bind.h"
#include "d3d12/d3d12_vertex.h"
#include "ppu/env_switch.h"
#include "shaders/rsx_vp_cache.h"

u32 (*g_d3d12_frame_srv_base)() = nullptr;

namespace {

// The half sizes are the distance from the first half of an upload buffer to its second, and must
// match the code that fills those buffers.
constexpr u64 k_vs_half = u64{D3D12_RECORDS_MAX} * D3D12_VS_CONSTANT_SLOT_BYTES;  // 51,904,512
// 24 MiB holds 6,144 slots of 4,096 bytes, one for each record a frame can have.
constexpr u64 k_fs_half = 24ull << 20;
constexpr u64 k_vertex_half = 256ull << 20;
// The frame's vertex and index views are 256 MiB and 16 MiB, exactly one half of their rings, so a
// view does not run into the other half.
constexpr u32 k_vertex_view = 0x10000000, k_static_vertex_view = 0x0C000000, k_index_view = 0x01000000;
constexpr u64 k_index_half = 16ull << 20;
constexpr u64 k_raw_half = 64ull << 20;
// 3 MiB is 6,144 descriptors of k_desc_bytes.
constexpr u64 k_desc_half = 3ull << 20;
constexpr u32 k_desc_bytes = 512;
constexpr u32 k_r32_uint = 42;
constexpr u32 k_triangle_list = 4;
// Tracked slots are 64 bits wide so that this value cannot match a real stencil reference or slot
// number; the first record therefore issues its bindings.
constexpr u64 k_none = ~0ull;

struct pass2_switches {
  u32 drawargs;  // DRAWARGS: draws listed
};
env_switch_table<pass2_switches> g_switches;
const pass2_switches& sw() {
  return g_switches.get([] { return pass2_switches{env_u32("DRAWARGS", 0, 10)}; });
}
// Lines listed so far. They run on across frames, so a switch limits the whole run and not one
// pass.
u32 g_pass_listings, g_submit_listings, g_drawarg_listings;

// Which of the buffers a vertex or index binding points at: none yet, this frame's, or the static
// cache.
enum bound_buffer : u32 { k_bound_none, k_bound_frame, k_bound_static };

// Mirrors what the command list has bound, so that unchanged bindings can be skipped. Whatever
// else writes those bindings must be followed by start or by an update here, or a later record
// draws with the wrong state.
struct pass2_tracking {
  d3d12_handle pipeline;
  u64 stencil_ref;
  bool blend_set;
  f32 blend[4];
  u64 srv_record;
  u32 sampler[D3D12_TEXTURE_UNITS];
  u64 constant_slot, fp_constant_slot, fetch_descriptor;
  bound_buffer vertex, index;
  bool viewport_set;
  f32 viewport[6];
  i32 scissor[4];
};

// A null handle gives address 0, which the callers read as an absent buffer.
u64 address(d3d12_handle buffer) { return buffer != 0 ? g_d3d12_device->gpu_address(buffer) : 0; }

struct pass2_buffers {
  u64 vertex, static_vertex, index, static_index, raw, descriptors, vs_half, fs_half;
};

// Resolves the addresses once per pass. A stage buffer is preferred where one exists and is read
// from its start; an upload ring is read from the half that the parity selects. With parity 1 and
// no vertex stage, vertices start 268,435,456 bytes into the ring.
pass2_buffers buffers_of(const d3d12_backend_state& s) {
  const d3d12_vp_buffers& v = s.vp;
  const u64 half = s.ring_parity & 1;
  pass2_buffers b{};
  b.vertex = v.vertex_stage != 0 ? address(v.vertex_stage) : (v.vertex_ring ? address(v.vertex_ring) + half * k_vertex_half : 0);
  b.static_vertex = address(v.static_vertex);
  b.index = v.index_stage != 0 ? address(v.index_stage) : (v.index_ring ? address(v.index_ring) + half * k_index_half : 0);
  b.static_index = address(v.static_index);
  b.raw = v.raw_stage != 0 ? address(v.raw_stage) : (v.raw_vertex ? address(v.raw_vertex) + half * k_raw_half : 0);
  b.descriptors = v.fetch_desc ? address(v.fetch_desc) + half * k_desc_half : 0;
  b.vs_half = v.vs_constants ? address(v.vs_constants) + half * k_vs_half : 0;
  b.fs_half = v.fs_constants ? address(v.fs_constants) + half * k_fs_half : 0;
  return b;
}

// Viewport and scissor of a draw: the guest rectangle scaled to the bound target's host
// size; a viewport outside the guest size covers the whole target.
void viewport_scissor(d3d12_backend_state& s, const rsx_draw_record& r, const d3d12_target_size& z, pass2_tracking& t) {
  const f32 host_w = static_cast<f32>(z.host_width), host_h = static_cast<f32>(z.host_height);
  // An unknown guest size means no scaling. A guest width of 1280 on a host width of 2560 gives 2.
  const f32 sx = z.guest_width != 0 ? host_w / static_cast<f32>(z.guest_width) : 1.0f;
  const f32 sy = z.guest_height != 0 ? host_h / static_cast<f32>(z.guest_height) : 1.0f;
  const u32* v = r.viewport;
  f32 vp[6] = {0, 0, host_w, host_h, 0, 1};
  // A viewport that fails these tests keeps the full-target default, including the all-zero one
  // recorded when no render state is kept.
  if (v[2] != 0 && v[3] != 0 && v[2] <= 4096 && v[3] <= 4096 && v[0] < z.guest_width && v[1] < z.guest_height) {
    vp[0] = static_cast<f32>(v[0]) * sx;
    vp[1] = static_cast<f32>(v[1]) * sy;
    vp[2] = static_cast<f32>(v[2]) * sx;
    vp[3] = static_cast<f32>(v[3]) * sy;
  }
  const u32* c = r.scissor;
  // The part of the viewport that lies inside the target; the scissor is clamped to it below.
  const f32 rl = vp[0] > 0 ? vp[0] : 0, rt = vp[1] > 0 ? vp[1] : 0;
  const f32 rr = vp[0] + vp[2] < host_w ? vp[0] + vp[2] : host_w, rb = vp[1] + vp[3] < host_h ? vp[1] + vp[3] : host_h;
  // Edges round outwards so that fractional scaling does not lose a border pixel: at scale 1.5, x
  // 1 with width 2 covers 1 to 5.
  f32 left = std::floor(static_cast<f32>(c[0]) * sx), top = std::floor(static_cast<f32>(c[1]) * sy);
  // The sum is taken in 64 bits because origin plus size could wrap in 32.
  f32 right = std::ceil(static_cast<f32>(u64{c[0]} + c[2]) * sx), bottom = std::ceil(static_cast<f32>(u64{c[1]} + c[3]) * sy);
  left = left < rl ? rl : (left > rr ? rr : left);
  top = top < rt ? rt : (top > rb ? rb : top);
  // Right and bottom are clamped only from above; an edge that ends up before left or top is
  // caught by the empty test.
  right = right > rr ? rr : right;
  bottom = bottom > rb ? rb : bottom;
  i32 sc[4] = {static_cast<i32>(left), static_cast<i32>(top), static_cast<i32>(right), static_cast<i32>(bottom)};
  // Empty rectangles all become zeros, so inverted edges do not reach the device and two empty
  // scissors compare equal.
  if (sc[2] <= sc[0] || sc[3] <= sc[1]) sc[0] = sc[1] = sc[2] = sc[3] = 0;
  // viewport_set is needed because zeroed tracking would otherwise pass for a viewport that was
  // really bound.
  if (t.viewport_set && std::memcmp(vp, t.viewport, sizeof vp) == 0 && std::memcmp(sc, t.scissor, sizeof sc) == 0) return;
  g_d3d12_device->set_viewport_scissor(s.list, vp, sc);
  std::memcpy(t.viewport, vp, sizeof vp);
  std::memcpy(t.scissor, sc, sizeof sc);
  t.viewport_set = true;
}

// The order matters: root arguments belong to the root signature, so it is set first, and the
// descriptor heaps must be set before the tables that point into them.
void set_up(d3d12_backend_state& s, d3d12_handle fallback, const pass2_buffers& b) {
  const d3d12_device_ops& dev = *g_d3d12_device;
  const d3d12_handle list = s.list;
  dev.set_root_signature(list, s.vp_root);
  dev.set_pipeline(list, fallback);
  dev.set_topology(list, k_triangle_list);
  // Holds only until the first drawn record, which binds its own slot because start leaves
  // constant_slot at k_none.
  dev.set_root_cbv(list, D3D12_VP_PARAM_B0, address(s.vp.vs_constants));
  dev.set_descriptor_heaps(list, s.srv_heap, s.sampler_heap);
  dev.set_root_table(list, D3D12_VP_PARAM_TEXTURES, s.srv_heap, D3D12_DH_CBV_SRV_UAV, 0);
  dev.set_vertex_buffer(list, b.vertex, k_vertex_view, D3D12_VP_VERTEX_BYTES);
  // Optional buffers are bound only if they exist; the root parameter is otherwise left unset.
  if (s.vp.fs_constants != 0) dev.set_root_cbv(list, D3D12_VP_PARAM_B1, b.fs_half);
  if (b.raw != 0) dev.set_root_srv(list, D3D12_VP_PARAM_T20, b.raw);
  if (b.descriptors != 0) dev.set_root_cbv(list, D3D12_VP_PARAM_B2, b.descriptors);
  // Unit 0 gets default sampler 0 and the other units sampler 1. The values start writes into the
  // tracking must agree with this.
  if (s.sampler_heap != 0)
    for (u32 n = 0; n < D3D12_TEXTURE_UNITS; ++n)
      dev.set_root_table(list, D3D12_VP_PARAM_SAMPLER0 + n, s.sampler_heap, D3D12_DH_SAMPLER, n == 0 ? 0 : 1);
}

// The pass-wide bindings, and the tracking of what is bound as they leave it.
void start(d3d12_backend_state& s, d3d12_handle fallback, const pass2_buffers& b, pass2_tracking& t) {
  set_up(s, fallback, b);
  // Clearing also forgets blend factor and viewport, so the next record that needs them sends them
  // again, and leaves unit 0 at sampler slot 0.
  t = {};
  t.pipeline = fallback;
  t.stencil_ref = t.srv_record = t.constant_slot = t.fp_constant_slot = t.fetch_descriptor = k_none;
  for (u32 u = 1; u < D3D12_TEXTURE_UNITS; ++u) t.sampler[u] = 1;
  // set_up bound the frame's vertex buffer but no index buffer.
  t.vertex = k_bound_frame;
  t.index = k_bound_none;
}

void textures_and_samplers(d3d12_backend_state& s, u32 i, const rsx_draw_record& r, pass2_tracking& t) {
  const u32 mask = static_cast<u16>(r.fp_texture_mask);
  // Returning leaves the previous tables bound and the tracking untouched, so a later record still
  // compares against what is really there.
  if (r.pso != 0 && mask == 0) return;
  const d3d12_device_ops& dev = *g_d3d12_device;
  // Views are found through the source record, not the record's own index, so records that name
  // the same source share one table. Source record 5 starts 80 slots after the base, at 16 units a
  // record.
  if (t.srv_record != r.texture_source_record) {
    const u32 base = g_d3d12_frame_srv_base ? g_d3d12_frame_srv_base() : 0;
    dev.set_root_table(s.list, D3D12_VP_PARAM_TEXTURES, s.srv_heap, D3D12_DH_CBV_SRV_UAV,
                       base + D3D12_TEXTURE_UNITS * r.texture_source_record);
    t.srv_record = r.texture_source_record;
  }
  (void)i;
  if (s.sampler_heap == 0) return;
  const u32 units = mask | (r.pso == 0 ? 1u : 0u);
  for (u32 n = 0; n < D3D12_TEXTURE_UNITS; ++n) {
    if ((units >> n & 1) == 0) continue;
    // A unit without a valid texture falls back to the default sampler that set_up gave it.
    const u32 slot = r.textures[n].valid == 0 ? (n == 0 ? 0 : 1) : d3d12_sampler_lookup(r.textures[n], n);
    if (slot == t.sampler[n]) continue;
    dev.set_root_table(s.list, D3D12_VP_PARAM_SAMPLER0 + n, s.sampler_heap, D3D12_DH_SAMPLER, slot);
    t.sampler[n] = slot;
  }
}

// Takes one of two routes. GPU-fetched records bind a descriptor and no vertex buffer, while the
// others choose between the frame's and the static buffers. Tracking is shared, so records of both
// kinds can follow one another in any order.
void geometry_and_draw(d3d12_backend_state& s, const rsx_draw_record& r, const pass2_buffers& b, pass2_tracking& t) {
  const d3d12_device_ops& dev = *g_d3d12_device;
  const d3d12_handle list = s.list;
  if (r.gpu_fetch != 0) {
    if (r.pso == 0) return;  // the fallback cannot read GPU-fetched vertices
    if (b.descriptors != 0 && t.fetch_descriptor != r.fetch_descriptor) {
      // Descriptors are 512 bytes apart, so descriptor 3 lies 1,536 bytes into this frame's half.
      dev.set_root_cbv(list, D3D12_VP_PARAM_B2, b.descriptors + u64{k_desc_bytes} * r.fetch_descriptor);
      t.fetch_descriptor = r.fetch_descriptor;
    }
    if (r.indexed != 0) {
      // GPU-fetched indices come from the frame's buffer, so this may replace a static index
      // buffer; the tracking makes the next static record bind its own again.
      if (t.index != k_bound_frame) {
        dev.set_index_buffer(list, b.index, k_index_view, static_cast<d3d12_format>(k_r32_uint));
        t.index = k_bound_frame;
      }
      dev.draw_indexed(list, r.index_count, 1, r.index_offset, 0, 0);
    } else {
      dev.draw(list, r.vertex_count, 1, r.fetch_first_vertex, 0);
    }
    return;
  }
  // A record marked as cached still uses the frame's buffer if there is no static one.
  const bound_buffer vertex = r.static_cached != 0 && s.vp.static_vertex != 0 ? k_bound_static : k_bound_frame;
  if (vertex != t.vertex) {
    if (vertex == k_bound_static) dev.set_vertex_buffer(list, b.static_vertex, k_static_vertex_view, D3D12_VP_VERTEX_BYTES);
    else dev.set_vertex_buffer(list, b.vertex, k_vertex_view, D3D12_VP_VERTEX_BYTES);
    t.vertex = vertex;
  }
  if (r.indexed != 0) {
    // Indices follow the vertex choice, so cached vertices are drawn with cached indices.
    const bound_buffer index = vertex == k_bound_static ? k_bound_static : k_bound_frame;
    if (index != t.index) {
      dev.set_index_buffer(list, index == k_bound_static ? b.static_index : b.index, k_index_view,
                           static_cast<d3d12_format>(k_r32_uint));
      t.index = index;
    }
    // The first vertex sits above the low eight bits: an offset of 0x300 starts at vertex 3.
    dev.draw_indexed(list, r.index_count, 1, r.index_offset, static_cast<i32>(r.vertex_offset >> 8), 0);
  } else {
    dev.draw(list, r.vertex_count, 1, r.vertex_offset >> 8, 0);
  }
}

// Expects the record's targets to be bound already, since viewport and scissor scale to the bound
// size. State changes come first and the draw last, with the target hooks directly around it.
void draw_record(d3d12_backend_state& s, u32 i, const rsx_draw_record& r, d3d12_handle fallback,
                 const pass2_buffers& b, pass2_tracking& t, const d3d12_target_binding& targets) {
  const d3d12_device_ops& dev = *g_d3d12_device;
  const d3d12_handle list = s.list;
  // 1.
  const d3d12_handle pipeline = r.pso != 0 ? r.pso : fallback;
  // Counts records, not pipeline changes, and includes a GPU-fetched record that geometry_and_draw
  // then skips for want of its own pipeline.
  if (r.pso != 0) ++s.stats.vp_guest_fp;
  else ++s.stats.vp_fallback_ps;
  if (pipeline != t.pipeline) {
    dev.set_pipeline(list, pipeline);
    t.pipeline = pipeline;
  }
  // 2.
  const u32 ref = r.stencil_ref & 0xFF;
  // Only the low eight bits count, so references that differ above them cause no new call.
  if (t.stencil_ref != ref) {
    dev.set_stencil_ref(list, ref);
    t.stencil_ref = ref;
  }
  // 3.
  if (r.blend_enable != 0 && (!t.blend_set || std::memcmp(t.blend, r.blend_colour, sizeof t.blend) != 0)) {
    // Records without blending leave the factor alone. blend_set tells a factor of zeros that was
    // really sent from cleared tracking.
    dev.set_blend_factor(list, r.blend_colour);
    std::memcpy(t.blend, r.blend_colour, sizeof t.blend);
    t.blend_set = true;
  }
  // 5.
  viewport_scissor(s, r, d3d12_target_bound_size(s, targets), t);
  // 7, 8.
  textures_and_samplers(s, i, r, t);
  // 9.
  if (t.constant_slot != r.constant_slot) {
    // Slot 2 lies 16,896 bytes into this frame's half.
    dev.set_root_cbv(list, D3D12_VP_PARAM_B0, b.vs_half + u64{D3D12_VS_CONSTANT_SLOT_BYTES} * r.constant_slot);
    t.constant_slot = r.constant_slot;
  }
  if (s.vp.fs_constants != 0 && t.fp_constant_slot != r.fp_constant_slot) {
    dev.set_root_cbv(list, D3D12_VP_PARAM_B1, b.fs_half + u64{D3D12_FS_CONSTANT_SLOT_BYTES} * r.fp_constant_slot);
    t.fp_constant_slot = r.fp_constant_slot;
  }
  // 10.
  if (sw().drawargs != 0 && g_drawarg_listings < sw().drawargs) {
    ++g_drawarg_listings;
    // Comes after the viewport step, so dvp shows the host rectangle in effect and not the
    // guest's. The rt and bound fields are fixed at -1 and 0.
    std::printf("[DRAWARGS] verts=%u start=%u rt=%d rec=0x%08X bound=0x%08X tex0=0x%08X texrt=%d dvp=%.0f,%.0f %.0fx%.0f%c",
                r.vertex_count, r.vertex_offset >> 8, -1, r.colour_target_offset, 0u, r.textures[0].offset,
                r.unit_colour_target[0], static_cast<double>(t.viewport[0]), static_cast<double>(t.viewport[1]),
                static_cast<double>(t.viewport[2]), static_cast<double>(t.viewport[3]), '\n');
  }
  // 12.
  d3d12_target_before_draw(s, targets);
  geometry_and_draw(s, r, b, t);
  // Runs even if the geometry step returned without drawing.
  d3d12_target_after_draw(r, targets);
  // 14.
  const u32 submit = d3d12_switch_values().vp_submit;
  if (submit != 0 && g_submit_listings < submit) {
    ++g_submit_listings;
    std::printf("[VPSUBMIT] draw[%u] verts=%u pso=%s vp=%ux%u tex0=0x%X(set=%d) tex1=0x%X slot=%d fp=0x%X%c", i,
                r.vertex_count, r.pso != 0 ? "guest-fp" : "fallback", r.viewport[2], r.viewport[3], r.textures[0].offset,
                static_cast<int>(r.textures[0].valid), r.textures[1].offset, r.reserved_index, r.fp_program, '\n');
    std::printf("            vs_idx=%d cb_slot=%u vbofs=%u cull=%u blend=%d%c", r.vs_slot, r.constant_slot,
                r.vertex_offset >> 8, r.cull_key, static_cast<int>(r.blend_enable), '\n');
  }
}

}  // namespace

// Counts the guest-shader records, picks the fallback, binds the pass-wide state and then walks
// the records in order. Without a guest-shader record or a fallback pipeline it leaves before
// touching the command list.
void d3d12_pass2(d3d12_backend_state& s) {
  const rsx_vp_pipeline_state& vp = g_rsx_vp_pipelines;
  if (!vp.ready || s.record_count == 0) return;
  // The count is capped because the constant slots and the record limit are sized for this many.
  const u32 n = s.record_count < D3D12_RECORDS_MAX ? s.record_count : D3D12_RECORDS_MAX;
  u32 guest = 0, clears = 0;
  for (u32 i = 0; i < n; ++i) {
    if (s.records[i].guest_shaders != 0) ++guest;
    if (s.records[i].is_clear != 0) ++clears;
  }
  const bool any = guest != 0;
  d3d12_handle fallback = s.capture.atlas.uploaded && vp.coverage != 0 ? vp.coverage : vp.colour;
  // Covers a missing colour pipeline: coverage is then used even though no atlas is uploaded.
  if (fallback == 0) fallback = vp.coverage;
  const u32 submit = d3d12_switch_values().vp_submit;
  // Listed before the early return, so passes that end up drawing nothing show as well.
  if (submit != 0 && g_pass_listings < submit) {
    ++g_pass_listings;
    std::printf("[VPPASS] records=%u is_vp=%u clears=%u any=%d vpso=%p rootsig=%p\n", s.record_count, guest, clears,
                any ? 1 : 0, reinterpret_cast<void*>(fallback), reinterpret_cast<void*>(s.vp_root));
  }
  if (!any || fallback == 0) return;
  const pass2_buffers b = buffers_of(s);
  pass2_tracking t{};
  start(s, fallback, b, t);
  d3d12_target_binding targets;
  d3d12_target_bind_begin(targets);
  for (u32 i = 0; i < n; ++i) {
    const rsx_draw_record& r = s.records[i];
    if (r.guest_shaders == 0) continue;
    const d3d12_target_step step = d3d12_target_bind_record(s, r, targets);
    // Must come before the bound branch: start clears the tracked viewport, and the branch then
    // records the one the bind has just set.
    if (step.converted) start(s, fallback, b, t);  // the conversion replaced the pass's bindings
    if (step.bound) {  // the bind set the target's default viewport and scissor
      std::memcpy(t.viewport, step.viewport, sizeof t.viewport);
      std::memcpy(t.scissor, step.scissor, sizeof t.scissor);
      t.viewport_set = true;
    }
    if (r.is_clear != 0) continue;                 // a clear record ends after its clears
    draw_record(s, i, r, fallback, b, t, targets);
  }
  // Paired with the begin above; the early returns leave before either is called.
  d3d12_target_bind_end(s, targets);
}

void d3d12_pass2_test_reset() {
  g_switches.reset();
  g_pass_listings = g_submit_listings = g_drawarg_listings = 0;
}
