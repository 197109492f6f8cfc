// The sampler cache: one sampler descriptor per distinct masked sampler key of a texture
// unit, in the shader-visible sampler heap (slots 0 and 1 hold the point-clamp and
// linear-wrap defaults, the rest fill up to the heap's size and are never emptied), with
// a 256-slot index that makes a repeated key one probe. Render thread only.
#pragma once
#include "d3d12/d3d12_device.h"
#include "d3d12/d3d12_limits.h"
#include "d3d12/d3d12_record.h"

// Slots of the sampler index.
inline constexpr u32 D3D12_SAMPLER_INDEX_SLOTS = 256;

// A unit's sampler key: address mode & 0x000F0F0F, filter & 0x07071FFF, control0 & 0x70
// and the border colour.
struct d3d12_sampler_key {
  u32 address, filter, control0, border;
};
d3d12_sampler_key d3d12_sampler_key_of(const bound_texture_unit& unit);
// The Direct3D sampler a key describes (HALYARD_ANISO raises linear mipmapped ones).
d3d12_sampler_state d3d12_sampler_state_of(const d3d12_sampler_key& key);
// The heap slot of a valid unit's sampler, created on first use; the default slot of
// the unit (0 for unit 0, 1 for the others) once the heap is full.
u32 d3d12_sampler_lookup(const bound_texture_unit& unit, u32 unit_index);

// For tests: forgets the keys and the index (the heap keeps its two defaults) and
// re-reads HALYARD_ANISO.
void d3d12_sampler_cache_test_reset();
