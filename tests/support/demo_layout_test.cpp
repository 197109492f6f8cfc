// The demo title against its layout: the function table's rows, and the EBOOT.ELF that
// the build writes, whose entry OPD names the table's start function.
#include <cstdio>
#include <gtest/gtest.h>
#include "demo_functions.h"
#include "demo_layout.h"
#include "guest_endian.h"
#include "ppu/ftab.h"
#include "support/guest_kit.h"

namespace {

TEST(DemoTitle, TableRowsAreNamedForTheirAddressesAndEndWithAZeroRow) {
  ASSERT_GT(ppu_guest_function_count, 0u);
  for (u64 i = 0; i < ppu_guest_function_count; ++i) {
    const ppu_guest_function_row& row = ppu_guest_function_table[i];
    char name[16];
    std::snprintf(name, sizeof name, "func_%08X", static_cast<unsigned>(row.guest_addr));
    EXPECT_STREQ(reinterpret_cast<const char*>(row.name), name);
    EXPECT_NE(row.host_fn, 0u);
  }
  const ppu_guest_function_row& end = ppu_guest_function_table[ppu_guest_function_count];
  EXPECT_EQ(end.guest_addr | end.host_fn | end.name, 0u);
}

TEST(DemoTitle, EbootEntryOpdNamesTheRegisteredStartFunction) {
  std::vector<u8> image = kit_file_bytes(VELMORA_DEMO_EBOOT);
  kit_elf_view elf = kit_elf_read(image);
  ASSERT_TRUE(elf.ok) << VELMORA_DEMO_EBOOT;
  EXPECT_EQ(elf.entry, demo_entry);
  i64 opd_at = kit_elf_file_offset(elf, elf.entry, 8);
  ASSERT_GE(opd_at, 0);
  u32 code = be_load32(image.data() + opd_at);
  u32 toc = be_load32(image.data() + opd_at + 4);
  EXPECT_EQ(code, demo_fn_start);

  bool in_text = false;
  for (const kit_elf_phdr& h : elf.phdrs)
    if (h.type == 1 && (h.flags & 1) && code >= h.vaddr && code < h.vaddr + h.memsz) in_text = true;
  EXPECT_TRUE(in_text) << "the start function lies in the executable code segment";

  // The runtime's registration of the table finds the start function there. (Running
  // the demo is the end-to-end test's job: its entry grows with the demo.)
  ppu_guest_program_set(ppu_guest_function_table, ppu_guest_function_count);
  ppu_ftab_register_all();
  ppu_host_fn start = ppu_ftab_lookup(code);
  ASSERT_NE(start, nullptr) << "entry code 0x" << std::hex << code << " is not in the function table";
  EXPECT_EQ(start, &func_00010000);
  EXPECT_EQ(toc, demo_toc);
}

TEST(DemoTitle, ProcessParametersGiveThePrimaryThreadItsPriorityAndStack) {
  std::vector<u8> image = kit_file_bytes(VELMORA_DEMO_EBOOT);
  kit_elf_view elf = kit_elf_read(image);
  ASSERT_TRUE(elf.ok);
  int found = 0;
  for (const kit_elf_phdr& h : elf.phdrs) {
    if (h.type != 0x60000001) continue;
    ++found;
    ASSERT_LE(h.offset + 32, image.size());
    EXPECT_EQ(be_load32(image.data() + h.offset + 4), 0x13BCC5F6u);
    EXPECT_EQ(be_load32(image.data() + h.offset + 16), 1001u);
    EXPECT_EQ(be_load32(image.data() + h.offset + 20), 0x10000u);
  }
  EXPECT_EQ(found, 1);
}

}  // namespace
