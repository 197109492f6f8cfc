// The dispatch engine's hooks: the switch is read, and nothing stands behind it.
#include "gcm/gcm_internal.h"
#include "gcm/rsx_dispatch.h"

#include <string_view>

namespace {

// What the hooks were handed; nothing reads it.
struct dispatch_record {
  u32 display[GCM_DISPLAY_BUFFERS][5];  // location, offset, pitch, width, height
  u32 flip_id;
  u32 flips;
};
dispatch_record g_dispatch;
env_switch_table<int> g_engine_switch;  // 1 "dispatch", 0 another value, -1 unset or empty

int read_engine_switch() {
  const char* v = env_text("HALYARD_RSX_ENGINE");
  if (v == nullptr || v[0] == '\0') return -1;
  return std::string_view(v) == "dispatch" ? 1 : 0;
}

}  // namespace

u32 rsx_dispatch_engine_enabled() {
  g_engine_switch.get(read_engine_switch);
  return 0;  // no engine is present, whatever the switch asks for
}

void rsx_dispatch_write(u32, u32) {}

void rsx_dispatch_set_display_buffer(u32 id, u32 location, u32 offset, u32 pitch, u32 width, u32 height) {
  if (id >= GCM_DISPLAY_BUFFERS) return;
  u32* d = g_dispatch.display[id];
  d[0] = location;
  d[1] = offset;
  d[2] = pitch;
  d[3] = width;
  d[4] = height;
}

void rsx_dispatch_set_flip_buffer(u32 id) {
  g_dispatch.flip_id = id & 7;
  g_dispatch.flips++;
}

void rsx_dispatch_test_reset() {
  g_dispatch = {};
  g_engine_switch.reset();
}
