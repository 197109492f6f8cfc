// The capture side of the renderer: every draw and clear the RSX method state hands over
// becomes one draw record (a snapshot of the state the replay needs), and texture binds
// update the bound-texture table that each record copies. Render thread only.
#pragma once
#include "guest_types.h"

struct rsx_state;
struct rsx_texture_unit;

inline constexpr u32 D3D12_TEXTURE_UNITS = 16;

// One texture unit as last bound.
struct bound_texture_unit {
  u32 address;   // guest effective address of the texture data
  u32 offset;    // the RSX texture offset
  u32 width, height;
  u32 format;    // format byte (bits 8-15 of the format word)
  u32 remap;
  u32 mip_count;
  u32 pitch;     // low 20 bits of control3
  u32 cube;
  u32 valid;     // 1 once the unit was bound
  u32 address_mode, filter, control0, border_colour;
  u8 location;   // 1 local, 2 main memory
};

// One captured draw or clear, fields in the replay's order.
struct rsx_draw_record {
  u32 vertex_offset;
  u32 vertex_count;
  u32 topology;       // 1 point list, 2 line list, 3 line strip, 4 triangle list, 5 triangle strip
  u32 atlas_textured;
  u32 guest_shaders;  // 1: the game's own shaders (clears carry 1)
  u32 fp_program;
  u32 shader_control;
  u32 shader_packer;
  u32 alpha_test_key;
  u32 begin_end_serial;
  u32 cull_key;
  u64 depth_stencil_key;
  u32 stencil_ref;
  i32 depth_bias;
  f32 slope_scaled_depth_bias;
  u32 colour_write_mask;
  bound_texture_unit textures[D3D12_TEXTURE_UNITS];
  i32 unit_colour_target[D3D12_TEXTURE_UNITS];
  i32 unit_depth_target[D3D12_TEXTURE_UNITS];
  i32 unit_cube_target[D3D12_TEXTURE_UNITS];
  u32 unit_cube_face_stride[D3D12_TEXTURE_UNITS];
  i32 unit_mip_chain[D3D12_TEXTURE_UNITS];
  i32 reserved_index;
  i32 vs_slot;
  u32 blend_enable;
  u32 blend_key;
  f32 blend_colour[4];
  u32 colour_target_offset;  // 0: the on-screen display buffer or no colour target
  u32 constant_slot;
  u32 fp_constant_slot;
  u64 pso;
  i16 fp_texture_mask;
  u32 texture_source_record;
  u32 mrt_offsets[3];
  u32 clip_width, clip_height;
  u32 surface_format;
  u32 zeta_offset;
  u8 colour_location, colour_b_location, colour_c_location, colour_d_location;
  u32 colour_pitch, colour_b_pitch, colour_c_pitch, colour_d_pitch;
  u8 zeta_location;
  u32 depth_only;
  u32 viewport[4];
  u32 scissor[4];
  f32 viewport_scale[3];
  f32 viewport_offset[3];
  u32 is_clear;
  f32 clear_colour[4];
  u32 clear_mask;  // bit 0 depth, bit 1 stencil, bits 4-7 red, green, blue, alpha
  f32 clear_depth;
  u8 clear_stencil;
  u32 indexed;
  u8 static_cached;
  u8 gpu_fetch;
  u32 index_offset;
  u32 index_count;
  u32 fetch_descriptor;
  u32 fetch_first_vertex;
};

// The last B8 texture bound: the atlas the basic path's textured pipeline samples.
struct d3d12_atlas_texture {
  u32 address, width, height;
  bool uploaded, bound, dirty;
};

// Capture state beyond the record array (part of d3d12_backend_state).
struct d3d12_capture_state {
  const rsx_state* rsx_state_ptr;  // the state of the last state push; null before the first
  bound_texture_unit bound_texture_table[D3D12_TEXTURE_UNITS];
  u32 merge_open, merge_next_first, merge_first, indexed_record_open;
  bool vertex_batch_open;
  bool frame_writes_guest_target;
  bool screen_cleared;  // a screen colour clear since the last present
  d3d12_atlas_texture atlas;
  // Ring write positions of the current parity half.
  u32 vp_position;          // bytes into the VP vertex ring's half
  u32 index_position;       // indices into the index ring's half
  u32 raw_position;         // bytes of GPU-fetch raw vertex data
  u32 descriptor_count;     // GPU-fetch descriptors
  // Clear-present bookkeeping.
  u32 largest_count;
  u32 decision_flip_count;
  u32 display_buffer_id;    // of the last flip slot call
  u64 gpu_fetch_failures;
  // Capture numbers.
  u32 cap_next, trig_next;
};

// Switches of the capture, read once (reset by tests).
struct d3d12_capture_switches {
  u32 vtxdbg;               // RSX_VTXDBG (5)
  bool rt_seqdbg, rt_offdbg, rt_display_by_size;
  bool blenddbg;            // BLENDDBG
  bool poly_offset;         // HALYARD_POLY_OFFSET: unset or empty on, else its integer
  bool clear_rgb_set;       // CLEAR_RGB read as "%f,%f,%f"
  f32 clear_rgb[3];
  u32 accum_frame;          // RSX_ACCUM_FRAME
  bool tex_resolve_auto, tex_probe;
  bool texfmt_all, texfmtdbg, cubedbg, movie_bind;
  bool cap_set;             // RSX_CAP
  u32 cap_start, cap_count, cap_interval;
  char cap_trig[260];       // RSX_CAP_TRIG (empty: none)
};
const d3d12_capture_switches& d3d12_capture_switch_values();
void d3d12_capture_switches_test_reset();

