// Render-state keys: the RSX state a draw sees, condensed into the small integers the
// pipeline-state cache compares. The mappings from RSX values to Direct3D 12 values are
// tables; every function tolerates a null state.
#include <cmath>
#include <cstdio>

#include "d3d12/d3d12_key_tables.h"
#include "d3d12/d3d12_record.h"
#include "d3d12/d3d12_state.h"
#include "gcm/rsx_state.h"

namespace {

// Blending on, colour source alpha / inverse source alpha / add, alpha one / inverse
// source alpha / add.
constexpr u32 k_default_blend_key = 0x0126118B;

// Bit 0 is set in any packed key, so a key with blending on cannot equal the 0 that means off.
// Nothing is masked here: a factor must fit 5 bits and the colour operation 3, or it spills into
// the next field. k_default_blend_key unpacks as factors 5, 6, 2, 6 and operations 1, 1.
u32 blend_pack(u32 src_c, u32 dst_c, u32 src_a, u32 dst_a, u32 op_c, u32 op_a) {
  return 1u | src_c << 1 | dst_c << 6 | src_a << 11 | dst_a << 16 | op_c << 21 | op_a << 24;
}

// The distinct (enable, source colour factor) combinations BLENDDBG reported.
struct blend_seen {
  u32 values[32];
  u32 count;
} g_blend_seen;

void blend_report(u32 enable, u32 sfactor, u32 dfactor) {
  if (!d3d12_capture_switch_values().blenddbg) return;
  // dfactor is printed but is not part of the comparison, so a line shows the one that came with
  // the first sighting. Enable 1 with sfactor 0x03020302 gives 0x80000302.
  const u32 v = (enable != 0 ? 1u << 31 : 0) | (sfactor & 0xFFFF);
  for (u32 i = 0; i < g_blend_seen.count; ++i)
    if (g_blend_seen.values[i] == v) return;
  // Once the table is full, new combinations are dropped without a line.
  if (g_blend_seen.count >= 32) return;
  g_blend_seen.values[g_blend_seen.count++] = v;
  std::fprintf(stderr, "[BLEND] enable=%d sfactor=0x%X dfactor=0x%X%c", enable != 0 ? 1 : 0, sfactor, dfactor, '\n');
}

// May be null; both functions that fill a draw record test for that first.
const rsx_state* kept_state() { return g_d3d12.capture.rsx_state_ptr; }

}  // namespace

u32 d3d12_compare_code(u32 rsx_func) { return d3d12_compare_code_of(rsx_func); }
u32 d3d12_stencil_op_code(u32 rsx_op) { return d3d12_stencil_op_code_of(rsx_op); }
u32 d3d12_blend_op(u32 rsx_equation) { return d3d12_blend_op_of(rsx_equation); }
u32 d3d12_blend_factor(u32 rsx_factor, bool alpha) { return d3d12_blend_factor_of(rsx_factor, alpha); }

// Culling on with face 0x404, front face 0x901 and depth control 0x001 gives 1 | 2 | 4 = 7. The
// face counts only while culling is on, so a leftover face value does not split the cache.
u32 d3d12_cull_key(const rsx_state* s) {
  if (s == nullptr) return 0;
  u32 key = 0;
  if (s->cull.enable != 0) {
    key |= 1;
    if (s->cull.face == 0x404 || s->cull.face == 0x408) key |= 2;
  }
  if (s->cull.front_face == 0x901) key |= 4;
  const u32 z = s->depth.zmin_max_control;
  // Depth control 0x001 leaves bit 3 clear, while 0x000 and 0x011 both set it.
  if ((z & 0xF) == 0 || (z & 0xF0) != 0) key |= 8;
  return key;
}

