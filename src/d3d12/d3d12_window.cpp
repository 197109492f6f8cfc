// The window calls in use, and the placement arithmetic shared by both builds.
#include "d3d12/d3d12.h"
#include "d3d12/d3d12_state.h"

d3d12_window_ops g_d3d12_window = {d3d12_window_open, d3d12_window_destroy, d3d12_window_set_title};

d3d12_point d3d12_centre(int left, int top, int work_w, int work_h, int win_w, int win_h) {
  d3d12_point p;
  p.x = left + (work_w - win_w) / 2;
  p.y = top + (work_h - win_h) / 2;
  if (p.y < top) p.y = top;
  return p;
}
