// Guest texts read by host code (file names, dialog texts): bounded by the caller's
// buffer and by the top of the guest space, whatever the guest left in memory.
#include <cstring>

#include "ppu/vm.h"

u32 vm_read_cstring(u32 ea, char* out, u32 size) {
  if (size == 0) return 0;
  if (vm_base == nullptr) {
    out[0] = '\0';
    return 0;
  }
  const u64 room = VM_GUEST_SPACE - ea;
  const u64 max = size - 1 < room ? size - 1 : room;
  const u8* src = vm_ptr(ea);
  const void* nul = std::memchr(src, 0, static_cast<std::size_t>(max));
  const u32 n = static_cast<u32>(nul ? static_cast<const u8*>(nul) - src : max);
  std::memcpy(out, src, n);
  out[n] = '\0';
  return n;
}
