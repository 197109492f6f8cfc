// Primitives, draws and clears: SET_BEGIN_END with its state pushes and the immediate
// vertices' hand-over, the coalescing of DRAW_ARRAYS and DRAW_INDEX_ARRAY into one
// pending draw, and CLEAR_SURFACE.
#include <cstdio>

#include "gcm/rsx_method_internal.h"
#include "ppu/milestone.h"

namespace {

// These budgets count lines for the whole process, not per frame, so the draw and clear reports
// stop after their quota until rsx_draw_test_reset restarts them.
diag_budget g_draw_arrays_lines;
diag_budget g_draw_indexed_lines;
diag_budget g_clear_lines;
// Entries below count are valid. Once all 16 are filled, further new masks are no longer reported,
// though their clears still go to the backend.
struct clear_masks {
  u32 count;
  u32 masks[16];  // distinct masks seen (the "new mask" lines)
} g_clear_masks;

// Pushes the changed groups in slot order, then the dirty fragment texture units.
void push_state(rsx_state* s, const rsx_backend_ops* b) {
  // The flags are cleared below even for a group whose callback is null, so that change is not
  // offered again until the group is next written.
  void* c = b->context;
  if (s->dirty.render_target && b->set_render_target) b->set_render_target(c, s);
  if (s->dirty.viewport && b->viewport) b->viewport(c, s);
  if (s->dirty.blend && b->set_blend) b->set_blend(c, s);
  // Depth and stencil share one backend call, so either flag sends both groups.
  if ((s->dirty.depth || s->dirty.stencil) && b->set_depth_stencil) b->set_depth_stencil(c, s);
  if (s->colour_mask.dirty && b->colour_mask) b->colour_mask(c, s);
  if (s->alpha.dirty && b->alpha_test) b->alpha_test(c, s);
  if (s->shader.dirty && b->set_shader) b->set_shader(c, s);
  if (s->dirty.vertex_arrays && b->set_vertex_attribs) b->set_vertex_attribs(c, s);
  if (s->dirty.textures && b->bind_texture) {
    for (u32 unit = 0; unit < RSX_TEXTURE_UNITS; unit++) {
      if (s->textures[unit].dirty == 0) continue;
      b->bind_texture(c, unit, &s->textures[unit]);
      s->textures[unit].dirty = 0;
    }
  }
  // These three flags live in their own groups, where the reset of s->dirty does not reach them.
  s->colour_mask.dirty = 0;
  s->alpha.dirty = 0;
  s->shader.dirty = 0;
  s->dirty = {};
}

// One draw of `kind`: merged into the pending draw when it continues it inside the
// primitive, else issued (coalescing on: made pending).
void draw(rsx_state* s, u32 kind, u32 first, u32 count) {
  // With coalescing, first 0 count 256 followed by first 256 count 256 becomes one pending draw of
  // first 0 count 512. An index gap, another kind or primitive, or a total above RSX_COALESCE_MAX
  // starts a new one.
  auto& p = g_rsxm.pending;
  if (!rsx_sw().no_coalesce && s->draw.inside) {
    if (p.kind == kind && p.primitive == s->draw.primitive && p.first + p.count == first &&
        p.count + count <= RSX_COALESCE_MAX) {
      p.count += count;
      return;
    }
    // The flush must come before p is overwritten, or the older run would be lost.
    rsx_flush_pending_draw();
    p = {kind, s->draw.primitive, first, count};
    return;
  }
  // The direct path flushes too, so an earlier pending draw reaches the backend before this one.
  rsx_flush_pending_draw();
  const rsx_backend_ops* b = g_rsxm.backend;
  if (b == nullptr) return;
  if (kind == RSX_DRAW_ARRAYS) {
    if (b->draw_arrays) b->draw_arrays(b->context, s->draw.primitive, first, count);
  } else if (b->draw_indexed) {
    b->draw_indexed(b->context, s->draw.primitive, first, count);
  }
}

}  // namespace

