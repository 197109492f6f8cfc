// The NV3089 blit: scaled image from memory into a swizzled (NV309E) or a linear
// destination. Destination pixel (x, y) of the output samples source column
// ((u << 16) + x * ds/dx) >> 20 and row ((v << 16) + y * dt/dy) >> 20 (12.20 steps
// from the 12.4 input point). A linear destination is clipped and copied by the first
// of: the tiled copy (a tile region over the source or the destination), one
// line-coherent row copy per row (unscaled), or one store per pixel.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gcm/gcm_internal.h"
#include "gcm/gcm_reports.h"
#include "gcm/gcm2d_internal.h"
#include "gcm/rsx_backend.h"
#include "host/host.h"
#include "ppu/store_protocol.h"

namespace {

// Unpacks the latched registers into one blit_params, offers the blit to the renderer's hooks when
// live drawing is on, then picks a path. The swizzled path needs an output size equal to the
// swizzled surface's; other blits in a known format take the linear path. Each destination pixel
// is mapped back to a source pixel, and rows or pixels outside the guest bound are skipped while
// the rest go on. Tiled rows pass through one shared buffer that may move when it grows, so a
// pointer into it holds only until the next request.
inline constexpr u32 k_swizzle_log2_max = 12;  // 4096 pixels a side; larger log2 sizes are refused

struct blit_budgets {
  diag_budget swizzle_lines;
  diag_budget linear_lines;
  diag_budget unsupported_lines;
  diag_budget refused_lines;
  u32 gate_checks;
  bool gate_open;
} g_blit;

u8* g_row_buffer = nullptr;
u64 g_row_capacity = 0;

struct blit_params {
  u32 width, height, in_pitch, dst_pitch;
  u32 out_x, out_y, u, v;
  u32 ds_dx, dt_dy;
  u32 format;
  bool src_main, dst_main;
  u32 src_base;  // guest address of the input offset
};

// A byte span for the tile lookup, capped at what a u32 holds.
inline u32 span32(u64 n) { return n < 0xFFFFFFFFull ? static_cast<u32>(n) : 0xFFFFFFFFu; }

inline u32 source_column(const blit_params& p, u32 x) {
  // Shifting the 12.4 point left by 16 makes it 12.20, like the step. With u = 0x18 (1.5) and a
  // step of 0x80000 (0.5), x = 3 gives 0x180000 + 0x180000 = 0x300000, column 3. The product needs
  // 64 bits.
  return static_cast<u32>((u64{p.u << 16} + u64{x} * p.ds_dx) >> 20);
}
inline u32 source_row(const blit_params& p, u32 y) {
  return static_cast<u32>((u64{p.v << 16} + u64{y} * p.dt_dy) >> 20);
}

// Spreads the low 16 bits to the even bits: interleave(x, y) = spread(x) | spread(y) << 1.
inline u32 spread(u32 x) {
  // Each step splits the bit groups in half and moves the halves apart: bytes, nibbles, pairs,
  // single bits. 5 (binary 101) becomes 0x11 (binary 10001).
  x &= 0xFFFF;
  x = (x | (x << 8)) & 0x00FF00FF;
  x = (x | (x << 4)) & 0x0F0F0F0F;
  x = (x | (x << 2)) & 0x33333333;
  x = (x | (x << 1)) & 0x55555555;
  return x;
}

bool gate_open() {
  const char* gate = gcm2d_sw().gate;
  if (gate == nullptr) return false;
  // The file is looked up on the first check and every 64th after it, to spare a file system call
  // per blit, so a change in its presence can take up to 64 blits to show.
  if (g_blit.gate_checks++ % 64 == 0) g_blit.gate_open = host_path_exists(gate);
  return g_blit.gate_open;
}

// The source pixels of row `row` from column c0 to c1 (inclusive) as host bytes, the
// pointer at column c0: in guest memory directly, or through the tiled copy into the
// row buffer when a tile region covers a main-memory source. Null when the row passes
// the guest bound.
const u8* source_row_bytes(const blit_params& p, u32 row, u32 c0, u32 c1, u32 bpp, bool tiled_source, u32 in_offset) {
  const u64 start = u64{row} * p.in_pitch + u64{c0} * bpp;
  // c1 is inclusive: columns 2 to 5 at 4 bytes give 16 bytes. The caller must keep c0 <= c1, or
  // the subtraction wraps.
  const u64 length = u64{c1 - c0 + 1} * bpp;
  if (tiled_source) {
    u8* buf = gcm2d_row_buffer(length);
    // The tiled copy takes 32-bit offsets, so the range is checked in 64 bits before the casts.
    if (buf == nullptr || u64{in_offset} + start + length > VM_GUEST_SPACE) return nullptr;
    rsx_tile_read_rect(k_gcm2d_accessor, 1, static_cast<u32>(in_offset + start), buf, static_cast<u32>(length));
    return buf;
  }
  if (p.src_base + start + length > gcm2d_guest_bound()) return nullptr;
  return vm_base + p.src_base + start;
}

// The caller has checked that width and height are exactly 1 << lw and 1 << lh, with both logs
// within the limit. This keeps the shifts defined and each index below width * height, which the
// size check relies on. The destination is always local memory, and the output point and clip
// rectangle play no part here.
void swizzled_blit(const blit_params& p) {
  const auto& swz = g_gcm2d.swizzle;
  const auto& sc = g_gcm2d.scaled;
  const u32 lw = (swz.format >> 16) & 0xFF, lh = swz.format >> 24;
  const u32 dst = g_gcm_config.local_address + swz.offset;
  const u64 size = u64{p.width} * p.height * 4;
  if (u64{dst} + size > gcm2d_guest_bound()) {
    if (g_blit.refused_lines.take(8))
      std::printf("[NV3089] swizzled blit refused: 0x%llX bytes at 0x%08X pass the top of the guest space\n",
                  static_cast<unsigned long long>(size), dst);
    return;
  }
  if (g_blit.swizzle_lines.take(gcm2d_sw().blit_lines))
    std::printf("[NV3089] swizzled %ux%u fmt=0x%X src=0x%08X -> NV309E dst=0x%08X%c", p.width, p.height, p.format,
                p.src_base, dst, '\n');
  // The low m bits of x and y interleave inside square blocks, and the spare bits of the longer
  // side number the blocks. For 8x4, m is 2: pixel (5, 2) has spread(1) = 1, y bits 8 and block
  // part (5 >> 2) << 4 = 16, so index 25.
  const u32 m = lw < lh ? lw : lh;
  const u32 mask = (1u << m) - 1;
  rsx_tile_region region;
  const u32 in_h = sc.in_size >> 16;
  // An input height of 0 counts as one row, so the lookup still has a span to test.
  const bool tiled_source = p.src_main && rsx_tile_find(1, sc.in_offset, span32(u64{p.in_pitch} * (in_h > 0 ? in_h : 1)), &region);
  u8* out = vm_base + dst;
  // The columns do not depend on y, and the unsigned step never moves left, so one range from the
  // first to the last pixel covers each row.
  const u32 c0 = source_column(p, 0), c1 = source_column(p, p.width - 1);
  for (u32 y = 0; y < p.height; y++) {
    const u8* src = source_row_bytes(p, source_row(p, y), c0, c1, 4, tiled_source, sc.in_offset);
    if (src == nullptr) continue;
    const u32 ybits = spread(y & mask) << 1;
    const u32 yhigh = lh > lw ? (y >> m) << (2 * m) : 0;
    for (u32 x = 0; x < p.width; x++) {
      const u32 xhigh = lw > lh ? (x >> m) << (2 * m) : 0;
      const u32 index = (spread(x & mask) | ybits) + xhigh + yhigh;
      // The row pointer stands at column c0, hence the subtraction. Raw bytes are copied, which
      // keeps the guest byte order.
      std::memcpy(out + u64{index} * 4, src + u64{source_column(p, x) - c0} * 4, 4);
    }
  }
}

void linear_blit(const blit_params& p) {
  const auto& sc = g_gcm2d.scaled;
  const auto& sf = g_gcm2d.surface;
  const u32 src_bpp = p.format == 7 ? 2 : p.format == 8 ? 1 : 4;
  // One pixel size serves both sides, as none of the paths below converts colours. Two bytes need
  // format 7 on surface format 4, one byte needs format 8 on surface format 1, and the rest move
  // four.
  const u32 bpp = (src_bpp == 2 && sf.format == 4) || (src_bpp == 1 && sf.format == 1) ? src_bpp : 4;
  // The clipped destination pixels: columns [x0, x1) and rows [y0, y1) of the output.
  const u32 cx = sc.clip_point & 0xFFFF, cy = sc.clip_point >> 16;
  const u32 cw = sc.clip_size & 0xFFFF, ch = sc.clip_size >> 16;
  auto clip = [](u32 out, u32 size, u32 c, u32 cs, u32* lo, u32* hi) {
    *lo = 0;
    *hi = size;
    // A zero clip extent leaves this axis unclipped.
    if (cs == 0) return;
    // Signed 64-bit values let the clip start left of or above the output. An output at 100 of
    // size 50 with a clip at 110 of size 20 gives a = 10, b = 30, so pixels 10 to 29. A clip
    // wholly outside gives an empty range, which ends the blit below.
    const i64 a = i64{c} - out, b = i64{c} + cs - out;
    *lo = a > 0 ? static_cast<u32>(a < size ? a : size) : 0;
    *hi = b < i64{size} ? (b > 0 ? static_cast<u32>(b) : 0) : size;
  };
  u32 x0, x1, y0, y1;
  clip(p.out_x, p.width, cx, cw, &x0, &x1);
  clip(p.out_y, p.height, cy, ch, &y0, &y1);
  const u32 dst_base = gcm2d_resolve(p.dst_main, sf.offset);
  if (g_blit.linear_lines.take(gcm2d_sw().blit_lines))
    std::printf("[NV3089] %ux%u fmt=0x%X src=0x%08X(pitch %u) -> dst=0x%08X(pitch %u) at %u,%u\n", p.width, p.height,
                p.format, p.src_base, p.in_pitch, dst_base, p.dst_pitch, p.out_x, p.out_y);
  if (x0 >= x1 || y0 >= y1) return;
  const u32 in_w = sc.in_size & 0xFFFF, in_h = sc.in_size >> 16;
  const u64 src_span = u64{p.in_pitch} * (in_h > 0 ? in_h : 1);
  const u64 dst_span = u64{p.dst_pitch} * (u64{p.out_y} + p.height);
  rsx_tile_region region;
  // The input width must be nonzero because it sets the length of the row read and the clamp on
  // the sampled column.
  const bool tiled = in_w != 0 && ((p.src_main && rsx_tile_find(1, sc.in_offset, span32(src_span), &region)) ||
                                   (p.dst_main && rsx_tile_find(1, sf.offset, span32(dst_span), &region)));
  if (tiled) {
    const u64 in_bytes = u64{in_w} * bpp, out_bytes = u64{x1 - x0} * bpp;
    // Both rows come from a single request: a second one could move the buffer and leave the first
    // pointer dangling.
    u8* buf = gcm2d_row_buffer(in_bytes + out_bytes);
    if (buf == nullptr) return;
    u8* row_out = buf + in_bytes;
    for (u32 y = y0; y < y1; y++) {
      const u64 src_off = u64{sc.in_offset} + u64{source_row(p, y)} * p.in_pitch;
      if (src_off + in_bytes > VM_GUEST_SPACE) continue;
      rsx_tile_read_rect(k_gcm2d_accessor, p.src_main ? 1 : 0, static_cast<u32>(src_off), buf,
                         static_cast<u32>(in_bytes));
      for (u32 x = x0; x < x1; x++) {
        u32 col = source_column(p, x);
        // Sampling past the input's right edge repeats its last column, which also keeps the read
        // inside the row buffer.
        if (col >= in_w) col = in_w - 1;
        std::memcpy(row_out + u64{x - x0} * bpp, buf + u64{col} * bpp, bpp);
      }
      const u64 dst_off = u64{sf.offset} + u64{p.dst_pitch} * (p.out_y + y) + u64{p.out_x + x0} * bpp;
      if (dst_off + out_bytes > VM_GUEST_SPACE) continue;
      rsx_tile_write_rect(k_gcm2d_accessor, p.dst_main ? 1 : 0, static_cast<u32>(dst_off), row_out,
                          static_cast<u32>(out_bytes));
    }
    return;
  }
  const u64 bound = gcm2d_guest_bound();
  // 0x100000 is a step of 1.0, so a row's source pixels are contiguous and can move in one copy.
  if (gcm2d_sw().row_copy && p.ds_dx == 0x100000 && p.dt_dy == 0x100000) {
    const u64 length = u64{x1 - x0} * bpp;
    for (u32 y = y0; y < y1; y++) {
      // Dropping the four fraction bits matches the general formula at this step: u = 0x18 starts
      // at column 1, and the half pixel never carries into the next one.
      const u64 src = p.src_base + (u64{p.v >> 4} + y) * p.in_pitch + (u64{p.u >> 4} + x0) * bpp;
      const u64 dst = dst_base + u64{p.out_y + y} * p.dst_pitch + u64{p.out_x + x0} * bpp;
      // A row that passes the bound is dropped whole; the pixel loop further down drops just the
      // pixels that do.
      if (src + length > bound || dst + length > bound) continue;
      gcm2d_guest_copy(vm_base + dst, vm_base + src, static_cast<u32>(length));
    }
    return;
  }
  for (u32 y = y0; y < y1; y++) {
    const u64 src_row = p.src_base + u64{source_row(p, y)} * p.in_pitch;
    const u64 dst_row = dst_base + u64{p.out_y + y} * p.dst_pitch;
    for (u32 x = x0; x < x1; x++) {
      const u64 src = src_row + u64{source_column(p, x)} * bpp;
      const u64 dst = dst_row + u64{p.out_x + x} * bpp;
      if (src + bpp > bound || dst + bpp > bound) continue;
      const u32 s = static_cast<u32>(src), d = static_cast<u32>(dst);
      // The store helpers take host values, so wider pixels are loaded from big-endian first; a
      // single byte has no order.
      if (bpp == 4) vm_store32_hle(d, be_load32(vm_base + s));
      else if (bpp == 2) vm_store16_hle(d, be_load16(vm_base + s));
      else vm_store8_hle(d, vm_base[s]);
    }
  }
}

// The renderer's live-draw path sees the blit first; the CPU blit runs in any case.
void offer_live(const blit_params& p) {
  const auto& sc = g_gcm2d.scaled;
  const auto& sf = g_gcm2d.surface;
  const rsx_live_hooks& h = g_rsx_live_hooks;
  // An unscaled blit goes to the blit hook alone, with both offsets already moved to the first
  // pixel. A scaled one goes to resolve with the plain offsets and steps, and display_resolve is
  // the fallback when resolve is absent or returns 0.
  if (p.ds_dx == 0x100000 && p.dt_dy == 0x100000) {
    if (h.blit != nullptr)
      h.blit(p.src_main, sc.in_offset + p.in_pitch * (p.v >> 4) + 4 * (p.u >> 4), p.in_pitch, p.dst_main,
             sf.offset + p.dst_pitch * p.out_y + 4 * p.out_x, p.dst_pitch, p.width, p.height);
    return;
  }
  const bool taken = h.resolve != nullptr && h.resolve(p.src_main, sc.in_offset, p.in_pitch, p.ds_dx, p.dt_dy,
                                                       p.dst_main, sf.offset, p.dst_pitch, p.out_x, p.out_y, p.width,
                                                       p.height) != 0;
  // 0x100010 packs u = 1.0 and v = 1.0, each 16 in 12.4 fixed point.
  if (!taken && sc.in_point <= 0x100010 && sc.out_point == 0 && h.display_resolve != nullptr)
    h.display_resolve(p.src_main, sc.in_offset, p.dst_main, sf.offset);
}

}  // namespace

