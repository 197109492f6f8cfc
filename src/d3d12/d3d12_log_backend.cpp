// The logging back end that stands in for the renderer until the device code lands: it
// registers an operations table whose clear prints what the game cleared to, so the
// game's clears show in the log. The other slots are left null (skipped).
#include <cstdio>

#include "d3d12/d3d12.h"
#include "gcm/rsx_state.h"

namespace {

u64 g_clears = 0;  // render thread only

void log_clear(void*, u32 mask, u32 colour, f32 depth, u32 stencil) { d3d12_log_clear(mask, colour, depth, stencil); }

rsx_backend_ops make_ops() {
  rsx_backend_ops o{};
  o.clear = log_clear;
  return o;
}
const rsx_backend_ops k_log_ops = make_ops();

}  // namespace

void d3d12_log_clear(u32 mask, u32 colour, f32 depth, u32 stencil) {
  const u64 n = ++g_clears;
  if (n <= D3D12_LOG_CLEARS_FIRST || n % D3D12_LOG_CLEARS_EVERY == 0)
    std::printf("[rsx] clear mask=0x%X colour=0x%08X depth=%.6f stencil=%u\n", mask, colour,
                static_cast<double>(depth), stencil);
}

void d3d12_register_log_backend() { rsx_set_backend(&k_log_ops); }

void d3d12_log_backend_test_reset() { g_clears = 0; }