// Bits 0 to 4 hold depth test, depth write and compare code, bit 5 stencil enable, bits 6 to 17
// the front face, 18 to 29 the back face, and 32 to 47 the two stencil masks. The layout relies on
// compare and stencil codes of at most 3 bits.
u64 d3d12_depth_stencil_key(const rsx_state* s) {
  if (s == nullptr) return 0;
  u64 key = 0;
  if (s->depth.test_enable != 0) {
    key |= 1;
    if (s->depth.write_mask != 0) key |= 2;
    key |= static_cast<u64>(d3d12_compare_code(s->depth.func)) << 2;
  }
  // Stencil fields stay zero while the test is off, so draws that differ only in unused stencil
  // state share a key.
  if (s->stencil.test_enable == 0) return key;
  const auto& st = s->stencil;
  const bool two = st.two_sided != 0;
  const u64 front = d3d12_compare_code(st.func) | d3d12_stencil_op_code(st.fail) << 3 |
                    d3d12_stencil_op_code(st.zfail) << 6 | d3d12_stencil_op_code(st.zpass) << 9;
  // One-sided stencil repeats the front word, which keeps unused back-face values out of the key.
  const u64 back = two ? (d3d12_compare_code(st.back_func) | d3d12_stencil_op_code(st.back_fail) << 3 |
                          d3d12_stencil_op_code(st.back_zfail) << 6 | d3d12_stencil_op_code(st.back_zpass) << 9)
                       : front;
  key |= 1u << 5;
  key |= front << 6;
  key |= back << 18;
  // The widening must come before the shift, since shifting a 32-bit value by 32 is undefined.
  key |= static_cast<u64>(st.func_mask & 0xFF) << 32;
  key |= static_cast<u64>(st.write_mask & 0xFF) << 40;
  return key;
}

u32 d3d12_blend_key(const rsx_state* s, u32 enable) {
  // Reported before the enable test, so combinations with blending off are listed too.
  if (s != nullptr) blend_report(enable, s->blend.sfactor, s->blend.dfactor);
  if (enable == 0) return 0;
  if (s == nullptr) return k_default_blend_key;
  const u32 sf = s->blend.sfactor, df = s->blend.dfactor, eq = s->blend.equation;
  // Two zero factor words select the default whatever the equation holds; one nonzero word is
  // enough to decode them all.
  if (sf == 0 && df == 0) return k_default_blend_key;
  // The low half of a guest word is for colour, the high half for alpha.
  return blend_pack(d3d12_blend_factor(sf & 0xFFFF, false), d3d12_blend_factor(df & 0xFFFF, false),
                    d3d12_blend_factor(sf >> 16, true), d3d12_blend_factor(df >> 16, true),
                    d3d12_blend_op(eq & 0xFFFF), d3d12_blend_op(eq >> 16));
}

u32 d3d12_colour_write_mask(const rsx_state* s) {
  if (s == nullptr) return 15;
  const u32 m = s->colour_mask.mask;
  // Only the lowest bit of a guest byte counts: bits 16, 8, 0 and 24 become 1, 2, 4 and 8, so
  // 0x01010000 gives 9.
  return ((m >> 16) & 1 ? 1u : 0) | ((m >> 8) & 1 ? 2u : 0) | (m & 1 ? 4u : 0) | ((m >> 24) & 1 ? 8u : 0);
}

u32 d3d12_alpha_test_key(const rsx_state* s) {
  if (s == nullptr) return 0;
  // Function and reference stay in the key even with the test off. Enabled, function 0x204 and
  // reference 0x80 give 0x10480.
  return (s->alpha.enable != 0 ? 1u << 16 : 0) | (s->alpha.func & 0xFF) << 8 | (s->alpha.ref & 0xFF);
}

