// Readback steps. Guest pixels are A, R, G, B (a big-endian A8R8G8B8 word), or R, G, B, A
// with TEX_RGBA (the 1x1 path always writes A, R, G, B). Main-memory destinations are IO
// offsets translated once per 1 MiB page; a pixel across two pages is written byte by
// byte through both. Nothing is written past the write limit (vm_bound, else the raw-SPU
// windows at 0xE0000000) or into an unmapped page. The bytes go straight into guest
// memory, not through the store protocol.
#include "d3d12/d3d12_readback.h"

#include <cstdio>
#include <cstring>

#include "d3d12/d3d12_target.h"
#include "d3d12/rsx_tex_format.h"
#include "d3d12/rsx_tex_swizzle.h"
#include "gcm/gcm.h"
#include "ppu/env_switch.h"
#include "ppu/vm.h"

d3d12_readback_state g_d3d12_readback;

namespace {

constexpr u32 k_slot_bytes = 256;
constexpr u32 k_guest_top = 0xE0000000;

struct readback_switches {
  bool main_dbg;  // MAIN_RB_DBG
};
env_switch_table<readback_switches> g_switches;
const readback_switches& sw() {
  return g_switches.get([] { return readback_switches{env_u32("MAIN_RB_DBG", 0, 0) != 0}; });
}

// Records the transition in the open list and notes it in the entry. Equal states return early,
// since Direct3D 12 rejects a transition whose before and after states match.
void to_state(colour_target_entry& e, d3d12_state to) {
  if (e.state == to) return;
  g_d3d12_device->barrier(g_d3d12.list, e.resource, static_cast<d3d12_state>(e.state), to);
  e.state = to;
}

bool power_of_two(u32 v) { return v != 0 && (v & (v - 1)) == 0; }

// Writes the four bytes at IO offset dest. page/base cache the last page's translation.
void write_pixel(u64 dest, const u8 px[4], u32 limit, u64& page, u32& base) {
  if (dest >= VM_GUEST_SPACE) return;
  const u64 p = dest >> 20;
  // The caller starts page at all ones, which no offset that passed the test above can give, so
  // the first pixel translates. An unmapped page is cached too, as base 0, and its other pixels
  // are skipped without another lookup.
  if (p != page) {
    page = p;
    base = cellGcmResolveIO(static_cast<u32>(p << 20));
  }
  const u32 in_page = static_cast<u32>(dest & 0xFFFFF);
  // 0xFFFFC is the last position at which four bytes fit in the 1 MiB page. At 0xFFFFE two bytes
  // belong here and two to the next page, which may map somewhere else.
  if (in_page <= 0xFFFFC) {
    if (base != 0 && u64{base} + in_page + 4 <= limit) std::memcpy(vm_ptr(base + in_page), px, 4);
    return;
  }
  for (u32 i = 0; i < 4; ++i) {
    const u64 at = dest + i;
    if (at >= VM_GUEST_SPACE) return;
    const u32 ea = cellGcmResolveIO(static_cast<u32>(at));
    if (ea != 0 && ea < limit) *vm_ptr(ea) = px[i];
  }
}

void copy_1x1(d3d12_backend_state& s) {
  d3d12_readback_state& rb = g_d3d12_readback;
  const u32 p = s.frame_index & 1;
  rb.slot_count[p] = 0;
  const d3d12_device_ops& dev = *g_d3d12_device;
  for (u32 i = 0; i < D3D12_COLOUR_TARGETS && rb.slot_count[p] < D3D12_READBACK_1X1_SLOTS; ++i) {
    colour_target_entry& e = g_d3d12_targets.colour[i];
    if (e.resource == 0 || e.used == 0 || e.guest_width != 1 || e.guest_height != 1 || e.format != D3D12_FMT_R8G8B8A8_UNORM)
      continue;
    // Only main memory is reached through the IO map: a local-memory offset translated
    // there would name unrelated main memory.
    if (e.location != D3D12_LOC_MAIN) continue;
    // The address is translated at copy time and kept with the slot, because frame begin writes by
    // address alone and does not look at the target again. An unmapped target takes no slot.
    const u32 ea = cellGcmResolveIO(e.offset);
    if (ea == 0) continue;
    // Creation can only fail while no slot is taken yet, so returning leaves the count at 0 and
    // frame begin reads nothing.
    if (rb.small[p] == 0) {
      const d3d12_resource_desc d = {D3D12_HEAP_READBACK, false, D3D12_READBACK_1X1_SLOTS * k_slot_bytes, 1, D3D12_FMT_UNKNOWN,
                                     0, D3D12_ST_COPY_DEST, false};
      if (dev.create_resource(s.device, d, &rb.small[p]) != D3D12_OK || rb.small[p] == 0) {
        rb.small[p] = 0;
        return;
      }
    }
    const u32 slot = rb.slot_count[p]++;
    rb.slot_address[p][slot] = ea;
    to_state(e, D3D12_ST_COPY_SOURCE);
    dev.copy_to_buffer_at(s.list, rb.small[p], u64{slot} * k_slot_bytes, e.resource, {D3D12_FMT_R8G8B8A8_UNORM, 1, 1, k_slot_bytes});
    to_state(e, D3D12_ST_PIXEL_SHADER_RESOURCE);
  }
}

void copy_main(d3d12_backend_state& s) {
  d3d12_readback_state& rb = g_d3d12_readback;
  d3d12_target_tables& t = g_d3d12_targets;
  rb.list_count = 0;
  rb.running = 0;
  if (!t.frame_needs_main_readback || t.colour_count == 0) return;
  for (u32 i = 0; i < t.colour_count && rb.list_count < D3D12_READBACK_MAIN_TARGETS; ++i) {
    const colour_target_entry& e = t.colour[i];
    if (e.resource == 0 || e.write_back == 0 || e.location != D3D12_LOC_MAIN || e.format != D3D12_FMT_R8G8B8A8_UNORM ||
        (e.guest_width == 1 && e.guest_height == 1))
      continue;
    d3d12_readback_entry& l = rb.list[rb.list_count++];
    l.target = i;
    // Layout comes first and the copies second, as the buffer must be large enough for all of them
    // before one is recorded. Each offset rounds up to 512 and each row to 256: with 700 bytes
    // used the next target starts at 1024, and a width of 100 gives a 400-byte row stored as 512.
    l.offset = (rb.running + 511) & ~u64{511};
    l.row_pitch = (e.host_width * 4 + 255) & ~255u;
    rb.running = l.offset + u64{e.host_height} * l.row_pitch;
  }
  if (rb.list_count == 0) return;
  const d3d12_device_ops& dev = *g_d3d12_device;
  if (rb.main == 0 || rb.main_capacity < rb.running) {
    // The old contents need not be carried over, because the list is rebuilt from offset 0 on each
    // call. The capacity goes to 0 with the handle, so after a failed creation the next call with
    // targets tries again.
    d3d12_defer_release(rb.main);
    rb.main = 0;
    rb.main_capacity = 0;
    const d3d12_resource_desc d = {D3D12_HEAP_READBACK, false, rb.running, 1, D3D12_FMT_UNKNOWN, 0, D3D12_ST_COPY_DEST, false};
    if (dev.create_resource(s.device, d, &rb.main) != D3D12_OK || rb.main == 0) {
      rb.main = 0;
      rb.list_count = 0;  // dropped for this frame; the targets keep their write-back flag
      return;
    }
    rb.main_capacity = rb.running;
  }
  for (u32 k = 0; k < rb.list_count; ++k) {
    colour_target_entry& e = t.colour[rb.list[k].target];
    to_state(e, D3D12_ST_COPY_SOURCE);
    dev.copy_to_buffer_at(s.list, rb.main, rb.list[k].offset, e.resource,
                          {D3D12_FMT_R8G8B8A8_UNORM, e.host_width, e.host_height, rb.list[k].row_pitch});
    to_state(e, D3D12_ST_PIXEL_SHADER_RESOURCE);
  }
}

void write_target(colour_target_entry& e, const d3d12_readback_entry& l, const u8* map, u32 limit) {
  const u32 gw = e.guest_width, gh = e.guest_height;
  const bool scaled = e.host_width != gw || e.host_height != gh;
  const bool swizzled = e.swizzled != 0 && power_of_two(gw) && power_of_two(gh);
  const u32 lw = rsx_tex_log2_ceil(gw), lh = rsx_tex_log2_ceil(gh);
  // A pitch smaller than the row is raised to it so that rows do not overlap: a 64-pixel target
  // with pitch 0 steps by 256 bytes.
  const u64 pitch = gw * 4u > e.pitch ? gw * 4u : e.pitch;
  const bool rgba = rsx_tex_rgba_order() != 0;  // TEX_RGBA, as the texture conversion reads it
  u64 page = ~0ull;
  u32 base = 0, nonzero = 0;
  for (u32 y = 0; y < gh; ++y) {
    // Nearest sample by integer scaling: for 720 guest rows from 1440 host rows, row 1 reads 2 and
    // row 719 reads 1438. y stays below gh, so the result stays below the host height.
    const u32 sy = scaled ? static_cast<u32>(u64{y} * e.host_height / gh) : y;
    const u8* row = map + l.offset + u64{sy} * l.row_pitch;
    for (u32 x = 0; x < gw; ++x) {
      const u32 sx = scaled ? static_cast<u32>(u64{x} * e.host_width / gw) : x;
      const u8* h = row + u64{sx} * 4;
      const u8 px[4] = {rgba ? h[0] : h[3], rgba ? h[1] : h[0], rgba ? h[2] : h[1], rgba ? h[3] : h[2]};
      if ((px[0] | px[1] | px[2] | px[3]) != 0) ++nonzero;
      const u64 dest = swizzled ? u64{e.offset} + 4 * u64{rsx_tex_morton(x, y, lw, lh)} : u64{e.offset} + y * pitch + 4 * u64{x};
      write_pixel(dest, px, limit, page, base);
    }
  }
  if (sw().main_dbg)
    std::fprintf(stderr, "[MAIN-RB] off=0x%08X %ux%u pitch=%u nz=%u\n", e.offset, gw, gh, e.pitch, nonzero);
}

}  // namespace

