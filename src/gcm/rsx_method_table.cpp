// The NV4097 method table: rows of single methods and ranges, each naming its field (a
// byte offset in rsx_state), the dirty flag it sets or the handler of its family,
// expanded once into a table indexed by method >> 2. rsx_method is the entry:
//   1. RSX_TRACE prints the first N methods;
//   2. a pending draw is issued unless the method is SET_BEGIN_END, DRAW_ARRAYS or
//      DRAW_INDEX_ARRAY (which may continue it);
//   3. the method's entry runs: a field store (and its dirty flag) or the handler.
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "gcm/rsx_method_internal.h"

// Rows hold byte offsets instead of pointers, so one constant table serves any rsx_state. Each
// field named through it must be 32 bits wide, because rsx_apply_entry copies four bytes.
#define F(member) static_cast<u32>(offsetof(rsx_state, member))

// Indexed by rsx_dirty_id, so the order must follow that enum exactly; a misplaced line would make
// rows raise another group's flag. The last three flags sit inside their own groups, not in the
// shared dirty block.
const u32 k_rsx_dirty_offset[RSX_DIRTY_IDS] = {
    0,
    F(dirty.render_target),
    F(dirty.viewport),
    F(dirty.blend),
    F(dirty.depth),
    F(dirty.stencil),
    F(dirty.textures),
    F(dirty.vertex_arrays),
    F(colour_mask.dirty),
    F(alpha.dirty),
    F(shader.dirty),
};

namespace {

// A single-method row stores the data word unchanged. Its first and last are equal, so the step of
// 0 is never applied to a second method.
constexpr rsx_method_row field(u16 m, u32 f, rsx_dirty_id d, const char* name) {
  return {m, m, RSX_ROW_FIELD, d, 0, f, 0, nullptr, name};
}
// The stored value is normalised to 0 or 1, whatever nonzero word arrives.
constexpr rsx_method_row flag(u16 m, u32 f, rsx_dirty_id d, const char* name) {
  return {m, m, RSX_ROW_FLAG, d, 0, f, 0, nullptr, name};
}
// One word fills two fields, the low half going to lo and the high half to hi. For
// SET_SURFACE_CLIP_HORIZONTAL, 0x05000000 gives clip_x 0 and clip_width 1280.
constexpr rsx_method_row split(u16 m, u32 lo, u32 hi, rsx_dirty_id d, const char* name) {
  return {m, m, RSX_ROW_SPLIT, d, 0, lo, hi, nullptr, name};
}
// Takes no dirty flag: the float is stored for later readers and does not by itself cause a state
// push.
constexpr rsx_method_row f32_field(u16 m, u32 f, const char* name) {
  return {m, m, RSX_ROW_F32, RSX_DIRTY_NONE, 0, f, 0, nullptr, name};
}
// A run of consecutive words, such as a four-component vector. The step of 4 moves the field along
// with the method, so 0x0A28 in the row starting at 0x0A20 lands 8 bytes into viewport_offset.
constexpr rsx_method_row lanes(u16 first, u16 last, u32 f, const char* name) {
  return {first, last, RSX_ROW_FIELD, RSX_DIRTY_NONE, 4, f, 0, nullptr, name};
}
// Carries neither a field nor a dirty flag, because rsx_apply_entry does not run for these rows. A
// handler that changes pushed state has to raise the flag itself, as rsx_shader_program does.
constexpr rsx_method_row handler(u16 first, u16 last, rsx_method_fn h, const char* name) {
  return {first, last, RSX_ROW_HANDLER, RSX_DIRTY_NONE, 0, 0, 0, h, name};
}

}  // namespace

constexpr rsx_dirty_id RT = RSX_DIRTY_RENDER_TARGET;
constexpr rsx_dirty_id NONE = RSX_DIRTY_NONE;

