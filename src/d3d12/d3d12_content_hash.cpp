/*
 * Tests guest memory by samples, so a change or an all-zero range shows without a full read. Both
 * entry points cut the range with clamp_length, read 8-byte words at the spacing step_of gives,
 * and finish at the range's tail. No state is kept between calls.
 */
#include "d3d12/d3d12_content_hash.h"

#include <cstring>

#include "gcm/gcm.h"
#include "ppu/vm.h"

namespace {

constexpr u64 k_basis = 0xCBF29CE484222325ull, k_prime = 0x100000001B3ull;
constexpr u64 k_io_page = 0x100000;

u64 word_at(u32 ea) {
  u64 w;
  std::memcpy(&w, vm_ptr(ea), sizeof w);  // little-endian: the host's order
  return w;
}

// The sample step of a range of n bytes.
u32 step_of(u32 n) { return n < 1025 ? 8 : n >> 7; }

// The length inside the guest space and, in the local window, before its end; 0 past it.
u32 clamp_length(u32 address, u32 length) {
  if (address >= D3D12_LOCAL_WINDOW_END) return 0;
  // Summed in 64 bits, as address + length can pass 4 GiB.
  u64 end = u64{address} + length;
  if (address >= D3D12_LOCAL_WINDOW_FIRST && end > D3D12_LOCAL_WINDOW_END) end = D3D12_LOCAL_WINDOW_END;
  if (end > VM_GUEST_SPACE) end = VM_GUEST_SPACE;
  return static_cast<u32>(end - address);
}

// True when any sampled byte of [address, address + n) is non-zero.
bool piece_has_data(u32 address, u32 n) {
  if (n < 8) {
    for (u32 i = 0; i < n; ++i)
      if (*vm_ptr(address + i) != 0) return true;
    return false;
  }
  const u32 s = step_of(n);
  for (u64 o = 0; o + 7 < n; o += s)
    if (word_at(address + static_cast<u32>(o)) != 0) return true;
  // The step can jump over the tail, so the last word and the last byte are read on their own.
  return word_at(address + n - 8) != 0 || *vm_ptr(address + n - 1) != 0;
}

}  // namespace

u32 d3d12_content_hash(u32 address, u32 length) {
  if (length == 0 || address == 0 || vm_base == nullptr) return 0;
  length = clamp_length(address, length);
  if (length == 0) return 0;
  u64 h = k_basis;
  if (length < 8) {
    for (u32 i = 0; i < length; ++i) h = (h ^ *vm_ptr(address + i)) * k_prime;
  } else {
    const u32 s = step_of(length);
    for (u64 o = 0;; o += s) {
      h = (h ^ word_at(address + static_cast<u32>(o))) * k_prime;
      // For length 20 the loop reads at 0 and 8, stops because 8 + 8 + 7 >= 20, and the word at 12
      // covers the tail.
      if (o + s + 7 >= length) break;
    }
    h = (h ^ word_at(address + length - 8)) * k_prime;
  }
  return static_cast<u32>(h >> 32) ^ static_cast<u32>(h);
}

u32 d3d12_guest_range_has_data(u32 location, u32 offset, u32 address, u32 length) {
  if (length == 0 || address == 0 || address >= D3D12_LOCAL_WINDOW_END || vm_base == nullptr) return 1;
  if (location != 2) {
    const u32 n = clamp_length(address, length);
    return n == 0 || piece_has_data(address, n) ? 1 : 0;
  }
  u64 end = u64{offset} + length;
  if (end > VM_GUEST_SPACE) end = VM_GUEST_SPACE;
  for (u64 at = offset; at < end;) {
    // Neighbouring IO pages can map to unrelated addresses, so each page is resolved alone: offset
    // 0xFFFF0 with length 0x20 becomes two pieces of 0x10 bytes.
    const u64 page_end = (at & ~(k_io_page - 1)) + k_io_page;
    const u64 piece_end = page_end < end ? page_end : end;
    const u32 ea = cellGcmResolveIO(static_cast<u32>(at));
    if (ea == 0 || ea == 0xFFFFFFFF || ea >= D3D12_LOCAL_WINDOW_END) return 1;
    const u32 n = clamp_length(ea, static_cast<u32>(piece_end - at));
    if (n == 0 || piece_has_data(ea, n)) return 1;
    at = piece_end;
  }
  return 0;
}
