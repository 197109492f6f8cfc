// Test reset of the keyboard, key-to-character, mouse, microphone, camera and
// motion-controller libraries.
#include <cstring>

#include "sysutil/input.h"

void mic_test_reset();
void camera_test_reset();

void input_test_reset() {
  std::memset(g_kb_ports, 0, sizeof g_kb_ports);
  kb_initialised = kb_max_connect = 0;
  std::memset(g_key2char_handles, 0, sizeof g_key2char_handles);
  std::memset(g_mouse_ports, 0, sizeof g_mouse_ports);
  mouse_initialised = mouse_max_connect = 0;
  mic_test_reset();
  camera_test_reset();
  gem_initialised = gem_max_connect = 0;
}
