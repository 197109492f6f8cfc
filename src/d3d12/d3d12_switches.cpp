// The renderer's switches, read once.
#include <cstdlib>

#include "d3d12/d3d12_state.h"
#include "ppu/env_switch.h"

namespace {
// Copies environment variables into one struct through the table's get callback and returns it by
// reference; the reset is for tests that change the environment.
env_switch_table<d3d12_switches> g_switches;
}

const d3d12_switches& d3d12_switch_values() {
  return g_switches.get([] {
    d3d12_switches s{};
    s.blink_dbg = env_present("TOLVANE_BLINKDBG");
    s.guest_fb = env_present("GCM_GUEST_FB");
    const char* remap = env_text("TEX_REMAP");
    s.tex_remap = remap ? static_cast<u32>(std::atoi(remap)) : 0;
    const char* every = env_text("D3D12_DROP_STATS_EVERY");
    const long n = every ? std::atol(every) : 0;
    // Unset, non-numeric, zero and negative text all end as 0.
    s.drop_stats_every = n > 0 ? static_cast<u64>(n) : 0;
    s.vsync = env_flag("D3D12_VSYNC", true);
    // Needs guest_fb assigned first: a present GCM_GUEST_FB turns this off even with SCANOUT_FB
    // on.
    s.scanout_fb = env_flag("SCANOUT_FB", true) && !s.guest_fb;
    s.scanout_fb_dbg = env_present("SCANOUT_FB_DBG");
    const char* submit = env_text("VP_SUBMIT");
    s.vp_submit = submit ? static_cast<u32>(std::atoi(submit)) : 0;
    s.info_queue = env_present("D3D12_IQ");
    return s;
  });
}

void d3d12_switches_test_reset() { g_switches.reset(); }
