// The renderer's one test of whether guest memory changed: a sampled FNV-1a hash of a
// guest range, and the matching emptiness test. Both read guest memory through vm_base
// and never outside the guest space or past the end of the local-memory window.
#pragma once
#include "guest_types.h"

// Guest addresses of RSX local memory: hashes and samples stop at its end.
inline constexpr u32 D3D12_LOCAL_WINDOW_FIRST = 0xC0000000;
inline constexpr u32 D3D12_LOCAL_WINDOW_END = 0xD0000000;

// Sampled 64-bit FNV-1a of [address, address + length) folded to 32 bits: every 8
// bytes up to 1,024 bytes, else length / 128 apart, always with the last 8 bytes;
// below 8 bytes every byte. 0 for length 0, address 0, an address past the local
// window, or no guest memory.
u32 d3d12_content_hash(u32 address, u32 length);
// 0 when every sampled byte of the range is zero, else 1 (also when it cannot tell).
// location 2 walks main memory by its 1 MiB IO pages from offset (an unmapped page
// answers 1); any other location samples from address.
u32 d3d12_guest_range_has_data(u32 location, u32 offset, u32 address, u32 length);