void d3d12_readback_test_reset() {
  g_d3d12_readback = {};
  g_switches.reset();
}

void d3d12_readback_frame_begin(d3d12_backend_state& s) {
  d3d12_readback_state& rb = g_d3d12_readback;
  const u32 p = s.frame_index & 1;
  if (rb.small[p] != 0 && rb.slot_count[p] > 0 && vm_base != nullptr) {
    void* map = nullptr;
    if (g_d3d12_device->map(rb.small[p], &map) == D3D12_OK && map != nullptr) {
      const u8* m = static_cast<const u8*>(map);
      for (u32 i = 0; i < rb.slot_count[p]; ++i) {
        const u32 a = rb.slot_address[p][i];
        if (a == 0 || a + 4 >= k_guest_top) continue;  // u32 arithmetic, as the address is
        const u8* px = m + i * k_slot_bytes;
        u8* g = vm_ptr(a);
        g[0] = px[3];
        g[1] = px[0];
        g[2] = px[1];
        g[3] = px[2];
      }
      g_d3d12_device->unmap(rb.small[p]);
    }
  }
  // The count is cleared even when mapping failed, so old pixels are dropped rather than written
  // at a later time.
  rb.slot_count[p] = 0;
}

void d3d12_readback_copies(d3d12_backend_state& s) {
  copy_1x1(s);
  copy_main(s);
}

