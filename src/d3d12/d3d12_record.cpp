// The services every capture operation uses: the ring pressure test and the flush
// sequence, the colour-target resolve and the display fields, the state snapshot of a
// guest-shader record; and the state slots of the operations table, which keep the RSX
// state the captures read.
#include <cstdio>
#include <cstring>

#include "d3d12/d3d12_constants.h"
#include "d3d12/d3d12_record.h"
#include "d3d12/d3d12_state.h"
#include "gcm/gcm_pacing.h"
#include "gcm/rsx_state.h"
#include "ppu/ppu_diag.h"

namespace {

// Ring limits of the pressure test: the half's size less a margin of one large draw.
constexpr u32 k_pressure_records = 6139;         // replay at 6,140 records
// 0x40000 bytes short of the half: 1,024 vertices at 256 bytes each.
constexpr u32 k_pressure_vp_bytes = 0x0FFC0000;  // 256 MiB half, 1,024 vertices of margin
constexpr u32 k_pressure_indices = 0x3F0000;     // 0x400000 indices, 65,536 of margin
constexpr u32 k_pressure_raw_bytes = 0x3C00000;  // 64 MiB half
// Tested with >= while the record limit is tested with >, so both trip at 6,140.
constexpr u32 k_pressure_descriptors = 6140;
constexpr u32 k_main_memory_dma = 0xFEED0001;
constexpr u32 k_clip_max = 4096;

i32 no_vp_shader(const rsx_state*, u32* fetch_mask) {
  if (fetch_mask != nullptr) *fetch_mask = 0xFFFF;
  return -1;
}

diag_budget g_set_rt_lines, g_set_blend_lines, g_set_ds_lines, g_set_shader_lines, g_attrib_lines;
diag_budget g_rtseq_lines;

// Compared bytewise with memcmp, which works because seven u32 fields leave no padding; a field of
// another size could add bytes of undefined value.
struct rt_combo {
  u32 fmt, target, off0, off1, zeta, w, h;
};
struct rt_seen {
  rt_combo combos[32];
  u32 count;
  u32 last_a;
  bool have_a;
  i32 serial;
} g_rt_seen;

bool on_screen_draw(const rsx_draw_record& r) { return r.is_clear == 0 && r.colour_target_offset == 0; }

void rt_diagnostics(const rsx_state* s, u32 w, u32 h, bool display, u32 result) {
  const d3d12_capture_switches& sw = d3d12_capture_switch_values();
  if (sw.rt_seqdbg && (!g_rt_seen.have_a || g_rt_seen.last_a != s->surface.colour_offset[0])) {
    g_rt_seen.have_a = true;
    g_rt_seen.last_a = s->surface.colour_offset[0];
    if (g_rtseq_lines.take(400000)) std::printf("[RTSEQ] #%d -> 0x%X%c", g_rt_seen.serial++, g_rt_seen.last_a, '\n');
  }
  if (!sw.rt_offdbg) return;
  const rt_combo c = {s->surface.format, s->surface.colour_target, s->surface.colour_offset[0],
                      s->surface.colour_offset[1], s->surface.zeta_offset, w, h};
  for (u32 i = 0; i < g_rt_seen.count; ++i)
    if (std::memcmp(&g_rt_seen.combos[i], &c, sizeof c) == 0) return;
  if (g_rt_seen.count >= 32) return;
  g_rt_seen.combos[g_rt_seen.count++] = c;
  std::printf("[RTOFF] fmt=0x%X tgt=0x%X off[0]=0x%X off[1]=0x%X zeta=0x%X clip=%ux%u disp=%d -> 0x%X\n", c.fmt,
              c.target, c.off0, c.off1, c.zeta, w, h, display ? 1 : 0, result);
}

const char* attrib_type_name(u32 type) {
  switch (type) {
    case 1: return "snorm16";
    case 2: return "float32";
    case 3: return "float16";
    case 4: return "ubyte";
    case 5: return "s16";
    case 7: return "ubyte256";
    default: return "?";
  }
}

}  // namespace

i32 (*g_d3d12_vp_shader_for_draw)(const rsx_state*, u32*) = no_vp_shader;
void (*g_d3d12_write_draw_constants)(u32, i32, rsx_draw_record*) = d3d12_write_draw_constants;
d3d12_capture_gcm g_d3d12_capture_gcm = {cellGcmOffsetIsDisplay};

