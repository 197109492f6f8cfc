// bind_texture: the bound-texture table that every later record copies, and the atlas
// (the last B8 texture bound), which the basic path's textured pipeline samples.
#include <cstdio>
#include <cstring>

#include "d3d12/d3d12_record.h"
#include "d3d12/d3d12_state.h"
#include "gcm/gcm.h"
#include "gcm/rsx_state.h"
#include "ppu/ppu_diag.h"
#include "ppu/vm.h"

namespace {

// Decodes a texture unit's registers when a texture is bound and stores the result in the capture
// state. bind_texture first runs the optional diagnostics, then fills the unit's table entry if
// the format can be sampled, and finally updates the single atlas record, which is shared by all
// units. The table's address comes from texture_address, which may switch memories depending on
// the switches, while the atlas uses the plain located address.
constexpr u32 k_format_b8 = 0x81;
// Formats the replay can sample (format byte without the linear and unnormalised bits).
constexpr u8 k_bindable_formats[] = {0x81, 0x85, 0x86, 0x87, 0x88, 0x8B, 0x90, 0x91,
                                     0x92, 0x93, 0x94, 0x95, 0x9A, 0x9C, 0x9F};
// Guest addresses at and above this are the raw SPU windows, never texture memory.
constexpr u32 k_probe_limit = 0xE0000000;

// Expects the format byte already masked with 0x9F; for example 0xA5 must arrive as 0x85 to be
// found.
bool bindable(u32 masked) {
  for (u8 f : k_bindable_formats)
    if (f == masked) return true;
  return false;
}

u32 located(u32 offset, bool local) { return cellGcmResolveLocated(local ? 1 : 0, offset); }

// Non-zero bytes among every 7th of the first `bytes` at ea.
u32 probe_nonzero(u32 ea, u32 bytes) {
  u32 n = 0;
  // For 4096 bytes this reads 586 samples. The sum is cut to 32 bits so that the index stays a
  // guest address.
  for (u32 i = 0; i < bytes; i += 7) n += vm_base[static_cast<u32>(ea + i)] != 0 ? 1 : 0;
  return n;
}

// Counts of distinct diagnostic keys already printed.
template <u32 N>
struct seen_keys {
  u64 keys[N];
  u32 count;
  bool first(u64 key) {
    for (u32 i = 0; i < count; ++i)
      if (keys[i] == key) return false;
    // Once the table is full new keys are reported as seen, so a diagnostic prints at most N lines
    // instead of repeating itself.
    if (count >= N) return false;
    keys[count++] = key;
    return true;
  }
};
seen_keys<256> g_texfmt_all;
seen_keys<64> g_texfmtdbg;
seen_keys<32> g_probe_offsets;
diag_budget g_bind_lines, g_cube_lines, g_movie_lines;

void bind_diagnostics(u32 unit, const rsx_texture_unit& t, u32 fmt, u32 w, u32 h) {
  const d3d12_capture_switches& sw = d3d12_capture_switch_values();
  const u32 pitch = t.control3 & 0xFFFFF;
  // The parts do not overlap: format in bits 0 to 7, offset in 8 to 39, unit from 40 up. Two
  // different combinations therefore cannot share a key.
  if (sw.texfmt_all && g_texfmt_all.first(static_cast<u64>(unit) << 40 ^ static_cast<u64>(t.offset) << 8 ^ fmt))
    std::printf("[TEXFMT_ALL] unit=%u fmt=0x%02X %ux%u pitch=%u off=0x%08X remap=0x%08X ctrl0=0x%08X filter=0x%08X%c",
                unit, fmt, w, h, pitch, t.offset, t.control1, t.control0, t.filter, '\n');
  // The budget is taken last in the condition, so bindings that fail the other tests do not use it
  // up.
  if (sw.cubedbg && (t.format & 4) != 0 && g_cube_lines.take(8))
    std::printf("[CUBE] unit=%u offset=0x%08X %ux%u fmt=0x%02X raw_format=0x%08X (cubemap bit SET)%c", unit, t.offset, w,
                h, fmt, t.format, '\n');
  if (g_bind_lines.take(10))
    std::printf("[D3D12] bind_texture(unit=%u, offset=0x%X, fmt=0x%02X, %ux%u)\n", unit, t.offset, fmt, w, h);
  // The null check is needed here because bind_texture runs the diagnostics before its own test of
  // vm_base.
  if (sw.movie_bind && vm_base != nullptr && ((w == 640 && h == 360) || (w == 320 && h == 180)) &&
      g_movie_lines.take(24)) {
    const u32 bytes = w * h * 4;
    const u32 local = cellGcmResolveLocated(1, t.offset), main = cellGcmResolveLocated(0, t.offset);
    u32 nl = 0, nm = 0;
    // Every 137th byte is enough to tell which memory holds the picture: 640x360 takes 6728
    // samples from each.
    for (u32 i = 0; i < bytes; i += 137) {
      nl += vm_base[static_cast<u32>(local + i)] != 0 ? 1 : 0;
      nm += vm_base[static_cast<u32>(main + i)] != 0 ? 1 : 0;
    }
    std::printf("[mv-bind] unit=%u fmt=0x%02X loc=%u %ux%u off=0x%X | LOCAL ea=0x%08X nz=%u | MAIN ea=0x%08X nz=%u\n",
                unit, fmt, t.format & 3, w, h, t.offset, local, nl, main, nm);
  }
  if (sw.texfmtdbg) {
    const u32 mips = t.format >> 16;
    const u64 key = static_cast<u64>(unit) << 56 ^ static_cast<u64>(fmt) << 48 ^ static_cast<u64>(w) << 32 ^
                    static_cast<u64>(h) << 16 ^ t.offset ^ static_cast<u64>(mips) << 24;
    if (g_texfmtdbg.first(key))
      std::printf("[TEXFMT] unit=%u fmt=0x%02X %ux%u mips=%u cube=%d off=0x%X%c", unit, fmt, w, h, mips,
                  (t.format & 4) != 0 ? 1 : 0, t.offset, '\n');
  }
}

// The address the unit's data is read from: located in its memory, or resolved through
// the IO map first (TEX_RESOLVE_AUTO), or the other memory when only that one holds
// data (TEX_PROBE).
u32 texture_address(const rsx_texture_unit& t, u32 w, u32 h) {
  const d3d12_capture_switches& sw = d3d12_capture_switch_values();
  const bool local = (t.format & 3) == 1;
  u32 ea = located(t.offset, local);
  if (sw.tex_resolve_auto) {
    const u32 io = cellGcmResolveIO(t.offset);
    // An offset the IO map does not know gives 0, and the located address stays.
    if (io != 0) ea = io;
  }
  if (sw.tex_probe && static_cast<u64>(w) * h > 1) {
    const u32 other = located(t.offset, !local);
    // Half the texel count, capped at 4096, is probed: 64x64 gives 2048 bytes, 1280x720 the full
    // 4096.
    const u64 half = static_cast<u64>(w) * h / 2;
    const u32 bytes = half < 4096 ? static_cast<u32>(half) : 4096;
    // The other memory is considered only if all samples at the chosen address are zero, and
    // neither address may reach the raw SPU windows.
    if (ea < k_probe_limit && other < k_probe_limit && other != ea && probe_nonzero(ea, bytes) == 0) {
      const u32 found = probe_nonzero(other, bytes);
      if (found != 0) {
        // Only the message is limited to once per offset; the switch of address below happens on
        // each bind.
        if (g_probe_offsets.first(t.offset))
          std::printf("[TEX_PROBE] 0x%08X: %s empty, using %s (%u non-zero)%c", t.offset, local ? "local" : "main",
                      local ? "main" : "local", found, '\n');
        ea = other;
      }
    }
  }
  return ea;
}

}  // namespace

