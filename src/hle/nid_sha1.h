// The one SHA-1 of the runtime, used to compute firmware NIDs from function names.
#pragma once
#include "guest_types.h"

struct nid_sha1_state {
  u32 h[5];
  u64 length;   // bytes hashed so far
  u8 block[64]; // pending bytes of the current block
};

void nid_sha1_init(nid_sha1_state* st);
void nid_sha1_update(nid_sha1_state* st, const void* data, std::size_t size);
void nid_sha1_final(nid_sha1_state* st, u8 digest[20]);
// The core registrar's name for the same update.
inline void ppu_hle_sha1_update(nid_sha1_state* st, const void* data, std::size_t size) {
  nid_sha1_update(st, data, size);
}

// The 16 bytes appended to every name before hashing.
inline constexpr u8 nid_suffix[16] = {0x67, 0x59, 0x65, 0x99, 0x04, 0x25, 0x04, 0x90,
                                      0x56, 0x64, 0x27, 0x49, 0x94, 0x89, 0x74, 0x1A};
// SHA-1(name + suffix); the first four digest bytes read little-endian.
u32 nid_of_name(const char* name);
