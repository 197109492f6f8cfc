// A reader of ELF headers for tests: just enough to check fixtures and to build
// corrupt variants of them at known offsets.
#include "guest_endian.h"
#include "guest_kit.h"

namespace {
// Parsing checks the identification, copies the needed header fields, then walks the program
// headers, and sets ok only once the last of them fits in the image. A refused image can still
// leave some fields filled, so ok must be tested first.
constexpr u64 ELF_HEADER_SIZE = 64;
constexpr u64 ELF_PHDR_SIZE = 56;
}  // namespace

kit_elf_view kit_elf_read(const std::vector<u8>& image) {
  kit_elf_view v{};
  const u8* p = image.data();
  u64 size = image.size();
  if (size < ELF_HEADER_SIZE || p[0] != 0x7F || p[1] != 'E' || p[2] != 'L' || p[3] != 'F' || p[4] != 2 || p[5] != 2)
    return v;
  v.entry = be_load64(p + 24);
  v.phoff = be_load64(p + 32);
  v.phentsize = be_load16(p + 54);
  v.phnum = be_load16(p + 56);
  if (v.phentsize < ELF_PHDR_SIZE) return v;
  for (u64 i = 0; i < v.phnum; ++i) {
    u64 at = v.phoff + i * v.phentsize;
    // Testing at > size first keeps size - at from wrapping. With 56-byte headers from offset 64,
    // an image cut to 176 bytes leaves 0 for the third.
    if (at > size || size - at < ELF_PHDR_SIZE) return v;
    const u8* h = p + at;
    v.phdrs.push_back({be_load32(h), be_load32(h + 4), be_load64(h + 8), be_load64(h + 16), be_load64(h + 32),
                       be_load64(h + 40)});
  }
  v.ok = true;
  return v;
}

i64 kit_elf_file_offset(const kit_elf_view& elf, u64 ea, u64 size) {
  for (const kit_elf_phdr& h : elf.phdrs) {
    // Compared by subtraction so that ea + size cannot overflow. With filesz 0x100, an 8-byte
    // range starting 0xFC into the segment has 4 bytes left and is passed over.
    if (h.type != 1 || ea < h.vaddr || ea - h.vaddr > h.filesz || h.filesz - (ea - h.vaddr) < size) continue;
    return static_cast<i64>(h.offset + (ea - h.vaddr));
  }
  return -1;
}