// Closes the open merges and the vertex batch before replaying, so that the next draw starts a new
// record instead of extending one already replayed. present_enable is off only while render_frame
// runs and ends up true whatever it was before.
void d3d12_flush_sequence() {
  d3d12_backend_state& s = g_d3d12;
  s.capture.merge_open = 0;
  s.capture.indexed_record_open = 0;
  s.capture.vertex_batch_open = false;
  s.present_enable = false;
  render_frame();
  s.present_enable = true;
}

void d3d12_ring_pressure_test() {
  const d3d12_backend_state& s = g_d3d12;
  if (!s.backend_ready || s.record_count == 0) return;
  const d3d12_capture_state& c = s.capture;
  // The positions tell what is already used, not what the coming draw needs, so one draw has to
  // fit in the margin left above each limit. The raw and descriptor positions count only with GPU
  // fetch on.
  const bool full = s.record_count > k_pressure_records || c.vp_position > k_pressure_vp_bytes ||
                    c.index_position > k_pressure_indices ||
                    (s.vp.gpu_fetch && (c.raw_position > k_pressure_raw_bytes || c.descriptor_count >= k_pressure_descriptors));
  if (full) d3d12_flush_sequence();
}

u32 d3d12_resolve_target(u32* width, u32* height, u32 mrt[3]) {
  *width = *height = 0;
  mrt[0] = mrt[1] = mrt[2] = 0;
  const rsx_state* s = g_d3d12.capture.rsx_state_ptr;
  if (s == nullptr) return 0;
  const u32 cw = s->surface.clip_width, ch = s->surface.clip_height;
  // A clip size outside 1 to 4096 on either side is reported as 0 by 0, which d3d12_display_fields
  // replaces with the guest size.
  if (cw >= 1 && cw <= k_clip_max && ch >= 1 && ch <= k_clip_max) {
    *width = cw;
    *height = ch;
  }
  const u32 target = s->surface.colour_target;
  if (target == 0) return 0;
  const u32 offset = target == 2 ? s->surface.colour_offset[1] : s->surface.colour_offset[0];
  // Values from 0x13 up add further targets: 0x13 fills mrt[0], 0x17 also mrt[1] and 0x1F all
  // three. The tests are cumulative, so 0x17 passes the first two and leaves mrt[2] at 0.
  if (target > 0x12) mrt[0] = s->surface.colour_offset[1];
  if (target > 0x16) mrt[1] = s->surface.colour_offset[2];
  if (target > 0x1E) mrt[2] = s->surface.colour_offset[3];
  u32 result = offset;
  // A display buffer resolves to 0, the offset that on_screen_draw looks for. With its switch on,
  // the size rule after it does the same for a single target as large as the guest screen that is
  // not a display buffer.
  const bool display = g_d3d12_capture_gcm.offset_is_display(offset) != 0;
  if (display) {
    result = 0;
  } else if (d3d12_capture_switch_values().rt_display_by_size && target <= 0x12 && *width == g_d3d12.guest_width &&
             *height == g_d3d12.guest_height) {
    result = 0;
  }
  rt_diagnostics(s, *width, *height, display, result);
  return result;
}