// A method that no row covers stays unhandled and returns -1. If two rows covered the same method,
// the later one would win, since build_table overwrites entries in row order. A row marked NONE
// stores its value but does not prompt push_state to call the backend. Ranges are inclusive, so
// last is the address of the final word, not one past it.
const rsx_method_row k_rsx_method_rows[] = {
    handler(0x0050, 0x0050, rsx_shared_value, "SET_REFERENCE"),
    handler(0x0104, 0x0104, rsx_notify, "NOTIFY"),
    handler(0x0180, 0x0180, rsx_shared_value, "SET_CONTEXT_DMA_NOTIFIES"),
    field(0x018C, F(surface.colour_dma[1]), RT, "SET_CONTEXT_DMA_COLOR_B"),
    field(0x0194, F(surface.colour_dma[0]), RT, "SET_CONTEXT_DMA_COLOR_A"),
    field(0x0198, F(surface.zeta_dma), RT, "SET_CONTEXT_DMA_ZETA"),
    handler(0x01A4, 0x01A4, rsx_shared_value, "SET_CONTEXT_DMA_SEMAPHORE"),
    field(0x01B4, F(surface.colour_dma[2]), RT, "SET_CONTEXT_DMA_COLOR_C"),
    field(0x01B8, F(surface.colour_dma[3]), RT, "SET_CONTEXT_DMA_COLOR_D"),
    split(0x0200, F(surface.clip_x), F(surface.clip_width), RT, "SET_SURFACE_CLIP_HORIZONTAL"),
    split(0x0204, F(surface.clip_y), F(surface.clip_height), RT, "SET_SURFACE_CLIP_VERTICAL"),
    field(0x0208, F(surface.format), RT, "SET_SURFACE_FORMAT"),
    field(0x020C, F(surface.colour_pitch[0]), NONE, "SET_SURFACE_PITCH_A"),
    field(0x0210, F(surface.colour_offset[0]), RT, "SET_SURFACE_COLOR_AOFFSET"),
    field(0x0214, F(surface.zeta_offset), RT, "SET_SURFACE_ZETA_OFFSET"),
    field(0x0218, F(surface.colour_offset[1]), RT, "SET_SURFACE_COLOR_BOFFSET"),
    field(0x021C, F(surface.colour_pitch[1]), NONE, "SET_SURFACE_PITCH_B"),
    field(0x0220, F(surface.colour_target), RT, "SET_SURFACE_COLOR_TARGET"),
    field(0x022C, F(surface.zeta_pitch), NONE, "SET_SURFACE_PITCH_Z"),
    field(0x0280, F(surface.colour_pitch[2]), NONE, "SET_SURFACE_PITCH_C"),
    field(0x0284, F(surface.colour_pitch[3]), NONE, "SET_SURFACE_PITCH_D"),
    field(0x0288, F(surface.colour_offset[2]), RT, "SET_SURFACE_COLOR_COFFSET"),
    field(0x028C, F(surface.colour_offset[3]), RT, "SET_SURFACE_COLOR_DOFFSET"),
    flag(0x0304, F(alpha.enable), RSX_DIRTY_ALPHA, "SET_ALPHA_TEST_ENABLE"),
    field(0x0308, F(alpha.func), RSX_DIRTY_ALPHA, "SET_ALPHA_FUNC"),
    field(0x030C, F(alpha.ref), RSX_DIRTY_ALPHA, "SET_ALPHA_REF"),
    flag(0x0310, F(blend.enable), RSX_DIRTY_BLEND, "SET_BLEND_ENABLE"),
    field(0x0314, F(blend.sfactor), RSX_DIRTY_BLEND, "SET_BLEND_FUNC_SFACTOR"),
    field(0x0318, F(blend.dfactor), RSX_DIRTY_BLEND, "SET_BLEND_FUNC_DFACTOR"),
    field(0x031C, F(blend.colour), RSX_DIRTY_BLEND, "SET_BLEND_COLOR"),
    field(0x0320, F(blend.equation), RSX_DIRTY_BLEND, "SET_BLEND_EQUATION"),
    field(0x0324, F(colour_mask.mask), RSX_DIRTY_COLOUR_MASK, "SET_COLOR_MASK"),
    flag(0x0328, F(stencil.test_enable), RSX_DIRTY_STENCIL, "SET_STENCIL_TEST_ENABLE"),
    field(0x032C, F(stencil.write_mask), RSX_DIRTY_STENCIL, "SET_STENCIL_MASK"),
    field(0x0330, F(stencil.func), RSX_DIRTY_STENCIL, "SET_STENCIL_FUNC"),
    field(0x0334, F(stencil.ref), RSX_DIRTY_STENCIL, "SET_STENCIL_FUNC_REF"),
    field(0x0338, F(stencil.func_mask), RSX_DIRTY_STENCIL, "SET_STENCIL_FUNC_MASK"),
    field(0x033C, F(stencil.fail), RSX_DIRTY_STENCIL, "SET_STENCIL_OP_FAIL"),
    field(0x0340, F(stencil.zfail), RSX_DIRTY_STENCIL, "SET_STENCIL_OP_ZFAIL"),
    field(0x0344, F(stencil.zpass), RSX_DIRTY_STENCIL, "SET_STENCIL_OP_ZPASS"),
    flag(0x0348, F(stencil.two_sided), RSX_DIRTY_STENCIL, "SET_TWO_SIDED_STENCIL_TEST_ENABLE"),
    field(0x034C, F(stencil.back_write_mask), RSX_DIRTY_STENCIL, "SET_BACK_STENCIL_MASK"),
    field(0x0350, F(stencil.back_func), RSX_DIRTY_STENCIL, "SET_BACK_STENCIL_FUNC"),
    field(0x0354, F(stencil.back_ref), RSX_DIRTY_STENCIL, "SET_BACK_STENCIL_FUNC_REF"),
    field(0x0358, F(stencil.back_func_mask), RSX_DIRTY_STENCIL, "SET_BACK_STENCIL_FUNC_MASK"),
    field(0x035C, F(stencil.back_fail), RSX_DIRTY_STENCIL, "SET_BACK_STENCIL_OP_FAIL"),
    field(0x0360, F(stencil.back_zfail), RSX_DIRTY_STENCIL, "SET_BACK_STENCIL_OP_ZFAIL"),
    field(0x0364, F(stencil.back_zpass), RSX_DIRTY_STENCIL, "SET_BACK_STENCIL_OP_ZPASS"),
    field(0x037C, F(blend.colour2), RSX_DIRTY_BLEND, "SET_BLEND_COLOR2"),
    field(0x0394, F(viewport.clip_min), NONE, "SET_CLIP_MIN"),
    field(0x0398, F(viewport.clip_max), NONE, "SET_CLIP_MAX"),
    split(0x08C0, F(scissor.x), F(scissor.width), NONE, "SET_SCISSOR_HORIZONTAL"),
    split(0x08C4, F(scissor.y), F(scissor.height), NONE, "SET_SCISSOR_VERTICAL"),
    handler(0x08E4, 0x08E4, rsx_shader_program, "SET_SHADER_PROGRAM"),
    handler(0x0900, 0x097C, rsx_vertex_texture_method, "SET_VERTEX_TEXTURE_*"),
    split(0x0A00, F(viewport.x), F(viewport.width), RSX_DIRTY_VIEWPORT, "SET_VIEWPORT_HORIZONTAL"),
    split(0x0A04, F(viewport.y), F(viewport.height), RSX_DIRTY_VIEWPORT, "SET_VIEWPORT_VERTICAL"),
    lanes(0x0A20, 0x0A2C, F(viewport_offset), "SET_VIEWPORT_OFFSET"),
    lanes(0x0A30, 0x0A3C, F(viewport_scale), "SET_VIEWPORT_SCALE"),
    flag(0x0A60, F(polygon_offset.point_enable), NONE, "SET_POLY_OFFSET_POINT_ENABLE"),
    flag(0x0A64, F(polygon_offset.line_enable), NONE, "SET_POLY_OFFSET_LINE_ENABLE"),
    flag(0x0A68, F(polygon_offset.fill_enable), NONE, "SET_POLY_OFFSET_FILL_ENABLE"),
    field(0x0A6C, F(depth.func), RSX_DIRTY_DEPTH, "SET_DEPTH_FUNC"),
    flag(0x0A70, F(depth.write_mask), RSX_DIRTY_DEPTH, "SET_DEPTH_MASK"),
    flag(0x0A74, F(depth.test_enable), RSX_DIRTY_DEPTH, "SET_DEPTH_TEST_ENABLE"),
    f32_field(0x0A78, F(polygon_offset.scale_factor), "SET_POLYGON_OFFSET_SCALE_FACTOR"),
    f32_field(0x0A7C, F(polygon_offset.bias), "SET_POLYGON_OFFSET_BIAS"),
    handler(0x0A80, 0x0AFC, rsx_immediate_attribute, "SET_VERTEX_DATA_SCALED4S_M"),
    handler(0x0B80, 0x0BFC, rsx_program_word, "SET_TRANSFORM_PROGRAM"),
    handler(0x1500, 0x15FC, rsx_immediate_attribute, "SET_VERTEX_DATA3F_M"),
    handler(0x1680, 0x16BC, rsx_vertex_array_method, "SET_VERTEX_DATA_ARRAY_OFFSET"),
    field(0x1738, F(vertex_data.base_offset), RSX_DIRTY_VERTEX_ARRAYS, "SET_VERTEX_DATA_BASE_OFFSET"),
    field(0x173C, F(vertex_data.base_index), RSX_DIRTY_VERTEX_ARRAYS, "SET_VERTEX_DATA_BASE_INDEX"),
    handler(0x1740, 0x177C, rsx_vertex_array_method, "SET_VERTEX_DATA_ARRAY_FORMAT"),
    handler(0x1808, 0x1808, rsx_begin_end, "SET_BEGIN_END"),
    handler(0x1814, 0x1814, rsx_draw_arrays, "DRAW_ARRAYS"),
    field(0x181C, F(draw.index_address), NONE, "SET_INDEX_ARRAY_ADDRESS"),
    field(0x1820, F(draw.index_dma), NONE, "SET_INDEX_ARRAY_DMA"),
    handler(0x1824, 0x1824, rsx_draw_index_array, "DRAW_INDEX_ARRAY"),
    field(0x1830, F(cull.face), NONE, "SET_CULL_FACE"),
    field(0x1834, F(cull.front_face), NONE, "SET_FRONT_FACE"),
    flag(0x183C, F(cull.enable), NONE, "SET_CULL_FACE_ENABLE"),
    handler(0x1840, 0x187C, rsx_texture_method, "SET_TEXTURE_CONTROL3"),
    handler(0x1880, 0x18FC, rsx_immediate_attribute, "SET_VERTEX_DATA2F_M"),
    handler(0x1900, 0x193C, rsx_immediate_attribute, "SET_VERTEX_DATA2S_M"),
    handler(0x1940, 0x197C, rsx_immediate_attribute, "SET_VERTEX_DATA4UB_M"),
    handler(0x1980, 0x19FC, rsx_immediate_attribute, "SET_VERTEX_DATA4S_M"),
    handler(0x1A00, 0x1BFC, rsx_texture_method, "SET_TEXTURE_*"),
    handler(0x1C00, 0x1CFC, rsx_immediate_attribute, "SET_VERTEX_DATA4F_M"),
    field(0x1D60, F(shader.control), RSX_DIRTY_SHADER, "SET_SHADER_CONTROL"),
    handler(0x1D6C, 0x1D6C, rsx_shared_value, "SET_SEMAPHORE_OFFSET"),
    handler(0x1D70, 0x1D70, rsx_semaphore_release, "BACK_END_WRITE_SEMAPHORE_RELEASE"),
    handler(0x1D74, 0x1D74, rsx_semaphore_release, "TEXTURE_READ_SEMAPHORE_RELEASE"),
    field(0x1D78, F(depth.zmin_max_control), RSX_DIRTY_DEPTH, "SET_ZMIN_MAX_CONTROL"),
    field(0x1D88, F(shader.window), NONE, "SET_SHADER_WINDOW"),
    field(0x1D8C, F(clear.zstencil), NONE, "SET_ZSTENCIL_CLEAR_VALUE"),
    field(0x1D90, F(clear.colour), NONE, "SET_COLOR_CLEAR_VALUE"),
    handler(0x1D94, 0x1D94, rsx_clear_surface, "CLEAR_SURFACE"),
    flag(0x1DAC, F(vertex_data.restart_enable), NONE, "SET_RESTART_INDEX_ENABLE"),
    field(0x1DB0, F(vertex_data.restart_index), NONE, "SET_RESTART_INDEX"),
    handler(0x1E40, 0x1E7C, rsx_immediate_attribute, "SET_VERTEX_DATA1F_M"),
    handler(0x1E9C, 0x1E9C, rsx_program_load, "SET_TRANSFORM_PROGRAM_LOAD"),
    handler(0x1EA0, 0x1EA0, rsx_program_start, "SET_TRANSFORM_PROGRAM_START"),
    field(0x1EFC, F(shader.constant_load), NONE, "SET_TRANSFORM_CONSTANT_LOAD"),
    handler(0x1F00, 0x1F7C, rsx_constant_word, "SET_TRANSFORM_CONSTANT"),
    field(0x1FC0, F(vertex_data.frequency_divider), NONE, "SET_FREQUENCY_DIVIDER_OPERATION"),
    {0x1FD8, 0x1FD8, RSX_ROW_IGNORE, NONE, 0, 0, 0, nullptr, "(ignored)"},
    field(0x1FEC, F(shader.packer), RSX_DIRTY_SHADER, "SET_SHADER_PACKER"),
    field(0x1FF0, F(shader.input_mask), NONE, "SET_VERTEX_ATTRIB_INPUT_MASK"),
    field(0x1FF4, F(shader.output_mask), NONE, "SET_VERTEX_ATTRIB_OUTPUT_MASK"),
    field(0x1FF8, F(shader.branch_bits), NONE, "SET_TRANSFORM_BRANCH_BITS"),
};
const u32 k_rsx_method_row_count = sizeof(k_rsx_method_rows) / sizeof(k_rsx_method_rows[0]);