void d3d12_readback_main_write(d3d12_backend_state& s) {
  d3d12_readback_state& rb = g_d3d12_readback;
  if (rb.list_count == 0 || rb.main == 0) return;
  (void)s;
  // The copies belong to the list just executed, so the mapped bytes are complete only once the
  // GPU has finished. The test above spares frames without copies this wait.
  d3d12_wait_for_gpu();
  void* map = nullptr;
  if (g_d3d12_device->map(rb.main, &map) != D3D12_OK || map == nullptr) return;
  // Subtracting 1 makes a vm_bound of 0 wrap to the largest value, so it picks k_guest_top just as
  // a bound above 0xE0000000 does; 0x10000000 is used as it is.
  const u32 limit = vm_bound - 1 < 0xDFFFFFFFu ? vm_bound : k_guest_top;
  for (u32 k = 0; k < rb.list_count; ++k) {
    colour_target_entry& e = g_d3d12_targets.colour[rb.list[k].target];
    if (vm_base != nullptr && e.guest_width != 0 && e.guest_height != 0)
      write_target(e, rb.list[k], static_cast<const u8*>(map), limit);
    // Hashing comes after the write, so that the stored hash describes the bytes now in guest
    // memory, this readback included.
    d3d12_target_content_hash(e.location, e.offset, e.byte_size, &e.hashed_address, &e.hashed_length, &e.content_hash);
    e.write_back = 0;
  }
  g_d3d12_device->unmap(rb.main);
  rb.list_count = 0;
}
