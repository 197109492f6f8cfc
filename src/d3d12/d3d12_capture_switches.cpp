// The capture's switches, read once.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "d3d12/d3d12_record.h"
#include "ppu/env_switch.h"

namespace {
env_switch_table<d3d12_capture_switches> g_switches;

// The fallback applies just when the variable is unset: text that isn't a number reads as 0, and
// -1 becomes 0xFFFFFFFF.
u32 env_int(const char* name, u32 fallback) {
  const char* t = env_text(name);
  return t ? static_cast<u32>(std::atoi(t)) : fallback;
}
}  // namespace

const d3d12_capture_switches& d3d12_capture_switch_values() {
  return g_switches.get([] {
    d3d12_capture_switches s{};
    s.vtxdbg = env_int("RSX_VTXDBG", 5);
    s.rt_seqdbg = env_present("RT_SEQDBG");
    s.rt_offdbg = env_present("RT_OFFDBG");
    s.rt_display_by_size = env_present("RT_DISPLAY_BY_SIZE");
    s.blenddbg = env_present("BLENDDBG");
    s.poly_offset = env_int("HALYARD_POLY_OFFSET", 1) != 0;
    const char* rgb = env_text("CLEAR_RGB");
    float r = 0, g = 0, b = 0;
    // All three numbers are needed; "1,0.5" leaves the override off. Alpha is not part of it, so
    // backend_clear keeps the clear's own.
    if (rgb != nullptr && std::sscanf(rgb, "%f,%f,%f", &r, &g, &b) == 3) {
      s.clear_rgb_set = true;
      s.clear_rgb[0] = r;
      s.clear_rgb[1] = g;
      s.clear_rgb[2] = b;
    }
    s.accum_frame = env_int("RSX_ACCUM_FRAME", 0);
    s.tex_resolve_auto = env_present("TEX_RESOLVE_AUTO");
    s.tex_probe = env_present("TEX_PROBE");
    s.texfmt_all = env_present("TEXFMT_ALL");
    s.texfmtdbg = env_present("TEXFMTDBG");
    s.cubedbg = env_present("CUBEDBG");
    s.movie_bind = env_present("MOVIE_BIND");
    const char* cap = env_text("RSX_CAP");
    if (cap != nullptr) {
      unsigned start = 0, count = 0, interval = 0;
      const int got = std::sscanf(cap, "%u:%u:%u", &start, &count, &interval);
      s.cap_set = true;
      // Missing parts get defaults: "300" means one capture from frame 300, and text without a
      // leading number starts at 200. A zero count or interval becomes 1.
      s.cap_start = got >= 1 ? start : 200;
      s.cap_count = got >= 2 && count != 0 ? count : 1;
      s.cap_interval = got >= 3 && interval != 0 ? interval : 1;
    }
    const char* trig = env_text("RSX_CAP_TRIG");
    // A path too long for the buffer is ignored, not cut, since a shortened path would name
    // another file. cap_trig then stays empty, which d3d12_capture_triggers takes as off.
    if (trig != nullptr && std::strlen(trig) < sizeof s.cap_trig) std::strcpy(s.cap_trig, trig);
    return s;
  });
}

void d3d12_capture_switches_test_reset() { g_switches.reset(); }