void bind_texture(void*, u32 unit, const rsx_texture_unit* texture) {
  d3d12_capture_state& c = g_d3d12.capture;
  const rsx_texture_unit& t = *texture;
  const u32 fmt = (t.format >> 8) & 0xFF;
  // Width sits in the upper half and height in the lower: 0x050002D0 is 1280x720.
  const u32 w = t.image_rect >> 16, h = t.image_rect & 0xFFFF;
  bind_diagnostics(unit, t, fmt, w, h);
  // An empty size, or guest memory not yet set up, leaves both the unit's earlier entry and the
  // atlas untouched.
  if (vm_base == nullptr || w == 0 || h == 0) return;
  const u32 masked = fmt & 0x9F;
  // A format that cannot be sampled also leaves the unit's earlier entry in place.
  if (unit < D3D12_TEXTURE_UNITS && bindable(masked)) {
    bound_texture_unit& b = c.bound_texture_table[unit];
    b.address = texture_address(t, w, h);
    b.offset = t.offset;
    b.width = w;
    b.height = h;
    b.format = fmt;
    b.remap = t.control1;
    b.mip_count = t.format >> 16;
    b.pitch = t.control3 & 0xFFFFF;
    b.cube = (t.format >> 2) & 1;
    b.valid = 1;
    b.address_mode = t.address;
    b.filter = t.filter;
    b.control0 = t.control0;
    b.border_colour = t.border_colour;
    b.location = (t.format & 3) == 2 ? 2 : 1;
  }
  if (masked == k_format_b8) {
    c.atlas.address = located(t.offset, (t.format & 3) == 1);
    // Must compare before the new size is stored. A changed size invalidates the uploaded texture,
    // while the same size keeps it and only marks it dirty below.
    if (c.atlas.width != w || c.atlas.height != h) c.atlas.uploaded = false;
    c.atlas.width = w;
    c.atlas.height = h;
    c.atlas.bound = true;
    c.atlas.dirty = true;
  } else {
    // Binding any other format, on whichever unit, ends the atlas binding but keeps its address
    // and size.
    c.atlas.bound = false;
  }
}

void d3d12_texture_bind_test_reset() {
  g_texfmt_all = {};
  g_texfmtdbg = {};
  g_probe_offsets = {};
  for (diag_budget* b : {&g_bind_lines, &g_cube_lines, &g_movie_lines}) b->seen.store(0);
}