namespace {

// The entries start zeroed, and kind 0 is RSX_ROW_UNHANDLED, so gaps between the rows need no
// filling.
std::array<rsx_method_entry, RSX_METHODS> build_table() {
  std::array<rsx_method_entry, RSX_METHODS> t{};
  for (u32 r = 0; r < k_rsx_method_row_count; r++) {
    const rsx_method_row& row = k_rsx_method_rows[r];
    for (u32 m = row.first; m <= row.last; m += 4) {
      rsx_method_entry& e = t[m >> 2];
      e.kind = row.kind;
      e.dirty = row.dirty;
      // Only field advances along a range; field2 stays fixed, so a split row must cover a single
      // method. In the SET_VIEWPORT_SCALE row, method 0x0A3C gives (0x0A3C - 0x0A30) / 4 * 4, an
      // offset of 12 bytes.
      e.field = row.field + (m - row.first) / 4 * row.step;
      e.field2 = row.field2;
      e.handler = row.handler;
    }
  }
  return t;
}
// Built during static initialisation, after the rows defined above in the same file. A call to
// rsx_method from another file's static initialiser could still find it zeroed, with every method
// unhandled.
const std::array<rsx_method_entry, RSX_METHODS> k_table = build_table();

// RSX_TRACE and RSX_UNK_DBG budgets.
diag_budget g_trace_budget;
// Kept apart from the trace budget, so a long trace does not use up the semaphore context lines.
diag_budget g_semaphore_lines;
// Methods already reported under RSX_UNK_DBG; only entries below count are valid.
struct unknown_seen {
  u32 count;
  u16 methods[RSX_UNKNOWN_REPORTS];
} g_unknown;

// Prints a method that fits in 16 bits once, with the data of its first appearance. The linear
// search is short because the list is capped at RSX_UNKNOWN_REPORTS and the function runs only
// when the debug switch is set.
void report_unknown(u32 method, u32 data) {
  for (u32 i = 0; i < g_unknown.count; i++)
    if (g_unknown.methods[i] == method) return;
  // When the list is full, new methods go unreported; printing them without recording them would
  // repeat the line on every write.
  if (g_unknown.count >= RSX_UNKNOWN_REPORTS) return;
  g_unknown.methods[g_unknown.count++] = static_cast<u16>(method);
  std::printf("[RSX-UNK] method=0x%04X data=0x%08X\n", method, data);
}

}  // namespace