// Reads the clip size, offsets, masks, is_clear and the depth-stencil key from the record itself,
// so the caller has to fill those before the call.
void d3d12_display_fields(rsx_draw_record* r) {
  d3d12_backend_state& st = g_d3d12;
  const rsx_state* s = st.capture.rsx_state_ptr;
  if (s != nullptr) {
    auto loc = [](u32 dma) -> u8 { return dma == k_main_memory_dma ? 2 : 1; };
    const u32 target = s->surface.colour_target;
    const u32 primary = target == 2 ? 1 : 0;
    r->colour_location = loc(s->surface.colour_dma[primary]);
    r->colour_b_location = loc(s->surface.colour_dma[1]);
    r->colour_c_location = loc(s->surface.colour_dma[2]);
    r->colour_d_location = loc(s->surface.colour_dma[3]);
    r->colour_pitch = s->surface.colour_pitch[primary];
    r->colour_b_pitch = s->surface.colour_pitch[1];
    r->colour_c_pitch = s->surface.colour_pitch[2];
    r->colour_d_pitch = s->surface.colour_pitch[3];
    r->zeta_location = loc(s->surface.zeta_dma);
    r->zeta_offset = 0;
    r->depth_only = 0;
    // Bits 5 to 7 of the surface format hold the depth format; when they are 0 the record gets no
    // depth surface, whatever offset the state still holds.
    if ((s->surface.format & 0xE0) != 0) {
      r->zeta_offset = s->surface.zeta_offset;
      if (r->zeta_offset != 0) {
        // Writes only depth: no colour target, or the depth surface in the colour
        // target's place with nothing but depth or stencil written.
        const bool clear_depth_only = r->is_clear != 0 && (r->clear_mask & 0x3) != 0 && (r->clear_mask & 0xF0) == 0;
        const bool draw_depth_only =
            r->is_clear == 0 && r->colour_write_mask == 0 && (r->depth_stencil_key & 0x23) != 0;
        if (target == 0 || (r->zeta_offset == r->colour_target_offset && (clear_depth_only || draw_depth_only))) {
          r->depth_only = 1;
          // Leaving here keeps a depth-only record from setting frame_writes_guest_target below.
          return;
        }
      }
    }
  } else {
    r->colour_pitch = r->colour_b_pitch = r->colour_c_pitch = r->colour_d_pitch = 0;
    r->colour_location = r->colour_b_location = r->colour_c_location = r->colour_d_location = 1;
    r->zeta_location = 1;
    r->zeta_offset = 0;
    r->depth_only = 0;
  }
  const bool writes_colour = r->is_clear != 0 ? (r->clear_mask & 0xF0) != 0 : r->colour_write_mask != 0;
  const u32 w = r->clip_width != 0 ? r->clip_width : st.guest_width;
  const u32 h = r->clip_height != 0 ? r->clip_height : st.guest_height;
  // Both sides must be 63 or less for a target to be left out: 63x63 is ignored, while 64x16
  // counts.
  if (!writes_colour || (w <= 63 && h <= 63)) return;
  const bool primary_main = r->colour_location == 2 && r->colour_target_offset != 0;
  const bool mrt_main = (r->mrt_offsets[0] != 0 && r->colour_b_location == 2) ||
                        (r->mrt_offsets[1] != 0 && r->colour_c_location == 2) ||
                        (r->mrt_offsets[2] != 0 && r->colour_d_location == 2);
  // Stays set across records until d3d12_capture_frame_reset; flip and flush use it to decide
  // whether a replay is due without an on-screen draw.
  if (primary_main || mrt_main) st.capture.frame_writes_guest_target = true;
}

// Fills the record in an order that later steps depend on: is_clear, the write mask and the
// resolved target before the display fields, blend_enable before the blend key, and the surface
// format before the depth bias.
void d3d12_state_snapshot(rsx_draw_record* r, bool immediate) {
  d3d12_backend_state& st = g_d3d12;
  const rsx_state* s = st.capture.rsx_state_ptr;
  // 1. (the draw rule's fields are the caller's)
  r->fp_constant_slot = 0;
  r->pso = 0;
  r->fp_texture_mask = 0;
  // 2.
  r->topology = 4;
  r->atlas_textured = st.capture.atlas.bound ? 1 : 0;
  r->guest_shaders = 1;
  // 3.
  r->fp_program = s ? s->shader.program : 0;
  r->shader_control = s ? (s->shader.control & 0x4E) : 0x40;
  r->shader_packer = s ? s->shader.packer : 0;
  // 4.
  r->cull_key = d3d12_cull_key(s);
  r->depth_stencil_key = d3d12_depth_stencil_key(s);
  // 5.
  r->stencil_ref = s ? s->stencil.ref : 0;
  r->begin_end_serial = s ? s->draw.serial : 0;
  r->colour_write_mask = d3d12_colour_write_mask(s);
  r->alpha_test_key = d3d12_alpha_test_key(s);
  // 6.
  std::memcpy(r->textures, st.capture.bound_texture_table, sizeof r->textures);
  for (i32& t : r->unit_colour_target) t = -1;
  // 7.
  r->reserved_index = -1;
  r->is_clear = 0;
  // Without a state, blending defaults to off for immediate draws and to on for the others; the
  // key on the next line is built from the result.
  r->blend_enable = s ? s->blend.enable : (immediate ? 0 : 1);
  r->blend_key = d3d12_blend_key(s, r->blend_enable);
  // 8.
  r->colour_target_offset = d3d12_resolve_target(&r->clip_width, &r->clip_height, r->mrt_offsets);
  d3d12_display_fields(r);
  // 9.
  r->surface_format = s ? s->surface.format : 0;
  d3d12_viewport_scissor(r);
  // 10.
  d3d12_depth_bias(r);
  // 11.
  const u32 index = st.record_count;
  // Set before the constants are written, because that hook may redirect the slot to an earlier
  // record's and setting it afterwards would undo that. The count goes up last, once the record is
  // complete.
  r->constant_slot = index;
  g_d3d12_write_draw_constants(index, r->vs_slot, r);
  st.record_count = index + 1;
}