u8* gcm2d_row_buffer(u64 size) {
  if (size <= g_row_capacity) return g_row_buffer;
  if (size > 0xFFFFFFFFull) return nullptr;
  void* p = std::realloc(g_row_buffer, static_cast<std::size_t>(size));
  // A failed realloc leaves the old block alone, so the stored pointer and capacity remain valid
  // for smaller requests.
  if (p == nullptr) return nullptr;
  g_row_buffer = static_cast<u8*>(p);
  g_row_capacity = size;
  return g_row_buffer;
}

void gcm2d_nv3089_blit() {
  const auto& sc = g_gcm2d.scaled;
  const auto& sf = g_gcm2d.surface;
  const auto& swz = g_gcm2d.swizzle;
  blit_params p{};
  p.width = sc.out_size & 0xFFFF;
  p.height = sc.out_size >> 16;
  p.in_pitch = sc.in_format & 0xFFFF;
  p.dst_pitch = sf.pitch >> 16;
  // With any of these at zero there is nothing to copy, and the swizzled path's width - 1 would
  // wrap.
  if (p.width == 0 || p.height == 0 || p.in_pitch == 0 || p.dst_pitch == 0) return;
  p.out_x = sc.out_point & 0xFFFF;
  p.out_y = sc.out_point >> 16;
  p.u = sc.in_point & 0xFFFF;
  p.v = sc.in_point >> 16;
  p.ds_dx = sc.ds_dx;
  p.dt_dy = sc.dt_dy;
  p.format = sc.format & 0xFF;
  p.src_main = sc.dma == RSX_DMA_MAIN;
  p.dst_main = sf.dma == RSX_DMA_MAIN;
  p.src_base = gcm2d_resolve(p.src_main, sc.in_offset);
  // The set flag stays up after the first NV309E format, so a blit meant for a linear surface can
  // pass this test too; the size match below then decides.
  const bool swizzled_target = swz.set != 0 && swz.offset != 0 && p.format == 3;
  if (gate_open())
    std::printf("[NV3089G] fmt=0x%X out=%ux%u at %u,%u in=%ux%u uv=0x%08X ds=0x%X dt=0x%X src=0x%08X/%u dst=0x%08X/%u "
                "swz=%d%c",
                p.format, p.width, p.height, p.out_x, p.out_y, sc.in_size & 0xFFFF, sc.in_size >> 16, sc.in_point,
                p.ds_dx, p.dt_dy, p.src_base, p.in_pitch, gcm2d_resolve(p.dst_main, sf.offset), p.dst_pitch,
                swizzled_target ? 1 : 0, '\n');
  if (rsx_live_draw_enabled()) offer_live(p);
  if (gcm2d_sw().swizzle_blit && swizzled_target) {
    const u32 lw = (swz.format >> 16) & 0xFF, lh = swz.format >> 24;
    if (lw > k_swizzle_log2_max || lh > k_swizzle_log2_max) {
      // Shifts by such sizes are undefined, and a wrapped 1 << 32 could pass the size test.
      if (g_blit.refused_lines.take(8))
        std::printf("[NV3089] swizzled blit refused: log2 size %ux%u above %u\n", lw, lh, k_swizzle_log2_max);
      return;
    }
    // A swizzle format of 0x09080000 has logs 8 and 9 and matches a 256x512 output. Any other
    // output size falls through to the linear path.
    if (p.width == (1u << lw) && p.height == (1u << lh)) {
      swizzled_blit(p);
      gcm_2d_write_gen_bump();
      return;
    }
  }
  if (p.format == 3 || p.format == 7 || p.format == 8 || p.format == 13) {
    linear_blit(p);
    gcm_2d_write_gen_bump();
    return;
  }
  // Nothing was written for this format, so the write generation stays where it is.
  const u32 dst = gcm2d_resolve(p.dst_main, sf.offset);
  std::printf("[NV3089] SKIPPED fmt=0x%X  %ux%u  src=0x%08X(pitch %u,%s) -> dst=0x%08X(pitch %u,%s) at %u,%u%c", p.format,
              p.width, p.height, p.src_base, p.in_pitch, p.src_main ? "MAIN" : "LOCAL", dst, p.dst_pitch,
              p.dst_main ? "MAIN" : "LOCAL", p.out_x, p.out_y, '\n');
  if (g_blit.unsupported_lines.take(4)) std::printf("[NV3089] unsupported colour format 0x%X, blit skipped\n", p.format);
}

void gcm2d_blit_test_reset() {
  g_blit.swizzle_lines.seen.store(0);
  g_blit.linear_lines.seen.store(0);
  g_blit.unsupported_lines.seen.store(0);
  g_blit.refused_lines.seen.store(0);
  // Back at 0, the next check looks the gate file up at once. The row buffer is kept, since its
  // pointer and capacity still agree.
  g_blit.gate_checks = 0;
  g_blit.gate_open = false;
}
