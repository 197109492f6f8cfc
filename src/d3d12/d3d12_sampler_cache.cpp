// d3d12_sampler_lookup: the key's index slot; its sampler slot when that holds the key;
// else the first slot of the cache holding it (the index repaired); else a new sampler
// while the heap has room; else the unit's default. The slots in use are counted by the
// backend state's sampler_cursor (2 after bring-up wrote the defaults).
#include "d3d12/d3d12_sampler_cache.h"

#include <cfloat>
#include <cstring>

#include "d3d12/d3d12_state.h"
#include "ppu/env_switch.h"

namespace {

// Turns a texture unit's raw sampler words into a heap slot, reusing a slot whose key matches in
// all four words. A lookup masks the unit into a key, hashes it to an index entry and checks that
// entry against the stored key; failing that it scans, and only then translates the key and writes
// a descriptor. The index is just a hint, so a stale or colliding entry costs a scan and not a
// wrong sampler. Keys and heap share one numbering: keys[s] describes heap slot s.
struct sampler_cache {
  d3d12_sampler_key keys[D3D12_SAMPLER_HEAP_SLOTS];
  u16 index[D3D12_SAMPLER_INDEX_SLOTS];
};
sampler_cache g_cache;

// HALYARD_ANISO: 8 unset; above 16 counts as 16, below 1 as 1.
env_switch_table<u32> g_aniso;
u32 aniso_switch() {
  return g_aniso.get([] {
    const u32 v = env_u32("HALYARD_ANISO", 8, 10);
    return v > 16 ? 16u : (v < 1 ? 1u : v);
  });
}

constexpr u32 k_anisotropy[8] = {1, 2, 4, 6, 8, 10, 12, 16};
constexpr u32 k_filter_anisotropic = 0x55;
constexpr u32 k_compare_never = 1;
enum : u32 { k_wrap = 1, k_mirror = 2, k_clamp = 3, k_border = 4, k_mirror_once = 5 };

u32 address_of(u32 rsx) {
  switch (rsx) {
    case 2: return k_mirror;
    case 3: return k_clamp;
    case 4: return k_border;
    case 5: return k_clamp;
    case 6:
    case 7:
    case 8: return k_mirror_once;
    default: return k_wrap;
  }
}

bool same(const d3d12_sampler_key& a, const d3d12_sampler_key& b) {
  return a.address == b.address && a.filter == b.filter && a.control0 == b.control0 && a.border == b.border;
}

}  // namespace

d3d12_sampler_key d3d12_sampler_key_of(const bound_texture_unit& t) {
  return {t.address_mode & 0x000F0F0Fu, t.filter & 0x07071FFFu, t.control0 & 0x70u, t.border_colour};
}

d3d12_sampler_state d3d12_sampler_state_of(const d3d12_sampler_key& k) {
  d3d12_sampler_state s{};
  // For a filter of 0x02060000 m is 6 and g is 2, so min, mag and mip are all linear.
  const u32 m = (k.filter >> 16) & 7, g = (k.filter >> 24) & 7;
  const bool min_linear = m == 2 || m == 4 || m == 6 || m == 7;
  const bool mag_linear = g == 2 || g == 4;
  const bool mip_linear = m >= 5;
  u32 a = k_anisotropy[(k.control0 >> 4) & 7];
  // The switch only raises the level, and only for a minifier that uses mip levels; a key that
  // asks for 16 keeps 16.
  if (min_linear && m >= 3 && mag_linear && aniso_switch() > a) a = aniso_switch();
  if (a >= 2 && min_linear && mag_linear) {
    s.filter = k_filter_anisotropic;
    s.max_anisotropy = a;
  } else {
    // Bit 4 is min, bit 2 is mag and bit 0 is mip, so m = 2 with g = 2 gives 0x14.
    s.filter = (u32{min_linear} << 4) | (u32{mag_linear} << 2) | u32{mip_linear};
    s.max_anisotropy = 1;
  }
  s.address_u = address_of(k.address & 0xF);
  s.address_v = address_of((k.address >> 8) & 0xF);
  s.address_w = address_of((k.address >> 16) & 0xF);
  // The low 13 bits are two's complement with 8 fraction bits: 0x1F80 is 8064 - 8192 = -128, a
  // bias of -0.5.
  const i32 bias = static_cast<i32>(k.filter & 0x1FFF) - ((k.filter & 0x1000) != 0 ? 0x2000 : 0);
  s.mip_lod_bias = static_cast<f32>(bias) / 256.0f;
  s.comparison = k_compare_never;
  s.border[0] = static_cast<f32>((k.border >> 16) & 0xFF) / 255.0f;
  s.border[1] = static_cast<f32>((k.border >> 8) & 0xFF) / 255.0f;
  s.border[2] = static_cast<f32>(k.border & 0xFF) / 255.0f;
  s.border[3] = static_cast<f32>(k.border >> 24) / 255.0f;
  s.min_lod = 0.0f;
  // Without a mipmapped minifier the range is closed at 0, which pins sampling to the top level.
  s.max_lod = m >= 3 ? FLT_MAX : 0.0f;
  return s;
}

u32 d3d12_sampler_lookup(const bound_texture_unit& t, u32 unit) {
  d3d12_backend_state& st = g_d3d12;
  const u32 fallback = unit == 0 ? 0 : 1;
  if (st.sampler_heap == 0) return fallback;
  u32& count = st.sampler_cursor;
  if (count < 2) count = 2;
  const d3d12_sampler_key k = d3d12_sampler_key_of(t);
  const u32 h = ((k.address ^ (k.control0 << 7) ^ (k.filter * 0x9B1u) ^ k.border) >> 4) & 0xFF;
  const u32 s = g_cache.index[h];
  // The lower bound rejects the zeroed entries of an unused index, the upper one slots not handed
  // out yet.
  if (s >= 2 && s < count && same(g_cache.keys[s], k)) return s;
  for (u32 i = 2; i < count; ++i) {
    if (same(g_cache.keys[i], k)) {
      g_cache.index[h] = static_cast<u16>(i);
      return i;
    }
  }
  if (count >= D3D12_SAMPLER_HEAP_SLOTS) return fallback;
  const u32 slot = count++;
  g_cache.keys[slot] = k;
  g_cache.index[h] = static_cast<u16>(slot);
  g_d3d12_device->create_sampler_state(st.device, st.sampler_heap, slot, d3d12_sampler_state_of(k));
  return slot;
}

void d3d12_sampler_cache_test_reset() {
  std::memset(&g_cache, 0, sizeof g_cache);
  g_aniso.reset();
}
