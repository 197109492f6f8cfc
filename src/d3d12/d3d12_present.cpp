// The on-screen target and the frame end around the records: the back buffer bound and
// cleared, the scanned-out guest image copied onto it, Close, Execute and Present with
// their reports, and the window title.
#include <cstdio>
#include <cstring>

#include "d3d12/d3d12_state.h"
#include "ppu/vm.h"

namespace {

// Rows of an upload buffer start at multiples of 256 bytes.
u32 row_pitch_of(u32 width) { return (width * 4 + 255) & ~255u; }

// Reports of a failing call, first few only.
bool report_due(u32& count) { return count < D3D12_CALL_REPORTS && ++count > 0; }

// The guest pixel (x, y) of a big-endian X8R8G8B8 image at guest address base with the
// pitch; 32-bit guest address arithmetic, and zero outside the local-memory window.
void read_pixel(u32 base, u32 pitch, u32 x, u32 y, u32 lo, u32 size, u8* dst) {
  const u32 ea = base + y * pitch + x * 4;  // wraps in 32 bits, as the guest's own address would
  if (vm_base == nullptr || ea < lo || ea - lo > size || size - (ea - lo) < 4) {
    std::memset(dst, 0, 3);
  } else {
    const u8* p = vm_ptr(ea);
    dst[0] = p[1];
    dst[1] = p[2];
    dst[2] = p[3];
  }
  dst[3] = 255;
}

}  // namespace

void d3d12_bind_screen(d3d12_backend_state& s) {
  const d3d12_device_ops& dev = *g_d3d12_device;
  const u32 fb = s.frame_index & 1;
  dev.barrier(s.list, s.back_buffers[fb], D3D12_ST_PRESENT, D3D12_ST_RENDER_TARGET);
  dev.set_targets(s.list, s.rtv_heap, fb, s.dsv_heap, 0);
  if (s.present_enable) {
    dev.clear_rtv(s.list, s.rtv_heap, fb, s.screen_clear_colour);
    dev.clear_dsv(s.list, s.dsv_heap, 0, 1.0f, 0);
  }
  dev.set_viewport(s.list, s.render_width, s.render_height);
}

bool d3d12_scanout(d3d12_backend_state& s) {
  const d3d12_switches& sw = d3d12_switch_values();
  if (!sw.scanout_fb || s.last_record_count != 0 || g_d3d12_gcm.current_scanout == nullptr) return false;
  // A screen colour clear since the last present is the frame's content: the guest's
  // display buffer holds stale memory, not what the clear drew.
  if (s.capture.screen_cleared) return false;
  u32 offset = 0, pitch = 0, width = 0, height = 0;
  const bool got = g_d3d12_gcm.current_scanout(&offset, &pitch, &width, &height);
  if (sw.scanout_fb_dbg && s.scanout_reports < D3D12_SCANOUT_REPORTS) {
    ++s.scanout_reports;
    std::printf("[scanout-fb] last_draws=%u got=%d off=0x%X pitch=%u %ux%u\n", s.last_record_count, got ? 1 : 0, offset,
                pitch, width, height);
  }
  // Offset 0 is a display buffer like any other (the start of local memory).
  if (!got || pitch == 0 || width == 0 || height == 0 || vm_base == nullptr) return false;
  const d3d12_device_ops& dev = *g_d3d12_device;
  const u32 fb = s.frame_index & 1;
  d3d12_scanout_buffer& b = s.scanout[fb];
  if (b.buffer == 0 || b.width != width || b.height != height) {
    if (b.buffer != 0) d3d12_defer_release(b.buffer);
    b = d3d12_scanout_buffer{};
    const u64 bytes = static_cast<u64>(row_pitch_of(width)) * height;
    if (dev.create_resource(s.device, {D3D12_HEAP_UPLOAD, false, bytes, 1, D3D12_FMT_UNKNOWN, 0, D3D12_ST_GENERIC_READ, false},
                            &b.buffer) != D3D12_OK) {
      b.buffer = 0;
      return false;
    }
    b.width = width;
    b.height = height;
  }
  void* map = nullptr;
  if (dev.map(b.buffer, &map) != D3D12_OK || map == nullptr) return false;
  u32 lo = 0, size = 0;
  if (g_d3d12_gcm.local_window != nullptr) g_d3d12_gcm.local_window(&lo, &size);
  const u32 rp = row_pitch_of(width);
  const u32 base = lo + offset;
  u8* out = static_cast<u8*>(map);
  for (u32 y = 0; y < height; ++y)
    for (u32 x = 0; x < width; ++x) read_pixel(base, pitch, x, y, lo, size, out + static_cast<u64>(y) * rp + x * 4);
  dev.unmap(b.buffer);
  // Only as far as the back buffer reaches: its top-left part.
  const d3d12_footprint fp = {D3D12_FMT_R8G8B8A8_UNORM, width < s.render_width ? width : s.render_width,
                              height < s.render_height ? height : s.render_height, rp};
  dev.barrier(s.list, s.back_buffers[fb], D3D12_ST_RENDER_TARGET, D3D12_ST_COPY_DEST);
  dev.copy_to_texture(s.list, s.back_buffers[fb], b.buffer, fp);
  dev.barrier(s.list, s.back_buffers[fb], D3D12_ST_COPY_DEST, D3D12_ST_RENDER_TARGET);
  return true;
}

void d3d12_close_and_execute(d3d12_backend_state& s) {
  const d3d12_device_ops& dev = *g_d3d12_device;
  const u32 hr = dev.close_list(s.list);
  if (hr != D3D12_OK && report_due(s.close_reports))
    std::printf("[D3D12] ERROR: cmd_list->Close failed 0x%08lX (removed=0x%08lX)\n", static_cast<unsigned long>(hr),
                static_cast<unsigned long>(dev.device_removed_reason()));
  dev.execute(s.queue, s.list);
}

void d3d12_present(d3d12_backend_state& s) {
  const d3d12_device_ops& dev = *g_d3d12_device;
  const bool vsync = d3d12_switch_values().vsync;
  const u32 hr = vsync ? dev.present(s.swap_chain, 1, 0)
                       : dev.present(s.swap_chain, 0, s.tearing_supported ? D3D12_PRESENT_ALLOW_TEARING : 0);
  if (hr != D3D12_OK && report_due(s.present_reports))
    std::printf("[D3D12] ERROR: Present failed 0x%08lX (removed=0x%08lX)\n", static_cast<unsigned long>(hr),
                static_cast<unsigned long>(dev.device_removed_reason()));
}

void d3d12_title_tick(d3d12_backend_state& s, u32 records) {
  const u64 now = g_d3d12_clock_ms();
  ++s.title_replays;
  if (s.title_tick == 0) s.title_tick = now;
  const u64 elapsed = now - s.title_tick;
  if (elapsed <= 999 || s.window == 0) return;
  char title[256];
  std::snprintf(title, sizeof title, "%s | FPS: %.2f | draws: %u | %ux%u", s.window_title,
                static_cast<double>(s.title_replays) * 1000.0 / static_cast<double>(elapsed), records, s.render_width,
                s.render_height);
  g_d3d12_window.set_title(title);
  s.title_replays = 0;
  s.title_tick = now;
}
