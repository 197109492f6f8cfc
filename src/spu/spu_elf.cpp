// Loading and sizing a big-endian 32-bit SPU ELF (see spu_workload.h). Every bound is
// checked on 64-bit sums, so a huge size or offset cannot wrap past it.
#include <cstring>

#include "guest_endian.h"
#include "spu/spu_workload.h"

namespace {

constexpr u64 k_header_size = 52;

bool elf32_be(const u8* p, u64 length) {
  return p != nullptr && length >= k_header_size && p[0] == 0x7F && p[1] == 'E' && p[2] == 'L' && p[3] == 'F' &&
         p[4] == 1 && p[5] == 2;
}

}  // namespace

int spu_elf_load_ls(const void* image, u64 length, u8* ls, u32* entry) {
  const u8* p = static_cast<const u8*>(image);
  if (ls == nullptr || !elf32_be(p, length)) return 0;
  const u32 e_entry = be_load32(p + 24);
  const u64 phoff = be_load32(p + 28);
  const u16 stride_field = be_load16(p + 42);
  const u64 stride = stride_field >= 33 ? stride_field : 32;
  const u32 count = be_load16(p + 44);
  for (u32 i = 0; i < count; i++) {
    const u64 at = phoff + stride * i;
    if (at + 32 > length) break;
    const u8* h = p + at;
    if (be_load32(h) != 1) continue;
    const u64 offset = be_load32(h + 4), target = be_load32(h + 8);
    const u64 filesz = be_load32(h + 16), memsz = be_load32(h + 20);
    if (target + memsz > SPU_LS_SIZE) return 0;
    if (offset + filesz > length) return 0;
    // A file size beyond the memory size copies the memory size only: the copy stays
    // inside the segment, and so inside the local store.
    const u64 copy = filesz < memsz ? filesz : memsz;
    std::memcpy(ls + target, p + offset, copy);
    std::memset(ls + target + copy, 0, memsz - copy);
  }
  if (entry) *entry = e_entry;
  return 1;
}

u32 spu_elf_image_size(const void* image, u64 available) {
  const u8* p = static_cast<const u8*>(image);
  if (!elf32_be(p, available)) return 0;
  u64 size = be_load32(p + 32) + static_cast<u64>(be_load16(p + 48)) * be_load16(p + 46);
  const u64 phoff = be_load32(p + 28), phentsize = be_load16(p + 42);
  const u32 phnum = be_load16(p + 44);
  for (u32 i = 0; i < phnum; i++) {
    const u64 h = phoff + phentsize * i;
    if (h + 20 > available) break;  // the file-size word must lie within the bytes
    const u64 end = static_cast<u64>(be_load32(p + h + 4)) + be_load32(p + h + 16);
    if (end > size) size = end;
    if (phentsize == 0) break;
  }
  const u64 shoff = be_load32(p + 32), shentsize = be_load16(p + 46);
  const u32 shnum = be_load16(p + 48);
  for (u32 i = 0; i < shnum; i++) {
    const u64 h = shoff + shentsize * i;
    if (h + 24 > available) break;  // the size word must lie within the bytes
    if (be_load32(p + h + 4) != 8) {
      const u64 end = static_cast<u64>(be_load32(p + h + 16)) + be_load32(p + h + 20);
      if (end > size) size = end;
    }
    if (shentsize == 0) break;
  }
  return static_cast<u32>(size < available ? size : available);
}