// The GCM services the capture asks (GCM's, or a test's).
struct d3d12_capture_gcm {
  u32 (*offset_is_display)(u32 offset);  // 1 when a display buffer starts at the local offset
};
extern d3d12_capture_gcm g_d3d12_capture_gcm;

// ---- Render-state keys (d3d12_keys.cpp); each tolerates a null state ---------------------
u32 d3d12_cull_key(const rsx_state* state);
u64 d3d12_depth_stencil_key(const rsx_state* state);
u32 d3d12_blend_key(const rsx_state* state, u32 blend_enable);
u32 d3d12_colour_write_mask(const rsx_state* state);
u32 d3d12_alpha_test_key(const rsx_state* state);
// The record's viewport, scissor, scale and offset from the kept state.
void d3d12_viewport_scissor(rsx_draw_record* record);
// The record's depth_bias, slope_scaled_depth_bias and blend_colour (reads its
// surface_format and blend_enable, which the capture fills first).
void d3d12_depth_bias(rsx_draw_record* record);
// The key tables' codes: a comparison value's 3-bit code, a stencil operation's code,
// a blend factor and a blend operation as Direct3D 12 values.
u32 d3d12_compare_code(u32 rsx_func);
u32 d3d12_stencil_op_code(u32 rsx_op);
u32 d3d12_blend_factor(u32 rsx_factor, bool alpha);
u32 d3d12_blend_op(u32 rsx_equation);
void d3d12_keys_test_reset();

// ---- Record services (d3d12_record.cpp) --------------------------------------------------
// The ring pressure test: replays the records so far without presenting when one ring or
// the record array is nearly full. Only with backend_ready and records.
void d3d12_ring_pressure_test();
// Replays without presenting (merges closed first): the pressure test's and flush's sequence.
void d3d12_flush_sequence();
// The resolved colour target (0: on-screen or none) with the clip size and MRT offsets.
u32 d3d12_resolve_target(u32* width, u32* height, u32 mrt[3]);
// Locations, pitches, the depth-only rule and frame_writes_guest_target for the record.
void d3d12_display_fields(rsx_draw_record* record);
// The 11-step state snapshot of a guest-shader draw record (vertex fields, vs_slot and
// the draw-rule fields already set by the caller); appends it (record_count += 1).
// immediate: draw_immediate's blend-enable default without a state.
void d3d12_state_snapshot(rsx_draw_record* record, bool immediate);
// Per-draw vertex shader of the current vertex program (negative: none) and its fetch mask.
extern i32 (*g_d3d12_vp_shader_for_draw)(const rsx_state* state, u32* fetch_mask);
// Writes the record's per-draw constants; may point its slots at an earlier record's.
extern void (*g_d3d12_write_draw_constants)(u32 slot, i32 vs_slot, rsx_draw_record* record);
// Clears what the replay consumed: frame_writes_guest_target and every ring position.
void d3d12_capture_frame_reset();
void d3d12_capture_test_reset();

// ---- Operations table slots (d3d12_record.cpp, d3d12_clear.cpp, d3d12_texture_bind.cpp) ----
void d3d12_backend_flip(void* context, u32 display_buffer_id);
void d3d12_set_render_target(void* context, const rsx_state* state);
void d3d12_set_blend(void* context, const rsx_state* state);
void d3d12_set_depth_stencil(void* context, const rsx_state* state);
void d3d12_set_shader(void* context, const rsx_state* state);
void d3d12_set_vertex_attribs(void* context, const rsx_state* state);
void backend_clear(void* context, u32 mask, u32 colour, f32 depth, u32 depth_stencil);
void bind_texture(void* context, u32 unit, const rsx_texture_unit* texture);
void draw_arrays(void* context, u32 primitive, u32 first, u32 count);
void draw_immediate(void* context, u32 primitive, const void* vertices, u32 count);
void d3d12_draw_test_reset();
void d3d12_texture_bind_test_reset();
void backend_flush(void* context);
// The operations table the renderer registers.
extern const struct rsx_backend_ops k_d3d12_backend_ops;

// ---- RSX captures (d3d12_capture.cpp) -----------------------------------------------------
// The frame end's capture triggers (after Execute): RSX_CAP and RSX_CAP_TRIG.
void d3d12_capture_triggers(u32 back_buffer, u32 records);
// Writes one capture folder for the frame just executed.
void d3d12_rsx_capture(u32 back_buffer, u32 records, u32 number);
// Reads a texture back and writes it as a 24-bit BMP; nothing without a size or resource.
void d3d12_texture_dump_bmp(u64 resource, u32 width, u32 height, u32 format, u32 state, u32 back_buffer,
                            const char* path);
