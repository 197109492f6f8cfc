// Guest memory through the kit: big-endian at the guest address, bounded by 4 GiB.
#include <cstring>
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>
#include "ppu/vm.h"
#include "support/guest_kit.h"

namespace {

TEST(KitGuestMemory, StoresLandBigEndianAtTheirGuestAddress) {
  kit_guest_space();
  struct Case {
    int width;
    u32 ea;
    u64 value;
  };
  const Case cases[] = {
      {1, 0x00010000, 0xA5},
      {2, 0x00010011, 0xBEEF},              // unaligned
      {4, 0x10000002, 0x11223344},          // unaligned, user memory
      {8, 0x00020008, 0x0102030405060708},
      {8, 0xFFFFFFF8, 0xF0E0D0C0B0A09080},  // the last doubleword of the space
  };
  for (const Case& c : cases) {
    // Names the case in each failure message, since the one loop body serves every width and
    // address.
    SCOPED_TRACE(testing::Message() << "width " << c.width << " at 0x" << std::hex << c.ea);
    switch (c.width) {
      case 1: kit_write8(c.ea, static_cast<u8>(c.value)); break;
      case 2: kit_write16(c.ea, static_cast<u16>(c.value)); break;
      case 4: kit_write32(c.ea, static_cast<u32>(c.value)); break;
      default: kit_write64(c.ea, c.value); break;
    }
    // Checks raw guest bytes without the read helpers, so a write and a read that swap alike can't
    // hide a wrong order. For width 2 and 0xBEEF, byte 0 is the value shifted by 8, 0xBE, and byte
    // 1 is 0xEF.
    for (int i = 0; i < c.width; ++i)
      EXPECT_EQ(vm_ptr(c.ea)[i], static_cast<u8>(c.value >> (8 * (c.width - 1 - i)))) << "byte " << i;
    u64 back = c.width == 1 ? kit_read8(c.ea) : c.width == 2 ? kit_read16(c.ea)
             : c.width == 4 ? kit_read32(c.ea) : kit_read64(c.ea);
    EXPECT_EQ(back, c.value);
  }
}

TEST(KitGuestMemory, BytesAndStringsRoundTrip) {
  const u8 bytes[] = {1, 2, 3, 4, 5};
  kit_write_bytes(0x00030000, bytes, sizeof bytes);
  u8 back[5] = {};
  kit_read_bytes(0x00030000, back, sizeof back);
  EXPECT_EQ(std::memcmp(back, bytes, sizeof bytes), 0);

  kit_write_string(0x00030100, "dev_hdd0");
  // "dev_hdd0" has eight characters, so its terminator belongs at offset 8.
  EXPECT_EQ(kit_read8(0x00030100 + 8), 0) << "the terminator is written";
  EXPECT_EQ(kit_read_string(0x00030100), "dev_hdd0");
  EXPECT_EQ(kit_read_string(0x00030100, 3), "dev");
}

TEST(KitGuestMemory, RangesLeavingTheGuestSpaceAreTestFaults) {
  // Four bytes from 0xFFFFFFFE end two bytes past 4 GiB.
  EXPECT_NONFATAL_FAILURE(kit_write32(0xFFFFFFFE, 1), "leaves the guest space");
  // The range ends one byte past the space. The literal is far shorter than 0x101 bytes, so the
  // fault must come before the source is read.
  EXPECT_NONFATAL_FAILURE(kit_write_bytes(0xFFFFFF00, "0123456789", 0x101), "leaves the guest space");
  // The macro wants exactly one failure, so the faulting read must also return 0 or the inner
  // EXPECT_EQ adds a second.
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(kit_read64(0xFFFFFFFC), 0u), "leaves the guest space");
}

}  // namespace
