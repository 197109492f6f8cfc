// The render thread's loop (see render_loop.h).
#include "boot/render_loop.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "d3d12/d3d12.h"
#include "host/host.h"
#include "ppu/console.h"

render_clock g_render_clock = {host_perf_counter, host_perf_frequency};
render_ops g_render_ops = {rsx_backend_init, d3d12_pump_messages, d3d12_present_gate, d3d12_place_window, d3d12_rest};

namespace {

// Process exit while the render thread runs: it is asked to rest (1) and answers once at
// rest (2), outside any renderer call, so the graphics driver is idle when the process
// ends. The exiting thread waits for the answer a bounded time.
std::atomic<int> g_rest{0};
thread_local bool t_render_thread = false;
constexpr u32 k_rest_wait_ms = 10, k_rest_waits = 300;  // at most 3 s

void rest_now() {
  if (g_render_ops.rest) g_render_ops.rest();
}

void rest_before_exit() {
  if (t_render_thread) {
    rest_now();
    return;
  }
  g_rest.store(1, std::memory_order_release);
  for (u32 i = 0; i < k_rest_waits && g_rest.load(std::memory_order_acquire) != 2; ++i) host_sleep_ms(k_rest_wait_ms);
}

}  // namespace

render_placement render_placement_for(int fullscreen, int width, int height) {
  if (fullscreen != 0) return RENDER_PLACE_FULLSCREEN;
  if (width > 0 && height > 0 && !(width == static_cast<int>(RENDER_WIDTH) && height == static_cast<int>(RENDER_HEIGHT))) {
    return RENDER_PLACE_CENTRED;
  }
  return RENDER_PLACE_NONE;
}

u64 render_tick_due(const render_loop_state& st) {
  // k * f / 60 split at whole seconds, so the product cannot overflow.
  return st.b + (st.k / RENDER_HZ) * st.f + ((st.k % RENDER_HZ) * st.f) / RENDER_HZ;
}

void render_loop_begin(render_loop_state& st, bool renderer_live) {
  const u64 f = g_render_clock.frequency();
  st.f = f > 0 ? f : RENDER_FREQ_FALLBACK;
  st.b = g_render_clock.now();
  st.k = 0;
  st.last_flip_count = 0;
  st.renderer_live = renderer_live;
}

static void present_and_drain(render_loop_state& st) {
  const boot_hooks& h = g_boot_hooks;
  if (h.take_flip_pending && h.take_flip_pending() != 0) {
    g_render_ops.present_gate();
    st.last_flip_count = h.flip_request_count ? h.flip_request_count() : 0;
  }
  if (h.rsx_process_fifo) h.rsx_process_fifo();
}

static void quit_default(const char* reason) {
  // No quit sequence installed: end the run here, as its last step would.
  std::printf("[boot] quit requested (%s): ending the process\n", reason);
  stdio_exit_process(0);
}

u32 render_loop_pass(render_loop_state& st) {
  const boot_hooks& h = g_boot_hooks;
  if (h.fifo_kick_wait) {
    h.fifo_kick_wait(RENDER_KICK_WAIT_MS);
  } else {
    host_sleep_ms(RENDER_KICK_WAIT_MS);
  }
  const u64 now = g_render_clock.now();
  u32 ran = 0;
  while (ran < RENDER_TICKS_MAX && now >= render_tick_due(st)) {
    if (h.tick_vblank) h.tick_vblank();
    if (h.tick_flip) h.tick_flip();
    if (st.renderer_live) present_and_drain(st);
    ++st.k;
    ++ran;
  }
  if (ran == RENDER_TICKS_MAX) {  // fell too far behind: drop the backlog
    st.b = now;
    st.k = 0;
  }
  if (!st.renderer_live) return ran;
  present_and_drain(st);
  if (g_render_ops.pump_messages() != 0) {
    st.renderer_live = false;
    (h.quit_request ? h.quit_request : quit_default)("window closed");
    return ran;
  }
  const i32 count = h.flip_request_count ? h.flip_request_count() : 0;
  if (count != st.last_flip_count) {
    if (h.take_flip_pending) h.take_flip_pending();
    g_render_ops.present_gate();
    st.last_flip_count = count;
  } else if (count == 0) {
    g_render_ops.present_gate();  // the game has not asked for a flip yet
  }
  return ran;
}

static int env_int(const char* name) {
  const char* v = host_env_get(name);
  return v ? std::atoi(v) : 0;
}

u32 host_window_thread(void*) {
  const char* env_title = host_env_get("PS3_TITLE");
  const char* title = (env_title != nullptr && env_title[0] != '\0') ? env_title : "Velmora";
  std::fprintf(stderr, "[rsx] initializing %s backend...\n", "D3D12");
  std::fflush(stderr);
  const i32 result = g_render_ops.backend_init(RENDER_WIDTH, RENDER_HEIGHT, title);
  if (result == 0) {
    const int fullscreen = env_int("PS3_FULLSCREEN");
    const int width = env_int("PS3_WINDOW_WIDTH"), height = env_int("PS3_WINDOW_HEIGHT");
    if (render_placement_for(fullscreen, width, height) != RENDER_PLACE_NONE) {
      g_render_ops.place_window(fullscreen != 0, width, height);
    }
  }
  if (rsx_init_event != nullptr) host_event_set(rsx_init_event);
  std::fprintf(stderr, "[rsx] %s backend init %s\n", "D3D12", result == 0 ? "OK -- window open" : "FAILED");
  std::fflush(stderr);
  render_loop_state st;
  render_loop_begin(st, result == 0);
  t_render_thread = true;
  host_set_exit_hook(rest_before_exit);
  for (;;) {
    if (g_rest.load(std::memory_order_acquire) == 1) {
      if (st.renderer_live) rest_now();
      g_rest.store(2, std::memory_order_release);
      for (;;) host_sleep_ms(1000);  // the process is ending
    }
    render_loop_pass(st);
  }
}
