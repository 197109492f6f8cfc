// The 2D engines' method dispatch by subchannel pair, the inline image words, the
// location resolution and the line-coherent guest copy.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gcm/gcm_internal.h"
#include "gcm/gcm_reports.h"
#include "gcm/gcm2d_internal.h"
#include "ppu/ppu_limits.h"
#include "ppu/store_protocol.h"

// Routes each 2D method by subchannel pair and latches its operand into one shared state block,
// g_gcm2d. Most methods only store a value. Two kinds act at once: a word in the 0x0400 to 0x07FC
// range of the image pair writes one pixel, and 0x040C on the scaled pair runs the blit with
// whatever is latched by then, so the other operands must come first. The resolution and copy
// helpers at the end serve both the inline words and the blit, and the tiled copy reaches guest
// memory through them by way of the accessor.
gcm2d_state g_gcm2d;
env_switch_table<gcm2d_switches> g_gcm2d_switches;

namespace {

diag_budget g_unhandled_lines;
diag_budget g_inline_lines;
diag_budget g_swizzle_lines;
// GCM2D_TRACE: the pairs seen so far and the methods per subchannel.
struct trace_record {
  u8 seen[8][RSX_METHODS / 8];
  u32 per_subchannel[8];
  u32 total;
} g_trace;

u32 atoi_or(const char* name, u32 fallback) {
  const char* t = env_text(name);
  // Text that is not a number gives 0 here, not the fallback, so it turns a default-on switch off.
  return t != nullptr ? static_cast<u32>(std::atoi(t)) : fallback;
}

void trace(u32 subchannel, u32 method, u32 data) {
  // Methods are byte offsets of 32-bit words: 0x0304 becomes index 0xC1, which is bit 1 of byte
  // 0x18 in the subchannel's bitmap.
  const u32 i = (method >> 2) & (RSX_METHODS - 1);
  u8& byte = g_trace.seen[subchannel][i >> 3];
  if ((byte & (1u << (i & 7))) == 0) {
    byte |= static_cast<u8>(1u << (i & 7));
    std::printf("[GCM2D-TRACE] subch=%u method=0x%04X (first, data=0x%08X)%c", subchannel, method, data, '\n');
  }
  g_trace.per_subchannel[subchannel]++;
  if (++g_trace.total == 400000) {
    std::printf("[GCM2D-TRACE] --- subchannels used: ");
    for (u32 s = 0; s < 8; s++)
      if (g_trace.per_subchannel[s] != 0) std::printf("%u(%u methods) ", s, g_trace.per_subchannel[s]);
    std::printf("---%c", '\n');
  }
}

u8* accessor_resolve(void*, u32 location, u32 offset, u32 length) {
  return gcm2d_location_to_host(location == 1, offset, length);
}
void accessor_write(void*, u8* destination, const u8* source, u32 length) {
  gcm2d_guest_copy(destination, source, length);
}

// One NV308A colour word at the inline point, row by row of the output width.
void inline_word(u32 data) {
  auto& in = g_gcm2d.inline_image;
  const auto& sf = g_gcm2d.surface;
  const u32 i = in.counter++;
  const u32 w = in.size & 0xFFFF;
  // Word 5 of an image 4 wide goes to row 1, column 1. With point (10, 2) and a pitch of 256 that
  // is byte (2 + 1) * 256 + (10 + 1) * 4 = 812 from the surface offset. A zero width cannot
  // divide, so the words then run on along a single row.
  const u32 row = w != 0 ? i / w : 0, column = w != 0 ? i % w : i;
  const u32 pitch = sf.pitch >> 16;
  const u32 byte_offset = ((in.point >> 16) + row) * pitch + ((in.point & 0xFFFF) + column) * 4;
  const bool main = sf.dma == RSX_DMA_MAIN;
  const u32 base = gcm2d_resolve(main, sf.offset);
  if (g_inline_lines.take(6))
    std::printf("[GCM2D] inline write dst=0x%08X (off=0x%X dma=0x%X pt=%u,%u pitch=%u sz=%ux%u) = 0x%08X\n",
                base + byte_offset, sf.offset, sf.dma, in.point & 0xFFFF, in.point >> 16, pitch, w, in.size >> 16,
                data);
  rsx_tile_region region;
  if (main && rsx_tile_find(1, sf.offset + byte_offset, 4, &region)) {
    // The tiled copy moves raw bytes, so the word is put in guest (big-endian) order first; the
    // plain store below takes the host value.
    u8 word[4];
    be_store32(word, data);
    rsx_tile_write_rect(k_gcm2d_accessor, 1, sf.offset + byte_offset, word, 4);
  } else if (u64{base + byte_offset} + 4 <= gcm2d_guest_bound()) {
    vm_store32_hle(base + byte_offset, data);
  }
  gcm_2d_write_gen_bump();
}

void surface_method(u32 method, u32 data) {
  auto& sf = g_gcm2d.surface;
  switch (method) {
    case 0x0184:
    case 0x0188: sf.dma = data; break;
    case 0x0300: sf.format = data; break;
    case 0x0304: sf.pitch = data; break;
    case 0x030C: sf.offset = data; break;
    default: break;
  }
}

void image_method(u32 subchannel, u32 method, u32 data) {
  auto& in = g_gcm2d.inline_image;
  auto& sw = g_gcm2d.swizzle;
  // Two objects share this pair, and 0x0304 means something different to each. Setting a format
  // claims the subchannel for the swizzled surface: after 0x0300 on subchannel 5, 0x0304 on 5 is
  // the swizzle offset, while on 4 it is still the inline point.
  if (method == 0x0300) {
    sw.format = data;
    sw.set = 1;
    sw.subchannel = subchannel;
    if (g_swizzle_lines.take(4))
      std::printf("[NV309E] format=0x%08X (log2 %ux%u fmt=0x%X)%c", data, 1u << ((data >> 16) & 0x1F),
                  1u << ((data >> 24) & 0x1F), data & 0xFFFF, '\n');
    return;
  }
  if (method == 0x0304 && sw.set != 0 && sw.subchannel == subchannel) {
    sw.offset = data;
    return;
  }
  switch (method) {
    // Restarting the counter makes the next colour word the top left pixel of the new image.
    case 0x0304: in.point = data; in.counter = 0; break;
    case 0x0308: in.size = data; in.counter = 0; break;
    case 0x030C: in.counter = 0; break;
    default:
      if (method >= 0x0400 && method < 0x0800) inline_word(data);
      break;
  }
}

void scaled_method(u32 method, u32 data) {
  auto& sc = g_gcm2d.scaled;
  switch (method) {
    case 0x0184: sc.dma = data; break;
    case 0x0300: sc.format = data; break;
    case 0x0308: sc.clip_point = data; break;
    case 0x030C: sc.clip_size = data; break;
    case 0x0310: sc.out_point = data; break;
    case 0x0314: sc.out_size = data; break;
    case 0x0318: sc.ds_dx = data; break;
    case 0x031C: sc.dt_dy = data; break;
    case 0x0400: sc.in_size = data; break;
    case 0x0404: sc.in_format = data; break;
    case 0x0408: sc.in_offset = data; break;
    case 0x040C:
      // The input point is the trigger, so it is stored before the blit reads it. The other
      // registers keep their values, and a later blit reuses those it does not set again.
      sc.in_point = data;
      gcm2d_nv3089_blit();
      break;
    default: break;
  }
}

}  // namespace