// The mask keeps the index inside the table for any input, which relies on RSX_METHODS being a
// power of two. A method beyond the table would alias another entry instead of failing, so callers
// must check the range themselves.
const rsx_method_entry& rsx_method_entry_of(u32 method) { return k_table[(method >> 2) & (RSX_METHODS - 1)]; }

// Fields are reached by byte offset, and memcpy writes them without reinterpreting the record's
// memory as another type.
void rsx_apply_entry(rsx_state* state, const rsx_method_entry& e, u32 data) {
  u8* base = reinterpret_cast<u8*>(state);
  switch (e.kind) {
    case RSX_ROW_FIELD:
      std::memcpy(base + e.field, &data, 4);
      break;
    case RSX_ROW_FLAG: {
      const u32 v = data != 0;
      std::memcpy(base + e.field, &v, 4);
      break;
    }
    case RSX_ROW_F32: {
      f32 f;
      std::memcpy(&f, &data, 4);
      // A NaN would spread through any arithmetic done with the value, so 0x7FC00000 is stored as
      // 0. Infinities pass unchanged.
      if (std::isnan(f)) f = 0.0f;
      std::memcpy(base + e.field, &f, 4);
      break;
    }
    // Both halves are widened to full words before the copy: 0x02D00010 stores 16 in field and 720
    // in field2.
    case RSX_ROW_SPLIT: {
      const u32 lo = data & 0xFFFF, hi = data >> 16;
      std::memcpy(base + e.field, &lo, 4);
      std::memcpy(base + e.field2, &hi, 4);
      break;
    }
    // Handler, ignored and unhandled entries leave here, before the dirty step, so they change
    // nothing.
    default:
      return;
  }
  // The flag is raised even when the new value equals the old one. It stays set until push_state
  // clears it at a SET_BEGIN_END that opens a primitive with a backend present.
  if (e.dirty != RSX_DIRTY_NONE) {
    const u32 one = 1;
    std::memcpy(base + k_rsx_dirty_offset[e.dirty], &one, 4);
  }
}

