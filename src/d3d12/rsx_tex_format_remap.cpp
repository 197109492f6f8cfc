// RSX texture remap words and channel masks: the selectors of a remap word (with the
// rewrites of the 16-bit two-channel formats), the Direct3D 12 component mapping with
// TEX_REMAP_ID and REMAPDBG, the gamma and biased-signed masks, and TEX_RGBA.
#include <cstdio>
#include <cstdlib>

#include "d3d12/rsx_tex_format.h"
#include "ppu/env_switch.h"

namespace {

struct format_switches {
  int rgba;       // TEX_RGBA (atoi)
  int remap_id;   // TEX_REMAP_ID (atoi): 1, 2 or 3 replace every mapping
  bool remapdbg;  // REMAPDBG
};
env_switch_table<format_switches> g_switches;

int atoi_of(const char* name) {
  const char* v = env_text(name);
  return v != nullptr ? std::atoi(v) : 0;
}

const format_switches& sw() {
  return g_switches.get([] { return format_switches{atoi_of("TEX_RGBA"), atoi_of("TEX_REMAP_ID"), env_present("REMAPDBG")}; });
}

// REMAPDBG's distinct (format byte, low 16 bits of the remap word) pairs.
struct remap_pair {
  u32 format, remap;
};
remap_pair g_remap_pairs[RSX_TEX_REMAP_REPORTS];
u32 g_remap_pair_count;

// The remap word as decoded: 0xAAE4 for a word whose low 16 bits are 0, and the low byte
// of the 16-bit two-channel formats rewritten.
u32 effective_remap(u32 remap, u32 format) {
  if ((remap & 0xFFFF) == 0) remap = 0xAAE4;
  if ((format & 0x9F) == 0x95 || (format & 0x9E) == 0x98) {
    const bool high = (remap >> 16) != 0;
    u32 low = remap & 0xFF;
    switch (low) {
      case 0x44: low = 0x55; break;
      case 0x4E: low = high ? 0xA9 : 0x99; break;
      case 0xE4: low = high ? 0x56 : 0x66; break;
      case 0xEE: low = 0xAA; break;
      default: break;
    }
    remap = (remap & ~0xFFu) | low;
  }
  return remap;
}

// The format's host component for each guest source channel A, R, G, B.
const u32* source_table(u32 format) {
  static constexpr u32 k_single[4] = {5, 0, 0, 0}, k_two[4] = {1, 0, 1, 0}, k_two_float[4] = {0, 1, 0, 1},
                       k_depth[4] = {0, 0, 0, 0}, k_colour[4] = {3, 0, 1, 2};
  const u32 base = format & 0x9F;
  if (base == 0x81 || base == 0x94) return k_single;
  if (base == 0x8B) return k_two;
  if (base == 0x9F) return k_two_float;
  if ((format & 0x9C) == 0x90) return k_depth;
  return k_colour;
}

void decode(u32 remap, u32 format, u32 selectors[4]) {
  const u32* table = source_table(format);
  for (u32 c = 0; c < 4; ++c) {  // A, R, G, B
    const u32 op = (remap >> (8 + 2 * c)) & 3, source = (remap >> (2 * c)) & 3;
    selectors[c] = op == 0 ? 4 : op == 1 ? 5 : table[source];
  }
}

// The mask bit of destination channel A, R, G, B.
constexpr u32 k_channel_bit[4] = {8, 1, 2, 4};

// Bits of the destination channels that read a texture component, split by whether
// their guest source channel is signed (filter bit 28 + source).
void channel_bits(u32 remap, u32 format, u32 filter, u32* signed_bits, u32* unsigned_bits) {
  const u32 word = effective_remap(remap, format);
  u32 selectors[4];
  decode(word, format, selectors);
  *signed_bits = *unsigned_bits = 0;
  for (u32 c = 0; c < 4; ++c) {
    if (selectors[c] > 3) continue;
    const u32 source = (word >> (2 * c)) & 3;
    if ((filter >> (28 + source) & 1) != 0) *signed_bits |= k_channel_bit[c];
    else *unsigned_bits |= k_channel_bit[c];
  }
}

bool one_of(u32 base, const u8* list, u32 n) {
  for (u32 i = 0; i < n; ++i)
    if (list[i] == base) return true;
  return false;
}

}  // namespace

int rsx_tex_rgba_order() { return sw().rgba; }

void rsx_tex_remap_decode(u32 remap, u32 format, u32 selectors[4]) { decode(effective_remap(remap, format), format, selectors); }

u32 d3d12_tex_component_mapping(u32 remap, u32 format) {
  const format_switches& v = sw();
  u32 s[4];
  rsx_tex_remap_decode(remap, format, s);
  if (v.remapdbg) {
    const u32 low = remap & 0xFFFF;
    bool seen = false;
    for (u32 i = 0; i < g_remap_pair_count && !seen; ++i) seen = g_remap_pairs[i].format == format && g_remap_pairs[i].remap == low;
    if (!seen && g_remap_pair_count < RSX_TEX_REMAP_REPORTS) {
      g_remap_pairs[g_remap_pair_count++] = {format, low};
      std::fprintf(stderr, "[REMAP] basef=0x%02X c1=0x%04X -> destR=%u destG=%u destB=%u destA=%u\n", format & 0x9F, low,
                   s[1], s[2], s[3], s[0]);
    }
  }
  if (v.remap_id == 1) return 0x1688;
  if (v.remap_id == 2) return 0x10D1;
  if (v.remap_id == 3) return 0x160A;
  return rsx_tex_encode_mapping(s[1], s[2], s[3], s[0]);
}

u32 rsx_tex_gamma_mask(u32 format, u32 remap, u32 filter, u32 address) {
  static constexpr u8 k_formats[] = {0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x8B,
                                     0x8D, 0x8E, 0x8F, 0x97, 0x9D, 0x9E};
  if (!one_of(format & 0x9F, k_formats, sizeof k_formats)) return 0;
  const u32 g = (address >> 20) & 0xF;
  if (g == 0) return 0;
  u32 signed_bits = 0, unsigned_bits = 0;
  channel_bits(remap, format, filter, &signed_bits, &unsigned_bits);
  return g & ~signed_bits & 0xFF;
}

u32 rsx_tex_signed_mask(u32 format, u32 remap, u32 filter, u32 address) {
  static constexpr u8 k_formats[] = {0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x8B, 0x8D, 0x8E, 0x8F,
                                     0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x97, 0x98, 0x9D, 0x9E};
  if (!one_of(format & 0x9F, k_formats, sizeof k_formats) || (address & 0x1000) == 0) return 0;
  u32 signed_bits = 0, mask = 0;
  channel_bits(remap, format, filter, &signed_bits, &mask);
  if ((format & 0x9E) == 0x94 && mask != 0) mask |= 0x10;
  return mask;
}

void rsx_tex_format_test_reset() {
  g_switches.reset();
  g_remap_pair_count = 0;
}