const rsx_tile_accessor k_gcm2d_accessor = {accessor_resolve, accessor_write, nullptr};

gcm2d_switches gcm2d_read_switches() {
  gcm2d_switches s{};
  s.trace = atoi_or("GCM2D_TRACE", 0);
  s.unhandled_lines = atoi_or("GCM2D_DBG", 8);
  s.blit_lines = atoi_or("NV3089_DBG", 0);
  s.swizzle_blit = atoi_or("NV309E_BLIT", 1) != 0;
  s.row_copy = atoi_or("NV3089_ROWCOPY", 1) != 0;
  s.gate = env_text("NV3089_GATE");
  return s;
}

u32 gcm2d_resolve(bool main, u32 offset) { return cellGcmResolveLocated(main ? 0 : 1, offset); }

u64 gcm2d_guest_bound() { return vm_bound != 0 ? u64{vm_bound} : VM_GUEST_SPACE; }

u8* gcm2d_location_to_host(bool main, u32 offset, u32 size) {
  if (size == 0) return nullptr;
  const u32 ea = gcm2d_resolve(main, offset);
  // The sum is taken in 64 bits: 0xFFFFFFF0 + 0x20 gives 0x100000010 and is refused, where 32 bits
  // would wrap to 0x10 and pass.
  if (ea == 0 || u64{ea} + size > gcm2d_guest_bound()) return nullptr;
  return vm_base + ea;
}

void gcm2d_guest_copy(void* host_destination, const void* source, u32 length) {
  if (length == 0) return;
  const u32 ea = static_cast<u32>(static_cast<u8*>(host_destination) - vm_base);
  const u32 first = ea >> 7, last = static_cast<u32>((u64{ea} + length - 1) >> 7);
  u32 line = first;
  while (line <= last && !spu_line_is_watched(line << 7)) line++;
  // With no watched line the copy needs neither the lock nor a notification.
  if (line > last) {
    std::memmove(host_destination, source, length);
    return;
  }
  spu_lockline_lock();
  // The bytes go in before the notifications, and the lock spans both. The loop resumes at the
  // first watched line found above, since the ones before it were not watched. memmove is used
  // because a blit's source may overlap its destination.
  std::memmove(host_destination, source, length);
  for (; line <= last; line++)
    if (spu_line_is_watched(line << 7)) spu_resv_store_notify(line << 7);
  spu_lockline_unlock();
}

void gcm2d_method(u32 subchannel, u32 method, u32 data) {
  // Masked before tracing, because the trace tables have eight entries and are indexed by it.
  subchannel &= 7;
  if (VM_UNLIKELY(gcm2d_sw().trace != 0)) trace(subchannel, method, data);
  switch (subchannel & 6) {
    case 2: surface_method(method, data); break;
    case 4: image_method(subchannel, method, data); break;
    case 6: scaled_method(method, data); break;
    default:
      if (g_unhandled_lines.take(gcm2d_sw().unhandled_lines))
        std::printf("[GCM2D-UNH] subch %u method 0x%04X data=0x%08X\n", subchannel, method, data);
      break;
  }
}

void gcm2d_test_reset() {
  g_gcm2d = gcm2d_state{};
  g_gcm2d_switches.reset();
  g_unhandled_lines.seen.store(0);
  g_inline_lines.seen.store(0);
  g_swizzle_lines.seen.store(0);
  std::memset(&g_trace, 0, sizeof g_trace);
  gcm2d_blit_test_reset();
}
