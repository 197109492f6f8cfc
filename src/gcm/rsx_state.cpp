// The method state's records, their reset, the registered back-end table and the
// switches.
#include <cstdio>
#include <cstring>

#include "gcm/rsx_method_internal.h"

// Storage the method handlers share, with its reset, switches and back-end registration. A draw is
// not issued at once: it waits in g_rsxm until rsx_flush_pending_draw hands it to the registered
// table, or a reset discards it.
rsx_state g_rsx_state;
rsx_state g_rsx_scratch_state;
rsx_hooks g_rsx_hooks;
rsx_live_hooks g_rsx_live_hooks;
rsx_module g_rsxm;
f32 g_rsx_immediate[RSX_IMMEDIATE_VERTICES][RSX_VERTEX_ATTRIBS][4];
env_switch_table<rsx_switches> g_rsx_switches;

rsx_switches rsx_read_switches() {
  rsx_switches s{};
  if (const char* t = env_text("RSX_TRACE")) {
    s.trace_set = true;
    const u32 n = static_cast<u32>(env_parse_u64(t, 10, nullptr));
    // Values below 2 select the default: RSX_TRACE=1 gives RSX_TRACE_DEFAULT, 500 gives 500. Even
    // 0 sets trace_set, which makes rsx_method_prefilter decline whole runs.
    s.trace = n < 2 ? RSX_TRACE_DEFAULT : n;
  }
  s.unknown_debug = env_present("RSX_UNK_DBG");
  s.no_coalesce = env_present("RSX_NO_COALESCE");
  s.line_wake = env_equals("HALYARD_RSX_RELEASE_LINE_WAKE", "1");
  s.live_draw = env_flag("RSX_LIVE_DRAW", false);
  return s;
}

void rsx_state_reset(rsx_state* state) {
  // The pending draw lives in g_rsxm, not in the record, so resetting either record discards it
  // unissued.
  g_rsxm.pending.kind = RSX_DRAW_NONE;
  std::memset(state, 0, sizeof(*state));
  rsx_state& s = *state;
  for (u32 i = 0; i < 4; i++) s.surface.colour_dma[i] = RSX_DMA_LOCAL;
  s.surface.zeta_dma = RSX_DMA_LOCAL;
  s.surface.colour_target = 1;
  s.viewport.width = 1280;
  s.viewport.height = 720;
  s.viewport.clip_max = 1.0f;
  s.scissor.width = 4096;
  s.scissor.height = 4096;
  s.depth.func = 1;
  s.depth.write_mask = 1;
  s.depth.zmin_max_control = 1;
  s.stencil.func = s.stencil.back_func = 0x207;
  s.stencil.func_mask = s.stencil.back_func_mask = 0xFF;
  s.stencil.write_mask = s.stencil.back_write_mask = 0xFF;
  s.stencil.fail = s.stencil.zfail = s.stencil.zpass = 0x1E00;
  s.stencil.back_fail = s.stencil.back_zfail = s.stencil.back_zpass = 0x1E00;
  s.cull.face = 1;
  s.colour_mask.mask = 0x01010101;
  s.colour_mask.dirty = 1;
  s.alpha.func = 0x207;
  s.alpha.dirty = 1;
  for (auto& a : s.attrib) a[3] = 1.0f;
  s.shader.control = 0x40;
  s.shader.dirty = 1;
  // Positional, one 1 per group: a group added without its own 1 would start unmarked.
  s.dirty = {1, 1, 1, 1, 1, 1, 1};
}

void rsx_flush_pending_draw() {
  const u32 kind = g_rsxm.pending.kind;
  if (kind == RSX_DRAW_NONE) return;
  // Cleared before the callback, so a flush reached from inside the back end cannot issue the draw
  // twice. Without a table or matching callback the draw is dropped.
  g_rsxm.pending.kind = RSX_DRAW_NONE;
  const rsx_backend_ops* b = g_rsxm.backend;
  if (b == nullptr) return;
  const auto& p = g_rsxm.pending;
  if (kind == RSX_DRAW_ARRAYS) {
    if (b->draw_arrays) b->draw_arrays(b->context, p.primitive, p.first, p.count);
  } else if (b->draw_indexed) {
    b->draw_indexed(b->context, p.primitive, p.first, p.count);
  }
}

void rsx_set_backend(const rsx_backend_ops* ops) {
  // A draw recorded under the old table goes to that table. The pointer is kept, not copied, so
  // ops must outlive its registration.
  rsx_flush_pending_draw();
  g_rsxm.pending.kind = RSX_DRAW_NONE;
  g_rsxm.backend = ops;
}
const rsx_backend_ops* rsx_get_backend() { return g_rsxm.backend; }
bool rsx_live_draw_enabled() { return rsx_sw().live_draw; }

u32 rsx_reference_value() { return g_rsxm.reference; }
u32 rsx_semaphore_offset() { return g_rsxm.semaphore_offset; }
u32 rsx_semaphore_context() { return g_rsxm.semaphore_context; }
u32 rsx_notify_handle() { return g_rsxm.notify_handle; }

void rsx_method_test_reset() {
  g_rsxm = rsx_module{};
  g_rsx_hooks = rsx_hooks{};
  g_rsx_live_hooks = rsx_live_hooks{};
  g_rsx_switches.reset();
  rsx_draw_test_reset();
  rsx_release_test_reset();
  rsx_table_test_reset();
}