// Returns 0 when the method was accepted and -1 when it is unknown, misaligned, out of range or
// refused by its handler.
i32 rsx_method(rsx_state* state, u32 method, u32 data) {
  const rsx_switches& sw = rsx_sw();
  // The switch is tested first, so the budget is touched only while tracing is on.
  if (VM_UNLIKELY(sw.trace != 0) && g_trace_budget.take(sw.trace))
    std::printf("[rsxm] method=0x%04X data=0x%08X\n", method, data);
  // The flush precedes the entry so that a pending draw is issued before this method alters
  // anything it depends on, such as the index address. It also precedes the validity check, so
  // even a method that is then rejected ends the current run. The three exempt methods handle the
  // pending draw themselves.
  if (g_rsxm.pending.kind != RSX_DRAW_NONE && method != 0x1808 && method != 0x1814 && method != 0x1824)
    rsx_flush_pending_draw();
  // This check guards the direct table index below, which has no mask. A misaligned method would
  // otherwise be rounded down to its neighbour's entry.
  if (VM_UNLIKELY(method >= 0x2000 || (method & 3) != 0)) {
    if (sw.unknown_debug) report_unknown(method, data);
    return -1;
  }
  const rsx_method_entry& e = k_table[method >> 2];
  switch (e.kind) {
    case RSX_ROW_HANDLER:
      return e.handler(state, method, data);
    case RSX_ROW_IGNORE:
      return 0;
    case RSX_ROW_UNHANDLED:
      if (VM_UNLIKELY(sw.unknown_debug)) report_unknown(method, data);
      return -1;
    // The four storing kinds, field, flag, float and split, share this path and cannot fail.
    default:
      rsx_apply_entry(state, e, data);
      return 0;
  }
}