// Nonzero data opens a primitive of that type and zero closes it. rsx_method leaves the pending
// draw alone for this method, so the flush happens here, before push_state can change the
// backend's state under it.
i32 rsx_begin_end(rsx_state* s, u32, u32 data) {
  rsx_flush_pending_draw();
  const rsx_backend_ops* b = g_rsxm.backend;
  if (data != 0) {
    s->draw.primitive = data;
    s->draw.inside = 1;
    s->draw.serial += 1;
    g_rsxm.immediate_count = 0;
    // State goes out only at this point; a group written inside the primitive stays flagged until
    // the next opening.
    if (b != nullptr) push_state(s, b);
    return 0;
  }
  if (g_rsxm.immediate_count != 0 && b != nullptr && b->draw_immediate)
    b->draw_immediate(b->context, s->draw.primitive, g_rsx_immediate, g_rsxm.immediate_count);
  // The count is dropped even when no backend took the vertices, so they cannot leak into a later
  // primitive.
  g_rsxm.immediate_count = 0;
  s->draw.inside = 0;
  return 0;
}

// The top byte holds the count minus one: 0xFF000100 gives first 256 and count 256, so a count of
// zero cannot be expressed.
i32 rsx_draw_arrays(rsx_state* s, u32, u32 data) {
  const u32 first = data & 0xFFFFFF, count = (data >> 24) + 1;
  if (g_draw_arrays_lines.take(32))
    std::printf("[RSX] DRAW_ARRAYS prim=%u first=%u count=%u\n", s->draw.primitive, first, count);
  if (VM_UNLIKELY(milestone_on())) milestone_hit("rsx:draw_arrays");
  draw(s, RSX_DRAW_ARRAYS, first, count);
  return 0;
}

// Packed like DRAW_ARRAYS. Merged runs share one index address, because a write to that address is
// another method and makes rsx_method flush first.
i32 rsx_draw_index_array(rsx_state* s, u32, u32 data) {
  const u32 first = data & 0xFFFFFF, count = (data >> 24) + 1;
  if (g_draw_indexed_lines.take(8))
    std::printf("[RSX] DRAW_INDEX_ARRAY prim=%u first=%u count=%u idxoff=0x%X dma=0x%X\n", s->draw.primitive, first,
                count, s->draw.index_address, s->draw.index_dma);
  if (VM_UNLIKELY(milestone_on())) milestone_hit("rsx:draw_indexed");
  draw(s, RSX_DRAW_INDEXED, first, count);
  return 0;
}

i32 rsx_clear_surface(rsx_state* s, u32, u32 data) {
  const u32 colour = s->clear.colour, zs = s->clear.zstencil;
  bool printed = false;
  if (g_clear_lines.take(12)) {
    std::printf("[RSX] CLEAR_SURFACE mask=0x%X color=0x%08X\n", data, colour);
    printed = true;
  }
  bool known = false;
  // The mask is recorded even if the budgeted line above already showed it; printed only prevents
  // a second line for the same clear.
  for (u32 i = 0; i < g_clear_masks.count; i++) known = known || g_clear_masks.masks[i] == data;
  if (!known && g_clear_masks.count < 16) {
    g_clear_masks.masks[g_clear_masks.count++] = data;
    if (!printed) std::printf("[RSX] CLEAR_SURFACE new mask=0x%X color=0x%08X\n", data, colour);
  }
  // The surface format decides how the clear word is split. With z16, 0xFFFF in the low half gives
  // depth 1.0; otherwise the upper 24 bits are depth, so 0xFFFFFF00 gives depth 1.0 and stencil 0.
  // The low byte is passed as stencil in both cases.
  const bool z16 = (s->surface.format & 0xE0) == 0x20;
  const f32 depth = z16 ? static_cast<f32>((zs & 0xFFFF) / 65535.0) : static_cast<f32>((zs >> 8) / 16777215.0);
  const rsx_backend_ops* b = g_rsxm.backend;
  if (b != nullptr && b->clear) b->clear(b->context, data, colour, depth, zs & 0xFF);
  return 0;
}

void rsx_draw_test_reset() {
  g_draw_arrays_lines.seen.store(0);
  g_draw_indexed_lines.seen.store(0);
  g_clear_lines.seen.store(0);
  g_clear_masks.count = 0;
}