void d3d12_viewport_scissor(rsx_draw_record* r) {
  const rsx_state* s = kept_state();
  if (s == nullptr) {
    // A zero size makes pass 2 cover the whole bound target, and the large scissor below is then
    // clamped to it.
    for (u32 i = 0; i < 4; ++i) r->viewport[i] = 0;
    r->scissor[0] = r->scissor[1] = 0;
    r->scissor[2] = r->scissor[3] = 4096;
    for (u32 i = 0; i < 3; ++i) r->viewport_scale[i] = r->viewport_offset[i] = 0.0f;
    return;
  }
  r->viewport[0] = s->viewport.x;
  r->viewport[1] = s->viewport.y;
  r->viewport[2] = s->viewport.width;
  r->viewport[3] = s->viewport.height;
  r->scissor[0] = s->scissor.x;
  r->scissor[1] = s->scissor.y;
  r->scissor[2] = s->scissor.width;
  r->scissor[3] = s->scissor.height;
  for (u32 i = 0; i < 3; ++i) {
    r->viewport_scale[i] = s->viewport_scale[i];
    r->viewport_offset[i] = s->viewport_offset[i];
  }
}

// Reads surface_format and blend_enable from the record, so both must be filled in before this
// call.
void d3d12_depth_bias(rsx_draw_record* r) {
  const rsx_state* s = kept_state();
  r->depth_bias = 0;
  r->slope_scaled_depth_bias = 0.0f;
  if (s == nullptr) {
    for (f32& c : r->blend_colour) c = 1.0f;
    return;
  }
  if (d3d12_capture_switch_values().poly_offset && s->polygon_offset.fill_enable != 0) {
    const f32 bias = s->polygon_offset.bias;
    // NaN becomes 0 here because rounding it to an integer has no defined result. A bias of 2.0
    // gives 1 unit, or 256 with the format match below; the clamp also brings infinities into
    // integer range.
    double units = std::isnan(bias) ? 0.0 : static_cast<double>(bias) * 0.5;
    if ((s->surface.format & 0xE0) == 0x20) units *= 256.0;
    if (units < -1000000.0) units = -1000000.0;
    if (units > 1000000.0) units = 1000000.0;
    r->depth_bias = static_cast<i32>(std::lround(units));
    const f32 slope = s->polygon_offset.scale_factor;
    r->slope_scaled_depth_bias = (slope != 0.0f && !std::isnan(slope)) ? slope : 0.0f;
  }
  const u32 bc = s->blend.colour, bc2 = s->blend.colour2;
  // Here the four components are 16-bit halves spread over two words; otherwise they are bytes of
  // the first word, where 0x80FF0000 gives 1, 0, 0 and about 0.5.
  if ((r->surface_format & 0x1F) == 0xB) {
    r->blend_colour[0] = static_cast<f32>((bc & 0xFFFF) / 65535.0);
    r->blend_colour[1] = static_cast<f32>((bc >> 16) / 65535.0);
    r->blend_colour[2] = static_cast<f32>((bc2 & 0xFFFF) / 65535.0);
    r->blend_colour[3] = static_cast<f32>((bc2 >> 16) / 65535.0);
  } else {
    r->blend_colour[0] = static_cast<f32>(((bc >> 16) & 0xFF) / 255.0);
    r->blend_colour[1] = static_cast<f32>(((bc >> 8) & 0xFF) / 255.0);
    r->blend_colour[2] = static_cast<f32>((bc & 0xFF) / 255.0);
    r->blend_colour[3] = static_cast<f32>((bc >> 24) / 255.0);
  }
  if (r->blend_enable != 0) {
    const u32 sf = s->blend.sfactor & 0xFFFF, df = s->blend.dfactor & 0xFFFF;
    const bool colour_const = sf == 0x8001 || sf == 0x8002 || df == 0x8001 || df == 0x8002;
    const bool alpha_const = sf == 0x8003 || sf == 0x8004 || df == 0x8003 || df == 0x8004;
    // Direct3D takes a single four-component blend factor, so a colour factor that asks for
    // constant alpha gets it by copying alpha over the colour. If the other factor needs the
    // constant colour, the colour is kept.
    if (!colour_const && alpha_const) r->blend_colour[0] = r->blend_colour[1] = r->blend_colour[2] = r->blend_colour[3];
  }
}

void d3d12_keys_test_reset() { g_blend_seen = {}; }
