// The build-time fixture against its description: the generated executable is read
// back with be_load and must hold the program headers, process parameters, TLS
// template and entry OPD that kit_layout.json lays out.
#include <gtest/gtest.h>
#include "guest_endian.h"
#include "kit_layout_layout.h"
#include "support/guest_kit.h"

namespace {

std::vector<u8> fixture_image() { return kit_file_bytes(kit_fixture_path("kit_layout.elf")); }

TEST(KitElfFixture, ProgramHeadersAreTheDescribedOnes) {
  std::vector<u8> image = fixture_image();
  kit_elf_view elf = kit_elf_read(image);
  ASSERT_TRUE(elf.ok) << "not a readable 64-bit big-endian ELF (" << image.size() << " bytes)";
  EXPECT_EQ(elf.entry, kit_layout_entry);
  EXPECT_EQ(be_load16(image.data() + 18), 21) << "e_machine: PowerPC64";
  ASSERT_EQ(elf.phdrs.size(), std::size(kit_layout_phdrs));
  for (std::size_t i = 0; i < elf.phdrs.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "program header " << i);
    const elfgen_phdr_row& want = kit_layout_phdrs[i];
    EXPECT_EQ(elf.phdrs[i].type, want.type);
    EXPECT_EQ(elf.phdrs[i].vaddr, want.vaddr);
    EXPECT_EQ(elf.phdrs[i].filesz, want.filesz);
    EXPECT_EQ(elf.phdrs[i].memsz, want.memsz);
    EXPECT_EQ(elf.phdrs[i].flags, want.flags);
  }
}

TEST(KitElfFixture, SegmentsHoldTheDescribedBytes) {
  std::vector<u8> image = fixture_image();
  kit_elf_view elf = kit_elf_read(image);
  ASSERT_TRUE(elf.ok);

  // Process parameters: the record the loader reads, field by field.
  const kit_elf_phdr* params = nullptr;
  const kit_elf_phdr* tls = nullptr;
  for (const kit_elf_phdr& h : elf.phdrs) {
    if (h.type == 0x60000001) params = &h;
    if (h.type == 7) tls = &h;
  }
  ASSERT_NE(params, nullptr);
  ASSERT_GE(params->filesz, 32u);
  ASSERT_LE(params->offset + 32, image.size());
  const u8* rec = image.data() + params->offset;
  const elfgen_process_param& want = kit_layout_process_param;
  const u32 fields[] = {want.size, want.magic, want.version, want.sdk_version, want.primary_priority,
                        want.primary_stack_size, want.malloc_page_size, want.ppc_seg};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(be_load32(rec + 4 * i), fields[i]) << "process parameter word " << i;
  EXPECT_EQ(be_load32(rec + 4), 0x13BCC5F6u);
  EXPECT_EQ(be_load32(rec + 16), 1500u);

  // The TLS template is loaded: its bytes lie in the data segment's file bytes too.
  ASSERT_NE(tls, nullptr);
  i64 tls_at = kit_elf_file_offset(elf, tls->vaddr, tls->filesz);
  ASSERT_GE(tls_at, 0);
  EXPECT_EQ(static_cast<u64>(tls_at), tls->offset);
  EXPECT_EQ(be_load64(image.data() + tls_at), 0x0102030405060708u);

  // The entry OPD and the string after it.
  i64 opd_at = kit_elf_file_offset(elf, elf.entry, 8);
  ASSERT_GE(opd_at, 0);
  EXPECT_EQ(be_load32(image.data() + opd_at), kit_layout_code);
  EXPECT_EQ(be_load32(image.data() + opd_at + 4), kit_layout_toc);
  i64 text_at = kit_elf_file_offset(elf, kit_layout_greeting, 13);
  ASSERT_GE(text_at, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data() + text_at)), "hello, guest");
}

TEST(KitElfReader, RefusesFilesThatAreNotWhole64BitBigEndianElf) {
  std::vector<u8> good = fixture_image();
  ASSERT_TRUE(kit_elf_read(good).ok);
  struct Case {
    const char* what;
    std::size_t offset;  // byte to change, or the length to cut to when cut is set
    u8 value;
    bool cut;
  };
  const Case cases[] = {
      {"32-bit class", 4, 1, false},
      {"little-endian", 5, 1, false},
      {"bad magic", 1, 'e', false},
      {"shorter than the header", 63, 0, true},
      {"headers past the end", 64 + 56 * 2, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<u8> bad = good;
    if (c.cut) bad.resize(c.offset);
    else bad[c.offset] = c.value;
    EXPECT_FALSE(kit_elf_read(bad).ok);
  }
}

}  // namespace
