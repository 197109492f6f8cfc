// Fragment-program facts by SHADER_PROGRAM word. A hit compares the head, the tail and
// three sampled words with guest memory instead of rehashing the program; a miss reads
// the program once (length, hash, unit masks) and records where its inline constants lie.
#include <cstring>

#include "d3d12/d3d12_constants.h"
#include "gcm/gcm.h"
#include "ppu/vm.h"
#include "shaders/rsx_fp.h"
#include "shaders/rsx_fp_microcode.h"

namespace {

rsx_fp_analysis_entry g_entries[D3D12_FP_ANALYSIS_ENTRIES];

u32 raw_word(const u8* p) {
  u32 v;
  std::memcpy(&v, p, 4);
  return v;
}

void sample_offsets(u32 length, u32 out[3]) {
  out[0] = 4 * (length / 16);
  out[1] = 4 * (length / 8);
  out[2] = 4 * ((3 * length) / 16);
}

bool still_matches(const rsx_fp_analysis_entry& e, const u8* p) {
  if (std::memcmp(e.head, p, 16) != 0 || e.tail != raw_word(p + e.length - 16)) return false;
  u32 at[3];
  sample_offsets(e.length, at);
  for (u32 i = 0; i < 3; ++i)
    if (e.samples[i] != raw_word(p + at[i])) return false;
  return true;
}

void rebuild(rsx_fp_analysis_entry& e, u32 w, u32 a, const u8* p) {
  static const u8 k_all_units[16] = {0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F,
                                     0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F};
  constexpr u32 max = D3D12_FP_PROGRAM_MAX;
  e.program_word = w;
  e.address = a;
  u32 length = rsx_fp_length(p, max);
  e.length = length < 16 ? 16 : length;
  e.hash = rsx_fp_hash32(p, max);
  std::memcpy(e.head, p, 16);
  u32 at[3];
  sample_offsets(e.length, at);
  for (u32 i = 0; i < 3; ++i) e.samples[i] = raw_word(p + at[i]);
  e.tail = raw_word(p + e.length - 16);
  e.units_read = static_cast<u16>(rsx_fp_texture_units(p, max));
  e.flagged_units = static_cast<u16>(rsx_fp_flagged_texture_units(p, max, k_all_units));
  e.depth_compare_units = static_cast<u16>(rsx_fp_depth_compare_units(p, max, k_all_units));
  // The inline constants: a constant operand in a non-flow instruction means the next
  // 16 bytes are its constant.
  u32 count = 0;
  for (u32 offset = 0; offset + 16 <= e.length;) {
    rsx_fp_slot slot;
    rsx_fp_decode(p, offset, &slot);
    if (slot.has_const) {
      if (count < D3D12_FP_BLOCK_CONSTANTS && offset + 32 <= max) e.constant_offsets[count++] = static_cast<u16>(offset + 16);
      offset += 32;
    } else {
      offset += 16;
    }
    if (slot.is_end) break;
  }
  e.constant_count = static_cast<u16>(count);
}

}  // namespace

const rsx_fp_analysis_entry* rsx_fp_analysis(u32 w) {
  if (vm_base == nullptr) return nullptr;
  const u32 a = cellGcmResolveLocated((w & 3) == 1 ? 1 : 0, w & ~3u);
  if (a == 0xFFFFFFFFu) return nullptr;
  const u32 index = ((a >> 4) ^ ((w * 0x3779B1u) >> 16)) & (D3D12_FP_ANALYSIS_ENTRIES - 1);
  rsx_fp_analysis_entry& e = g_entries[index];
  // The guest space's slack past 4 GiB covers a program read from just below the top.
  const u8* p = vm_base + a;
  if (e.length != 0 && e.address == a && e.program_word == w && still_matches(e, p)) return &e;
  rebuild(e, w, a, p);
  return &e;
}

void d3d12_fp_analysis_test_reset() { std::memset(g_entries, 0, sizeof g_entries); }
