// The boundary between the RSX method state and a renderer: one table of 20 slots that
// the renderer fills and registers once, on the render thread, before the walker's
// first drain. Every call passes slot 0 (the renderer's context) first; a null slot is
// skipped by every caller. The method state calls slots 6 to 18, the command-buffer
// walker slot 19; init, shutdown and flip are filled but never called here (presents
// go through the render loop).
#pragma once
#include "guest_types.h"

struct rsx_state;
struct rsx_texture_unit;

// ---- One function-pointer type per slot ------------------------------------------------
using rsx_backend_init_fn = i32 (*)(void* context, u32 width, u32 height);         // slot 1
using rsx_backend_shutdown_fn = void (*)(void* context);                           // slot 2
using rsx_backend_flip_fn = void (*)(void* context, u32 display_buffer_id);        // slot 5
// Slots 6-13: a push of one changed group of state at SET_BEGIN_END. The pointer is the
// method state's record; it stays valid for the process, so the renderer may keep it.
using rsx_backend_set_render_target_fn = void (*)(void* context, const rsx_state* state);  // slot 6
using rsx_backend_viewport_fn = void (*)(void* context, const rsx_state* state);           // slot 7
using rsx_backend_set_blend_fn = void (*)(void* context, const rsx_state* state);          // slot 8
using rsx_backend_set_depth_stencil_fn = void (*)(void* context, const rsx_state* state);  // slot 9
using rsx_backend_colour_mask_fn = void (*)(void* context, const rsx_state* state);        // slot 10
using rsx_backend_alpha_test_fn = void (*)(void* context, const rsx_state* state);         // slot 11
using rsx_backend_set_shader_fn = void (*)(void* context, const rsx_state* state);         // slot 12
using rsx_backend_set_vertex_attribs_fn = void (*)(void* context, const rsx_state* state); // slot 13
// Slot 14, CLEAR_SURFACE: mask as the method's data; colour ARGB8; depth in [0, 1];
// stencil is the low byte of the zstencil clear value (0..255).
using rsx_backend_clear_fn = void (*)(void* context, u32 mask, u32 colour, f32 depth, u32 stencil);
// Slots 15 and 16: count is 1 to 0x100000 (consecutive draws are merged up to that).
using rsx_backend_draw_arrays_fn = void (*)(void* context, u32 primitive, u32 first, u32 count);
using rsx_backend_draw_indexed_fn = void (*)(void* context, u32 primitive, u32 first, u32 count);
// Slot 17: count records of 16 attributes x 4 f32 (256 bytes each), 1 to 1,024.
using rsx_backend_draw_immediate_fn = void (*)(void* context, u32 primitive, const void* vertices, u32 count);
// Slot 18: unit 0-15; the renderer copies the unit's ten words.
using rsx_backend_bind_texture_fn = void (*)(void* context, u32 unit, const rsx_texture_unit* texture);
// Slot 19: render what the frame holds without presenting; called before reference
// values, semaphore releases and labels become visible to the game.
using rsx_backend_flush_fn = void (*)(void* context);

struct rsx_backend_ops {
  void* context;                                        // 0
  rsx_backend_init_fn init;                             // 1
  rsx_backend_shutdown_fn shutdown;                     // 2
  void* reserved3;                                      // 3
  void* reserved4;                                      // 4
  rsx_backend_flip_fn flip;                             // 5
  rsx_backend_set_render_target_fn set_render_target;   // 6: render target dirty
  rsx_backend_viewport_fn viewport;                     // 7: viewport dirty
  rsx_backend_set_blend_fn set_blend;                   // 8: blend dirty
  rsx_backend_set_depth_stencil_fn set_depth_stencil;   // 9: depth or stencil dirty
  rsx_backend_colour_mask_fn colour_mask;               // 10: colour mask dirty
  rsx_backend_alpha_test_fn alpha_test;                 // 11: alpha dirty
  rsx_backend_set_shader_fn set_shader;                 // 12: shader dirty
  rsx_backend_set_vertex_attribs_fn set_vertex_attribs; // 13: vertex arrays dirty
  rsx_backend_clear_fn clear;                           // 14
  rsx_backend_draw_arrays_fn draw_arrays;               // 15
  rsx_backend_draw_indexed_fn draw_indexed;             // 16
  rsx_backend_draw_immediate_fn draw_immediate;         // 17
  rsx_backend_bind_texture_fn bind_texture;             // 18
  rsx_backend_flush_fn flush;                           // 19
};
static_assert(sizeof(rsx_backend_ops) == 20 * sizeof(void*), "20 pointer-sized slots");

// The renderer's live-draw path: used only while rsx_live_draw_enabled(); each slot is
// null until the renderer fills it, and a null slot is skipped. Render thread.
struct rsx_live_hooks {
  // Every method the walker passes on (method | subchannel << 13, data): a trace of
  // vertex state only.
  void (*vertex_state)(u32 method_and_subchannel, u32 data);
  // An unscaled NV3089 blit, offered before the CPU copy (which runs regardless).
  void (*blit)(bool src_main, u32 src_offset, u32 src_pitch, bool dst_main, u32 dst_offset, u32 dst_pitch, u32 width,
               u32 height);
  // A scaled blit as a resolve: non-zero when the renderer took it.
  i32 (*resolve)(bool src_main, u32 src_offset, u32 src_pitch, u32 ds_dx, u32 dt_dy, bool dst_main, u32 dst_offset,
                 u32 dst_pitch, u32 x, u32 y, u32 width, u32 height);
  // A refused resolve from the image's origin: offered as a display-buffer resolve.
  void (*display_resolve)(bool src_main, u32 src_offset, bool dst_main, u32 dst_offset);
};
extern rsx_live_hooks g_rsx_live_hooks;

// Issues the pending draw through the table registered so far, forgets it, then
// registers ops (null: none). Render thread.
void rsx_set_backend(const rsx_backend_ops* ops);
// The registered table, or null.
const rsx_backend_ops* rsx_get_backend();
// RSX_LIVE_DRAW is set and does not begin with '0' (read once).
bool rsx_live_draw_enabled();
