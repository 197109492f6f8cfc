// The capture of one guest-shader draw with its per-draw constants: the state snapshot
// and d3d12_write_draw_constants for a fragment program of 8 inline constants, once
// when both blocks equal the previous draw's (the dedup hit: an analysis hit, the
// fragment block built and compared, three vertex tests) and once when a transform
// constant was loaded since (the 8 KB vertex block written).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "d3d12/d3d12_constants.h"
#include "d3d12/d3d12_record.h"
#include "d3d12/d3d12_state.h"
#include "gcm/gcm.h"
#include "gcm/rsx_state.h"
#include "host/host.h"
#include "ppu/vm.h"

namespace {

constexpr u32 k_program_offset = 0x200000;
rsx_state g_state;
u32 not_display(u32) { return 0; }

void store_word(u8* p, u32 v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
  p[2] = static_cast<u8>(v >> 24);
  p[3] = static_cast<u8>(v >> 16);
}

// Eight MOV r0, constant instructions, the last one ending the program.
void write_program() {
  const u32 ea = cellGcmResolveLocated(1, k_program_offset);
  if (!vm_reserve() || !host_vm_commit(vm_ptr(ea & ~0xFFFFu), 0x10000)) {
    std::fprintf(stderr, "[bench] guest space unavailable\n");
    std::exit(1);
  }
  u8* p = vm_ptr(ea);
  for (u32 i = 0; i < 8; ++i, p += 32) {
    store_word(p, (i == 7 ? 1u : 0u) | (0xFu << 9) | (0x01u << 24));  // MOV r0.xyzw
    store_word(p + 4, 2u | (0xE4u << 9));                             // source 0: the constant
    store_word(p + 8, 0);
    store_word(p + 12, 0);
    for (u32 k = 0; k < 4; ++k) store_word(p + 16 + 4 * k, 0x3F800000u + i);
  }
}

void set_up() {
  static u8* vs = static_cast<u8*>(std::calloc(2ull * D3D12_RECORDS_MAX * D3D12_VS_CONSTANT_SLOT_BYTES, 1));
  static u8* fs = static_cast<u8*>(std::calloc(2ull * D3D12_RECORDS_MAX * D3D12_FS_CONSTANT_SLOT_BYTES, 1));
  write_program();
  d3d12_state_reset();
  d3d12_capture_test_reset();
  d3d12_constants_test_reset();
  g_d3d12_capture_gcm.offset_is_display = not_display;
  rsx_state_reset(&g_state);
  g_state.surface.colour_offset[0] = 0x1000000;
  g_state.surface.clip_width = 1280;
  g_state.surface.clip_height = 720;
  g_state.surface.format = 0x148;
  g_state.shader.program = k_program_offset | 1;
  g_state.viewport_scale[2] = 0.5f;
  g_state.viewport_offset[2] = 0.5f;
  g_d3d12.capture.rsx_state_ptr = &g_state;
  g_d3d12.vp.vs_const_map = vs;
  g_d3d12.vp.fs_const_map = fs;
  g_d3d12.guest_width = g_d3d12.render_width = 1280;
  g_d3d12.guest_height = g_d3d12.render_height = 720;
  g_d3d12.scale = {1, 1};
  for (bound_texture_unit& t : g_d3d12.capture.bound_texture_table) t.valid = 1;
}

void capture(benchmark::State& st, bool load_constant) {
  set_up();
  rsx_draw_record& r = g_d3d12.records[1];
  r.vs_slot = -1;
  d3d12_state_snapshot(&g_d3d12.records[0], false);  // slot 0 fills the memos
  for (auto _ : st) {
    g_d3d12.record_count = 1;
    if (load_constant) rsx_transform_constant_store(&g_state, 0, 0x3F800000);
    d3d12_state_snapshot(&r, false);
    benchmark::DoNotOptimize(r);
  }
  if (!load_constant && (r.constant_slot != 0 || r.fp_constant_slot != 0)) st.SkipWithError("no dedup hit");
  if (load_constant && r.constant_slot != 1) st.SkipWithError("no vertex block written");
  d3d12_state_reset();
}

void BM_CaptureDrawConstantDedupHit(benchmark::State& st) { capture(st, false); }
BENCHMARK(BM_CaptureDrawConstantDedupHit);

void BM_CaptureDrawVertexBlockWrite(benchmark::State& st) { capture(st, true); }
BENCHMARK(BM_CaptureDrawVertexBlockWrite);

}  // namespace

BENCHMARK_MAIN();
