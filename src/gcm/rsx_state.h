// The RSX 3D engine's method state (the NV4097 class on subchannel 0): the record the
// walker feeds one method and data word at a time, and the operations on it. The state
// never draws: it records, marks what changed, pushes changed groups to the renderer
// at SET_BEGIN_END, coalesces draws, collects immediate vertices and runs clears,
// notifies and semaphore releases. Everything here runs on the render thread, under
// the walker lock; the renderer reads the record through the pointer the pushes pass.
#pragma once
#include "gcm/gcm_limits.h"
#include "gcm/rsx_backend.h"

// One texture unit: ten words. Fragment units take their first eight words from
// 0x1A00 + 32 * unit + 4 * k and control3 from 0x1840 + 4 * unit; vertex units take
// offset, format, address, control0, filter, image rect and border colour from
// 0x0900 + 32 * unit + {0, 4, 8, 12, 20, 24, 28} and control3 from 0x0910 + 32 * unit.
struct rsx_texture_unit {
  u32 offset;         // bit 31 cleared on store
  u32 format;
  u32 address;        // wrap modes
  u32 control0;
  u32 control1;       // component remap (vertex units: stays 0)
  u32 filter;
  u32 image_rect;     // width << 16 | height
  u32 border_colour;
  u32 control3;       // pitch in bits 0-19
  u32 dirty;          // set by a store; cleared when the unit is bound
};
static_assert(sizeof(rsx_texture_unit) == 40, "ten words");

// One vertex array, decoded from SET_VERTEX_DATA_ARRAY_FORMAT (type bits 0-3, size
// bits 4-7, stride bits 8-15, frequency bits 16-31); offset from _ARRAY_OFFSET.
struct rsx_vertex_array {
  u32 format;
  u32 offset;
  u32 stride;
  u32 size;
  u32 type;
  u32 frequency;
  u32 enabled;  // size != 0
};

// The dirty range of the transform constants: the slots stored since the renderer last
// cleared it (valid = 0). The first store after a clear sets lowest = highest = slot.
struct rsx_constant_range {
  u32 lowest;
  u32 highest;
  u32 valid;
};

// The record. All words host-endian; "flag" means 0 or 1. Reset values in comments.
struct rsx_state {
  struct {
    u32 format;                // bits 5-7: depth format ((format & 0xE0) == 0x20: Z16)
    u32 colour_offset[4];      // A, B, C, D
    u32 colour_pitch[4];
    u32 colour_dma[4];         // (0xFEED0000)
    u32 zeta_offset;
    u32 zeta_pitch;
    u32 zeta_dma;              // (0xFEED0000)
    u32 clip_x, clip_y, clip_width, clip_height;
    u32 colour_target;         // (1)
  } surface;
  struct {
    u32 x, y;
    u32 width;                 // (1280)
    u32 height;                // (720)
    f32 clip_min;
    f32 clip_max;              // (1.0)
  } viewport;
  struct {
    u32 x, y;
    u32 width, height;         // (4096, 4096)
  } scissor;
  struct {
    u32 colour;                // ARGB8
    u32 zstencil;
  } clear;
  struct {
    u32 enable, sfactor, dfactor, equation, colour, colour2;
  } blend;
  struct {
    u32 test_enable;
    u32 func;                  // (1)
    u32 write_mask;            // (1)
    u32 zmin_max_control;      // (1)
  } depth;
  struct {
    u32 point_enable, line_enable, fill_enable;
    f32 scale_factor, bias;
  } polygon_offset;
  struct {
    u32 test_enable;
    u32 func;                  // (0x207)
    u32 ref;
    u32 func_mask;             // (0xFF)
    u32 fail, zfail, zpass;    // (0x1E00 each)
    u32 write_mask;            // (0xFF)
    u32 two_sided;
    u32 back_func;             // (0x207)
    u32 back_ref;
    u32 back_func_mask;        // (0xFF)
    u32 back_write_mask;       // (0xFF)
    u32 back_fail, back_zfail, back_zpass;  // (0x1E00 each)
  } stencil;
  struct {
    u32 enable;
    u32 face;                  // (1)
    u32 front_face;
  } cull;
  struct {
    u32 mask;                  // (0x01010101)
    u32 dirty;                 // (1)
  } colour_mask;
  struct {
    u32 enable;
    u32 func;                  // (0x207)
    u32 ref;
    u32 dirty;                 // (1)
  } alpha;
  rsx_texture_unit textures[RSX_TEXTURE_UNITS];
  rsx_texture_unit vertex_textures[RSX_VERTEX_TEXTURE_UNITS];
  rsx_vertex_array arrays[RSX_VERTEX_ATTRIBS];
  f32 attrib[RSX_VERTEX_ATTRIBS][4];  // current values x, y, z, w (w = 1.0)
  struct {
    u32 frequency_divider;
    u32 base_offset;
    u32 base_index;
    u32 restart_enable;
    u32 restart_index;
  } vertex_data;
  struct {
    u32 primitive;             // of the current SET_BEGIN_END
    u32 inside;                // inside-begin-end flag
    u32 serial;                // SET_BEGIN_END with a non-zero primitive
    u32 index_address;
    u32 index_dma;             // index array DMA and format word
  } draw;
  f32 viewport_offset[4];
  f32 viewport_scale[4];
  struct {
    u32 program;               // SET_SHADER_PROGRAM as written
    u32 control;               // (0x40)
    u32 window;
    u32 packer;
    u32 fragment_offset;       // program & ~3
    u32 output_mask;
    u32 input_mask;
    u32 branch_bits;
    u32 program_load;          // transform program load slot
    u32 program_start;
    u32 constant_load;
    u32 dirty;                 // (1)
  } shader;
  struct {
    u32 values[RSX_TRANSFORM_CONSTANTS][4];  // bit patterns of f32
    rsx_constant_range dirty;                // cleared by the renderer
  } constants;
  struct {
    u32 words[RSX_PROGRAM_BYTES / 4];        // host order
    u32 position;              // load position in bytes
    u32 length;                // the highest position written, in bytes
    u32 changed;               // a stored word differed, or the length grew
  } program;
  struct {                     // (1 each)
    u32 render_target, viewport, blend, depth, stencil, textures, vertex_arrays;
  } dirty;
};