// Applies a method only if it stores into the surface group and returns -1 for everything else,
// leaving the state untouched. 0x0208 is taken, while 0x0304 is refused because its field lies in
// the alpha group. Unlike rsx_method it neither traces, reports unknown methods nor flushes the
// pending draw.
i32 rsx_surface_method(rsx_state* state, u32 method, u32 data) {
  if (method >= 0x2000 || (method & 3) != 0) return -1;
  const rsx_method_entry& e = k_table[method >> 2];
  // The group's byte range, with hi exclusive. Membership follows from where a field lies, so a
  // new surface row in the table is picked up without a change here.
  constexpr u32 lo = F(surface), hi = F(surface) + sizeof(rsx_state::surface);
  // These kinds are refused before the range test because their field is 0, which is a placeholder
  // and not a real offset.
  if (e.kind == RSX_ROW_HANDLER || e.kind == RSX_ROW_UNHANDLED || e.kind == RSX_ROW_IGNORE) return -1;
  if (e.field < lo || e.field >= hi) return -1;
  rsx_apply_entry(state, e, data);
  return 0;
}

// These values live in g_rsxm, outside the record, so the state argument goes unused and no dirty
// flag is raised.
i32 rsx_shared_value(rsx_state*, u32 method, u32 data) {
  switch (method) {
    case 0x0050: g_rsxm.reference = data; break;
    case 0x0180: g_rsxm.notify_handle = data; break;
    // Comparing before the store limits the line to real changes, and repeats of the same handle
    // do not spend the budget of 8. The store itself does not depend on the budget.
    case 0x01A4:
      if (data != g_rsxm.semaphore_context && g_semaphore_lines.take(8))
        std::printf("[RSX] semaphore context dma = 0x%08X\n", data);
      g_rsxm.semaphore_context = data;
      break;
    case 0x1D6C: g_rsxm.semaphore_offset = data; break;
    default: return -1;
  }
  return 0;
}

// Keeps the raw word in program and derives the offset by clearing its low two bits: 0x00012341
// gives fragment_offset 0x00012340. The dirty flag is set by hand because handler rows carry none.
i32 rsx_shader_program(rsx_state* state, u32, u32 data) {
  state->shader.program = data;
  state->shader.fragment_offset = data & ~3u;
  state->shader.dirty = 1;
  return 0;
}

// Restarts the reports only; the switches and the values in g_rsxm are left alone. Zeroing the
// count is enough to forget the reported methods, since entries at or above it are not read.
void rsx_table_test_reset() {
  g_trace_budget.seen.store(0);
  g_semaphore_lines.seen.store(0);
  g_unknown.count = 0;
}
