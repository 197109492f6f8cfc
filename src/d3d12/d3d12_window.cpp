// Window placement arithmetic shared by both builds.
#include "d3d12/d3d12.h"

d3d12_point d3d12_centre(int left, int top, int work_w, int work_h, int win_w, int win_h) {
  d3d12_point p;
  p.x = left + (work_w - win_w) / 2;
  p.y = top + (work_h - win_h) / 2;
  if (p.y < top) p.y = top;
  return p;
}
