// The TOLVANE frame dumps: the finished back buffer of selected frames, read back after
// the frame executed and written as 24-bit BMP files.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "d3d12/d3d12_state.h"
#include "host/host.h"
#include "ppu/env_switch.h"

namespace {

// Copies the finished back buffer into a readback buffer at the end of a frame's command list and
// later rewrites its rows as a BMP. d3d12_dump_begin makes the buffer, d3d12_dump_copy_or_present
// decides whether the frame is taken and records the copy, and d3d12_dump_write waits for the GPU
// and writes the file. The decision travels in s.dump.this_frame, so the write has to come after
// the list holding the copy was submitted.
void put16(u8* p, u32 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
void put32(u8* p, u32 v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}

bool eligible(const d3d12_backend_state& s) { return s.dump.min_draws == 0 || s.last_record_count >= s.dump.min_draws; }

}  // namespace

void d3d12_bmp_header(u8 out[54], u32 width, u32 height) {
  // BMP rows are padded to a multiple of 4 bytes: width 5 needs 15 bytes and gets 16.
  // d3d12_dump_bmp computes the same value for the rows it writes.
  const u32 row = (width * 3 + 3) & ~3u;
  std::memset(out, 0, 54);
  out[0] = 'B';
  out[1] = 'M';
  put32(out + 2, 54 + row * height);
  put32(out + 10, 54);
  put32(out + 14, 40);
  put32(out + 18, width);
  put32(out + 22, height);
  put16(out + 26, 1);
  put16(out + 28, 24);
  put32(out + 34, row * height);
}

void d3d12_dump_begin(d3d12_backend_state& s) {
  if (s.dump.count == 0 || s.dump.readback != 0) return;
  // D3D12 wants buffer rows of a texture copy aligned to 256 bytes: width 100 is 400 bytes and
  // gets a pitch of 512.
  s.dump.row_pitch = (s.render_width * 4 + 255) & ~255u;
  const u64 bytes = static_cast<u64>(s.dump.row_pitch) * s.render_height;
  // A failed creation leaves the handle 0, which keeps d3d12_dump_copy_or_present from choosing a
  // frame.
  if (g_d3d12_device->create_resource(s.device, {D3D12_HEAP_READBACK, false, bytes, 1, D3D12_FMT_UNKNOWN, 0,
                                                 D3D12_ST_COPY_DEST, false},
                                      &s.dump.readback) != D3D12_OK)
    s.dump.readback = 0;
}

void d3d12_dump_count_frame(d3d12_backend_state& s) {
  // Frames below min_draws do not use up the skip count.
  if (eligible(s) && s.dump.skip > 0 && s.dump.count > 0) --s.dump.skip;
}

void d3d12_dump_copy_or_present(d3d12_backend_state& s) {
  const d3d12_device_ops& dev = *g_d3d12_device;
  const d3d12_handle bb = s.back_buffers[s.frame_index & 1];
  s.dump.this_frame = s.dump.count >= 1 && s.dump.readback != 0 && eligible(s) && s.dump.skip == 0;
  if (!s.dump.this_frame) {
    // Both paths must leave the back buffer in the present state, whether or not a copy was
    // recorded.
    dev.barrier(s.list, bb, D3D12_ST_RENDER_TARGET, D3D12_ST_PRESENT);
    return;
  }
  if (!s.dump.every_read) {
    s.dump.every_read = true;
    const char* e = env_text("TOLVANE_DUMP_EVERY");
    const int n = e ? std::atoi(e) : 0;
    s.dump.every = n > 1 ? static_cast<u32>(n) : 0;
  }
  // With every at 5, skip becomes 4 again and must be counted down to 0 before another frame is
  // taken.
  if (s.dump.every > 1) s.dump.skip = s.dump.every - 1;
  dev.barrier(s.list, bb, D3D12_ST_RENDER_TARGET, D3D12_ST_COPY_SOURCE);
  dev.copy_to_buffer(s.list, s.dump.readback, bb, {D3D12_FMT_R8G8B8A8_UNORM, s.render_width, s.render_height, s.dump.row_pitch});
  dev.barrier(s.list, bb, D3D12_ST_COPY_SOURCE, D3D12_ST_PRESENT);
}

void d3d12_dump_write(d3d12_backend_state& s) {
  if (!s.dump.this_frame) return;
  s.dump.this_frame = false;
  // The recorded copy must have finished on the GPU before the buffer is mapped.
  d3d12_wait_for_gpu();
  d3d12_dump_bmp();
  --s.dump.count;
}

void d3d12_dump_bmp() {
  d3d12_backend_state& s = g_d3d12;
  const d3d12_device_ops& dev = *g_d3d12_device;
  void* map = nullptr;
  if (s.dump.readback == 0 || dev.map(s.dump.readback, &map) != D3D12_OK || map == nullptr) return;
  const char* dir = env_text("TOLVANE_DUMP_DIR");
  char path[1200];
  std::snprintf(path, sizeof path, "%s%s%s_%03d.bmp", dir ? dir : "", dir ? "/" : "", s.dump.name ? s.dump.name : "frame",
                static_cast<int>(s.dump.files));
  // Counted before the open, so a file that cannot be opened still uses up its number.
  ++s.dump.files;
  const u32 w = s.render_width, h = s.render_height;
  if (std::FILE* f = host_fopen(path, "wb")) {
    u8 header[54];
    d3d12_bmp_header(header, w, h);
    std::fwrite(header, 1, sizeof header, f);
    const u32 row = (w * 3 + 3) & ~3u;
    // Zeroed memory keeps the padding bytes at the end of each row 0.
    u8* line = static_cast<u8*>(std::calloc(1, row > 0 ? row : 1));
    // The positive height in the header means bottom row first, so the rows are walked from h - 1
    // down to 0.
    for (u32 y = h; y-- > 0;) {
      const u8* src = static_cast<const u8*>(map) + static_cast<u64>(y) * s.dump.row_pitch;
      for (u32 x = 0; x < w; ++x) {
        // The source is RGBA and BMP stores BGR, so red and blue trade places and alpha is
        // dropped.
        line[x * 3 + 0] = src[x * 4 + 2];
        line[x * 3 + 1] = src[x * 4 + 1];
        line[x * 3 + 2] = src[x * 4 + 0];
      }
      std::fwrite(line, 1, row, f);
    }
    std::free(line);
    std::fclose(f);
    std::printf("[D3D12] dumped %s (%ux%u)\n", path, w, h);
    std::fflush(stdout);
  }
  dev.unmap(s.dump.readback);
}
