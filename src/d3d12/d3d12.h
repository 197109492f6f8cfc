// The renderer's services that the render thread calls. On Windows the renderer opens
// and runs the game's window; on Linux it is headless (no window, the stand-in device).
#pragma once
#include "guest_types.h"

// ---- Limits -----------------------------------------------------------------------

inline constexpr u32 D3D12_DEFAULT_WIDTH = 1280;   // a width of 0 asks for this
inline constexpr u32 D3D12_DEFAULT_HEIGHT = 720;   // a height of 0 asks for this
inline constexpr const char* D3D12_WINDOW_CLASS = "halyard_d3d12";
inline constexpr const char* D3D12_DEFAULT_TITLE = "halyard (D3D12)";  // caption for a null title
inline constexpr u64 D3D12_LOG_CLEARS_FIRST = 8;   // clears the logging back end prints, then
inline constexpr u64 D3D12_LOG_CLEARS_EVERY = 60;  // every 60th (the 60th, 120th, ...)

// Creates the game's window on the calling thread (which must then pump its messages),
// keeps the display awake and brings the renderer up. 0 on success, else -1 (the
// window is then destroyed again).
i32 rsx_backend_init(u32 width, u32 height, const char* title);
// Prints "[rsx] clear mask=... colour=... depth=... stencil=..." for the first 8 clears
// and every 60th after: the renderer's clear slot logs every clear it is handed.
void d3d12_log_clear(u32 mask, u32 colour, f32 depth, u32 stencil);
// Registers a logging back end with the RSX method state: only its clear slot, which
// logs as above; the other slots are null.
void d3d12_register_log_backend();
void d3d12_log_backend_test_reset();  // counts clears from 0 again (tests)
// Takes every pending message of the calling thread (translating and dispatching);
// -1 when a quit message was taken or the window has been closed, else 0.
i32 d3d12_pump_messages();
// Presents the current frame in the window (the stand-in has none to draw).
void d3d12_present_gate();
// Waits (at most a second) for the GPU to finish what was submitted: before the process ends.
void d3d12_rest();
// Places the window made by rsx_backend_init: full screen on its monitor, or a client
// area of width x height centred in the monitor's work area. False when the window or
// its monitor cannot be found; the window then keeps its place and size.
bool d3d12_place_window(bool fullscreen, int width, int height);

// Top-left corner that centres a window of win_w x win_h in the work area
// [left, left + work_w) x [top, top + work_h), never above the work area's top.
struct d3d12_point {
  int x, y;
};
d3d12_point d3d12_centre(int left, int top, int work_w, int work_h, int win_w, int win_h);
