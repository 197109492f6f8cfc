// The render thread: owns the game's window and all renderer work, paces the 60 Hz
// vertical-blank schedule from the performance counter, drives the GCM ticks and the
// walker's drains, presents and pumps the window's messages.
#pragma once
#include "boot/boot.h"

// The clock the schedule reads: the host performance counter, or a test's.
struct render_clock {
  u64 (*now)();        // counter value
  u64 (*frequency)();  // counts per second; 0 stands for RENDER_FREQ_FALLBACK
};
extern render_clock g_render_clock;

// The renderer services the loop calls (the renderer's own, or a test's fakes).
struct render_ops {
  // Creates the window on the calling thread and brings the renderer up; 0 on success.
  i32 (*backend_init)(u32 width, u32 height, const char* title);
  // Takes the thread's pending window messages; non-zero when the window was closed.
  i32 (*pump_messages)();
  // Presents the current frame (the renderer skips unchanged frames itself).
  void (*present_gate)();
  // Full screen, or a client area of width x height centred on the window's monitor.
  // False when the window or its monitor was not found (the window then stays).
  bool (*place_window)(bool fullscreen, int width, int height);
  // Brings the renderer to rest before the process ends (its GPU work finished, within
  // a bounded wait); called on the render thread. Null: nothing to do.
  void (*rest)();
};
extern render_ops g_render_ops;

// The schedule and state of the loop.
struct render_loop_state {
  u64 f;                 // counter frequency
  u64 b;                 // base time of the schedule
  u64 k;                 // ticks run since b
  i32 last_flip_count;   // flip-request count at the last present
  bool renderer_live;    // renderer up and no quit requested
};

// Whether placement is asked for: full screen, or both sizes positive and not the
// renderer's own 1280 x 720.
enum render_placement { RENDER_PLACE_NONE, RENDER_PLACE_FULLSCREEN, RENDER_PLACE_CENTRED };
render_placement render_placement_for(int fullscreen, int width, int height);

// Due time of tick k: b + (k * f) / 60, computed without overflowing.
u64 render_tick_due(const render_loop_state& st);
// Start step 5: the schedule begins now.
void render_loop_begin(render_loop_state& st, bool renderer_live);
// One pass of the loop; answers the number of ticks it ran.
u32 render_loop_pass(render_loop_state& st);
// The render thread's start routine: brings the renderer up, places the window, sets
// rsx_init_event and runs the loop forever.
u32 host_window_thread(void* arg);
