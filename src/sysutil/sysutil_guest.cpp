// Bounded access to guest memory for the system-utility calls: guest texts are read up
// to the top of the 4 GiB space and never past it, and records are written only where
// they fit below it.
#include <cstring>

#include "ppu/ppu_limits.h"
#include "sysutil/sysutil_internal.h"

std::size_t sysutil_read_guest_text(u32 ea, char* out, std::size_t cap) {
  if (cap == 0) return 0;
  std::size_t n = 0;
  if (vm_base != nullptr && ea != 0) {
    const u64 room = VM_GUEST_SPACE - ea;  // bytes up to the top of the space
    const std::size_t limit = room < cap - 1 ? static_cast<std::size_t>(room) : cap - 1;
    const u8* p = vm_base + ea;
    while (n < limit && p[n] != 0) {
      out[n] = static_cast<char>(p[n]);
      ++n;
    }
  }
  out[n] = '\0';
  return n;
}

bool sysutil_guest_range_ok(u32 ea, u64 size) {
  return vm_base != nullptr && static_cast<u64>(ea) + size <= VM_GUEST_SPACE;
}

void sysutil_write_guest_bytes(u32 ea, const void* src, std::size_t size) {
  std::memcpy(vm_base + ea, src, size);
}