// The record the walker feeds, and the scratch record of the resync rescue (its label
// writes happen there while the real state stays untouched).
extern rsx_state g_rsx_state;
extern rsx_state g_rsx_scratch_state;

// Services of other subsystems; null until their owner installs them.
struct rsx_hooks {
  // Release line wake: called on the render thread after a back-end semaphore release
  // into main memory, with the 128-byte line of the stored word, when
  // HALYARD_RSX_RELEASE_LINE_WAKE is exactly "1". Installed by the SPURS layer.
  void (*release_line_wake)(u32 line_ea);
};
extern rsx_hooks g_rsx_hooks;

// Clears the pending draw and resets the record: every group to its reset value,
// every dirty flag set.
void rsx_state_reset(rsx_state* state);
// One method (NV4097 method offset, data word): 0 when handled, -1 when not (nothing
// changes then).
i32 rsx_method(rsx_state* state, u32 method, u32 data);
// Offers an incrementing run of data words (guest byte order) starting at method: the
// transform program and constants are taken whole (1), anything else is left to the
// caller word by word (0). Issues the pending draw first.
i32 rsx_method_prefilter(rsx_state* state, u32 method, const u32* words_be, u32 count);
// Issues the pending draw, if any (slot 15 or 16); the pending kind is cleared first.
void rsx_flush_pending_draw();

// The method families (each 0 when handled, -1 for a method outside the family).
i32 rsx_surface_method(rsx_state* state, u32 method, u32 data);
i32 rsx_texture_method(rsx_state* state, u32 method, u32 data);
i32 rsx_vertex_texture_method(rsx_state* state, u32 method, u32 data);
i32 rsx_vertex_array_method(rsx_state* state, u32 method, u32 data);
// Constant word word_index (0..31) of SET_TRANSFORM_CONSTANT: slot = constant load +
// word_index / 4, component word_index & 3; slots above 511 are dropped.
void rsx_transform_constant_store(rsx_state* state, u32 word_index, u32 data);

// The values the method state keeps outside the record, shared by both records.
u32 rsx_reference_value();      // SET_REFERENCE's last data word
u32 rsx_semaphore_offset();     // SET_SEMAPHORE_OFFSET
u32 rsx_semaphore_context();    // SET_CONTEXT_DMA_SEMAPHORE
u32 rsx_notify_handle();        // SET_CONTEXT_DMA_NOTIFIES

// For tests: forgets the module state (pending draw, immediate vertices, the shared
// values above, the registered table) and re-reads the switches.
void rsx_method_test_reset();
