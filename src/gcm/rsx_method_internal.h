// What the method state's own files share: the switches, the module state outside the
// record (registered table, pending draw, immediate vertices, the shared values) and
// the method table's row form.
#pragma once
#include <cstddef>

#include "gcm/rsx_state.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_diag.h"

// The method state's switches, read once (tests re-read them through
// rsx_method_test_reset).
struct rsx_switches {
  u32 trace;            // RSX_TRACE: methods to print (atoi; below 2 means 250), 0 when unset
  bool trace_set;       // RSX_TRACE set (any value): the prefilter leaves every run to the caller
  bool unknown_debug;   // RSX_UNK_DBG set
  bool no_coalesce;     // RSX_NO_COALESCE set
  bool line_wake;       // HALYARD_RSX_RELEASE_LINE_WAKE exactly "1"
  bool live_draw;       // RSX_LIVE_DRAW set and not beginning with '0'
};
extern env_switch_table<rsx_switches> g_rsx_switches;
rsx_switches rsx_read_switches();
inline const rsx_switches& rsx_sw() { return g_rsx_switches.get(rsx_read_switches); }

inline constexpr u32 RSX_DRAW_NONE = 0;
inline constexpr u32 RSX_DRAW_ARRAYS = 1;
inline constexpr u32 RSX_DRAW_INDEXED = 2;

// Module state (render thread only).
struct rsx_module {
  const rsx_backend_ops* backend;
  struct {
    u32 kind;  // RSX_DRAW_*
    u32 primitive, first, count;
  } pending;
  u32 immediate_count;
  u32 reference;          // 0x0050
  u32 notify_handle;      // 0x0180
  u32 semaphore_context;  // 0x01A4
  u32 semaphore_offset;   // 0x1D6C
};
extern rsx_module g_rsxm;
// The immediate-vertex buffer: 1,024 vertices of the 16 current attribute values.
extern f32 g_rsx_immediate[RSX_IMMEDIATE_VERTICES][RSX_VERTEX_ATTRIBS][4];

// ---- Method table -------------------------------------------------------------------------
// One handler of a method that is more than a field store.
using rsx_method_fn = i32 (*)(rsx_state* state, u32 method, u32 data);

enum rsx_row_kind : u8 {
  RSX_ROW_UNHANDLED = 0,  // -1, nothing changes
  RSX_ROW_FIELD,          // field = data
  RSX_ROW_FLAG,           // field = data != 0
  RSX_ROW_F32,            // field = data as f32, a NaN stored as 0
  RSX_ROW_SPLIT,          // field = data & 0xFFFF, field2 = data >> 16
  RSX_ROW_IGNORE,         // accepted, nothing stored
  RSX_ROW_HANDLER,        // handler(state, method, data)
};

// The flag a row sets after its store (one of the record's dirty words).
enum rsx_dirty_id : u8 {
  RSX_DIRTY_NONE = 0,
  RSX_DIRTY_RENDER_TARGET,
  RSX_DIRTY_VIEWPORT,
  RSX_DIRTY_BLEND,
  RSX_DIRTY_DEPTH,
  RSX_DIRTY_STENCIL,
  RSX_DIRTY_TEXTURES,
  RSX_DIRTY_VERTEX_ARRAYS,
  RSX_DIRTY_COLOUR_MASK,
  RSX_DIRTY_ALPHA,
  RSX_DIRTY_SHADER,
  RSX_DIRTY_IDS
};
// Byte offset in rsx_state of each dirty word (index 0 unused).
extern const u32 k_rsx_dirty_offset[RSX_DIRTY_IDS];

// A row of the table as written: methods first..last (inclusive, step 4); a field row
// advances its field by `step` bytes per method.
struct rsx_method_row {
  u16 first, last;
  rsx_row_kind kind;
  rsx_dirty_id dirty;
  u16 step;
  u32 field, field2;
  rsx_method_fn handler;
  const char* name;
};
extern const rsx_method_row k_rsx_method_rows[];
extern const u32 k_rsx_method_row_count;

// A table entry: the row's action for one method.
struct rsx_method_entry {
  rsx_row_kind kind;
  rsx_dirty_id dirty;
  u32 field, field2;
  rsx_method_fn handler;
};
// The entry of method (< 0x2000, a multiple of 4).
const rsx_method_entry& rsx_method_entry_of(u32 method);
// Applies a field or flag entry (the kinds other than handler and unhandled).
void rsx_apply_entry(rsx_state* state, const rsx_method_entry& e, u32 data);

// ---- Handlers (rsx_draw.cpp, rsx_release.cpp, rsx_immediate.cpp, rsx_transform.cpp) -----
i32 rsx_begin_end(rsx_state* state, u32 method, u32 data);
i32 rsx_draw_arrays(rsx_state* state, u32 method, u32 data);
i32 rsx_draw_index_array(rsx_state* state, u32 method, u32 data);
i32 rsx_clear_surface(rsx_state* state, u32 method, u32 data);
i32 rsx_notify(rsx_state* state, u32 method, u32 data);
i32 rsx_semaphore_release(rsx_state* state, u32 method, u32 data);
i32 rsx_shared_value(rsx_state* state, u32 method, u32 data);
i32 rsx_immediate_attribute(rsx_state* state, u32 method, u32 data);
i32 rsx_program_word(rsx_state* state, u32 method, u32 data);
i32 rsx_program_load(rsx_state* state, u32 method, u32 data);
i32 rsx_program_start(rsx_state* state, u32 method, u32 data);
i32 rsx_constant_word(rsx_state* state, u32 method, u32 data);
i32 rsx_shader_program(rsx_state* state, u32 method, u32 data);

// Restarts the report budgets of each file (tests).
void rsx_draw_test_reset();
void rsx_release_test_reset();
void rsx_table_test_reset();
