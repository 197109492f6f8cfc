// The string and memory functions of the process library, acting on guest memory in
// place. A range that would pass the top of the guest space is cut there, and a string
// that runs to the top ends there, so no host access leaves the reservation.
#include <cctype>
#include <cstring>

#include "lv2/sys_prx.h"
#include "ppu/vm.h"

namespace {

constexpr u64 k_space_top = 0x100000000ull;

// The part of [ea, ea + count) below the top of the guest space.
u64 cut(u32 ea, u64 count) {
  const u64 room = k_space_top - ea;
  return count < room ? count : room;
}

// The length of the guest string at ea, at most `max`, ending at the top of the space.
u64 guest_strnlen(u32 ea, u64 max) {
  const u64 n = cut(ea, max);
  const void* z = std::memchr(vm_ptr(ea), 0, static_cast<std::size_t>(n));
  return z != nullptr ? static_cast<u64>(static_cast<const u8*>(z) - vm_ptr(ea)) : n;
}

// Copies the source string (at most max characters) to dst and terminates it, both
// cut at the top of the guest space.
void copy_string(u32 dst, u32 src, u64 max) {
  const u64 room = cut(dst, max);
  u64 n = guest_strnlen(src, max);
  if (n > room) n = room;
  std::memmove(vm_ptr(dst), vm_ptr(src), static_cast<std::size_t>(n));
  if (n < cut(dst, ~0ull)) vm_ptr(dst)[n] = 0;
}

int compare(u32 a, u32 b, u64 max) {
  const u64 la = guest_strnlen(a, max), lb = guest_strnlen(b, max);
  // Each side is compared up to and including its terminator (one past a string cut
  // at the top reads as a terminator).
  const u64 n = (la < lb ? la : lb) + 1;
  for (u64 i = 0; i < n && i < max; i++) {
    const u8 ca = i < la ? vm_ptr(a)[i] : 0, cb = i < lb ? vm_ptr(b)[i] : 0;
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
  return 0;
}

}  // namespace

u64 _sys_strlen(SYS_PRX_ARGS) {
  const u32 s = lo32(a3);
  return s == 0 || vm_base == nullptr ? 0 : guest_strnlen(s, ~0ull);
}

u64 _sys_strcpy(SYS_PRX_ARGS) {
  if (lo32(a3) != 0 && lo32(a4) != 0 && vm_base != nullptr) copy_string(lo32(a3), lo32(a4), ~0ull);
  return a3;
}

u64 _sys_strncpy(SYS_PRX_ARGS) {
  if (lo32(a3) == 0 || lo32(a4) == 0 || vm_base == nullptr) return lv2_code(CELL_EFAULT);
  // strncpy: at most count characters, the rest of the count filled with zeros, no
  // terminator when the source is as long as the count.
  const u32 dst = lo32(a3), src = lo32(a4);
  const u64 room = cut(dst, a5);
  u64 n = guest_strnlen(src, a5);
  if (n > room) n = room;
  std::memmove(vm_ptr(dst), vm_ptr(src), static_cast<std::size_t>(n));
  std::memset(vm_ptr(dst) + n, 0, static_cast<std::size_t>(room - n));
  return 0;
}

u64 _sys_strcat(SYS_PRX_ARGS) {
  if (lo32(a3) == 0 || lo32(a4) == 0 || vm_base == nullptr) return lv2_code(CELL_EFAULT);
  const u64 end = lo32(a3) + guest_strnlen(lo32(a3), ~0ull);
  if (end < k_space_top) copy_string(static_cast<u32>(end), lo32(a4), ~0ull);
  return 0;
}

u64 _sys_strncat(SYS_PRX_ARGS) {
  if (lo32(a3) != 0 && lo32(a4) != 0 && vm_base != nullptr) {
    const u64 end = lo32(a3) + guest_strnlen(lo32(a3), ~0ull);
    if (end < k_space_top) copy_string(static_cast<u32>(end), lo32(a4), a5);
  }
  return a3;
}

u64 _sys_strcmp(SYS_PRX_ARGS) {
  if (lo32(a3) == 0 || lo32(a4) == 0 || vm_base == nullptr) return static_cast<u64>(-1);
  return static_cast<u64>(static_cast<i64>(compare(lo32(a3), lo32(a4), ~0ull)));
}

u64 _sys_strncmp(SYS_PRX_ARGS) {
  if (lo32(a3) == 0 || lo32(a4) == 0 || vm_base == nullptr) return static_cast<u64>(-1);
  return static_cast<u64>(static_cast<i64>(compare(lo32(a3), lo32(a4), a5)));
}

u64 _sys_memset(SYS_PRX_ARGS) {
  const u32 d = lo32(a3);
  if (d != 0 && vm_base != nullptr) std::memset(vm_ptr(d), static_cast<int>(a4 & 0xFF), static_cast<std::size_t>(cut(d, a5)));
  return a3;
}

u64 _sys_memcpy(SYS_PRX_ARGS) {
  const u32 d = lo32(a3), s = lo32(a4);
  if (d != 0 && s != 0 && vm_base != nullptr) {
    const u64 n = cut(d, cut(s, a5));
    std::memmove(vm_ptr(d), vm_ptr(s), static_cast<std::size_t>(n));
  }
  return a3;
}

u64 _sys_memcmp(SYS_PRX_ARGS) {
  const u32 x = lo32(a3), y = lo32(a4);
  if (x == 0 || y == 0 || vm_base == nullptr) return 0;
  const int r = std::memcmp(vm_ptr(x), vm_ptr(y), static_cast<std::size_t>(cut(x, cut(y, a5))));
  return static_cast<u64>(static_cast<i64>(r < 0 ? -1 : r > 0 ? 1 : 0));
}

u64 _sys_toupper(SYS_PRX_ARGS) {
  const int c = static_cast<int>(lo32(a3));
  return static_cast<u64>(static_cast<i64>(c >= 0 && c <= 255 ? std::toupper(c) : c));
}

u64 _sys_tolower(SYS_PRX_ARGS) {
  const int c = static_cast<int>(lo32(a3));
  return static_cast<u64>(static_cast<i64>(c >= 0 && c <= 255 ? std::tolower(c) : c));
}