void d3d12_capture_frame_reset() {
  d3d12_capture_state& c = g_d3d12.capture;
  c.frame_writes_guest_target = false;
  // Restarts every ring at the beginning of its half, so this must not run while captured records
  // still wait for their replay.
  c.vp_position = c.index_position = c.raw_position = c.descriptor_count = 0;
  g_d3d12.basic_vb_offset = 0;
  d3d12_constants_frame_reset();
}

// ---- The state slots ----------------------------------------------------------------------

void d3d12_set_render_target(void*, const rsx_state* s) {
  // Keeps the pointer, not a copy: later captures read the state as it is at that time, so it must
  // outlive them.
  g_d3d12.capture.rsx_state_ptr = s;
  if (g_set_rt_lines.take(5))
    std::printf("[D3D12] set_render_target(%ux%u)\n", s->surface.clip_width, s->surface.clip_height);
}

// Only logs; the blend values are read through the kept state pointer when a draw is captured.
void d3d12_set_blend(void*, const rsx_state* s) {
  if (g_set_blend_lines.take(5))
    std::printf("[D3D12] set_blend(enable=%d, sfactor=0x%X, dfactor=0x%X)\n", static_cast<int>(s->blend.enable),
                s->blend.sfactor, s->blend.dfactor);
}

void d3d12_set_depth_stencil(void*, const rsx_state* s) {
  if (g_set_ds_lines.take(5))
    std::printf("[D3D12] set_depth_stencil(depth=%d, stencil=%d, func=0x%X)\n", static_cast<int>(s->depth.test_enable),
                static_cast<int>(s->stencil.test_enable), s->depth.func);
}

void d3d12_set_shader(void*, const rsx_state* s) {
  g_d3d12.capture.rsx_state_ptr = s;
  if (g_set_shader_lines.take(5))
    std::printf("[D3D12] set_shader: fp_addr=0x%08X, vp_load=%u, output_mask=0x%08X\n", s->shader.program,
                s->shader.program_load, s->shader.output_mask);
}

void d3d12_set_vertex_attribs(void*, const rsx_state* s) {
  g_d3d12.capture.rsx_state_ptr = s;
  if (!g_attrib_lines.take(d3d12_capture_switch_values().vtxdbg)) return;
  std::printf("[D3D12] set_vertex_attribs:\n");
  for (u32 i = 0; i < RSX_VERTEX_ATTRIBS; ++i) {
    const rsx_vertex_array& a = s->arrays[i];
    if (a.enabled == 0) continue;
    std::printf("  attrib[%d]: %s x%u, stride=%u, offset=0x%X\n", static_cast<int>(i), attrib_type_name(a.type), a.size,
                a.stride, a.offset);
  }
}

void d3d12_backend_flip(void*, u32 display_buffer_id) {
  d3d12_backend_state& s = g_d3d12;
  s.capture.display_buffer_id = display_buffer_id & 7;
  s.clears_since_present = 0;
  ++s.stats.flips;
  if (!s.backend_ready) return;
  const u32 n = s.record_count < D3D12_RECORDS_MAX ? s.record_count : D3D12_RECORDS_MAX;
  // A flip without records counts as on-screen, so it still renders.
  bool on_screen = n == 0;
  for (u32 i = 0; i < n && !on_screen; ++i) on_screen = on_screen_draw(s.records[i]);
  // If no draw reached the screen, the records are replayed without presenting when one wrote
  // colour to a main-memory target; otherwise they stay and wait for a later flip, flush or
  // pressure test.
  if (on_screen) {
    ++s.stats.rendered;
    render_frame();
  } else if (s.capture.frame_writes_guest_target) {
    ++s.stats.deferred_no_offset0_draw;
    d3d12_flush_sequence();
  }
}

// Replays early only when a record wrote colour to a main-memory target, where the guest could
// read the result; other work stays batched.
void backend_flush(void*) {
  const d3d12_backend_state& s = g_d3d12;
  if (s.backend_ready && s.record_count != 0 && s.capture.frame_writes_guest_target) d3d12_flush_sequence();
}

void d3d12_capture_test_reset() {
  g_d3d12_vp_shader_for_draw = no_vp_shader;  // bring-up fills the slot; a test starts without
  // Zeroing seen gives each test its full number of diagnostic lines again.
  for (diag_budget* b : {&g_set_rt_lines, &g_set_blend_lines, &g_set_ds_lines, &g_set_shader_lines, &g_attrib_lines,
                         &g_rtseq_lines})
    b->seen.store(0);
  g_rt_seen = {};
  d3d12_keys_test_reset();
  d3d12_texture_bind_test_reset();
  d3d12_draw_test_reset();
  d3d12_capture_switches_test_reset();
}
