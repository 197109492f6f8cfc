// The IO address space: initialisation's IO block, conversions both ways, the map and
// unmap calls with their refusals, the guest copies of the page tables, and the two
// tables staying inverse under any sequence of maps and unmaps.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "gcm/gcm.h"
#include "gcm_test_util.h"

namespace {

// Tests read the live tables through these two helpers. Both tables work in 1 MiB pages: the index
// is an address or offset shifted right by 20, and the entry is the page number on the other side,
// so guest address 0x30000000 is page 0x300 and IO offset 0x00200000 is page 2. Most tests start
// with cellGcmInit, make map or unmap calls, then compare the tables, the records in g_gcm_io_maps
// and the word at GT_OUT.
u16 ea_to_io(u32 page) { return g_gcm_io.ea_to_io[page]; }
u16 io_to_ea(u32 page) { return g_gcm_io.io_to_ea[page]; }

// Every mapped entry of either table has its inverse in the other.
void expect_inverse(const char* when) {
  // Walks both directions, because a stale entry left in one table alone would pass a check made
  // from the other side. A failing ASSERT leaves this helper but not the test that called it.
  for (u32 p = 0; p < GCM_PAGE_ENTRIES; p++) {
    // An unmapped entry has to be skipped before the lookup, since the entry itself becomes the
    // index into the other table.
    if (ea_to_io(p) != GCM_PAGE_UNMAPPED) {
      ASSERT_EQ(io_to_ea(ea_to_io(p)), p) << when << ": guest page 0x" << std::hex << p;
    }
    if (io_to_ea(p) != GCM_PAGE_UNMAPPED) {
      ASSERT_EQ(ea_to_io(io_to_ea(p)), p) << when << ": IO page 0x" << std::hex << p;
    }
  }
}

using GcmIoMap = GcmTest;

TEST_F(GcmIoMap, InitMapsTheIoBlockFromOffsetZeroAndRefusesASecondInit) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(cellGcmInit(0x10000, 0x100000, GT_IO), 0u);
  // The second call asks for a different size and address, so any effect it had would show in the
  // checks below, for instance as an entry for guest page 0x400.
  EXPECT_EQ(cellGcmInit(0x10000, 0x200000, 0x40000000), GCM_ERROR_FAILURE);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[cellGcmSys] Init(cmdSize=0x10000, ioSize=0x100000, ioAddr=0x30000000)\n"), std::string::npos);
  EXPECT_NE(out.find("[cellGcmSys] WARNING: already initialized"), std::string::npos);
  // One page is mapped: 0x30000000 >> 20 is guest page 0x300, and it goes to IO page 0. Zero is
  // therefore a valid entry, which is why unmapped needs its own value.
  EXPECT_EQ(ea_to_io(0x300), 0);
  EXPECT_EQ(io_to_ea(0), 0x300);
  EXPECT_EQ(ea_to_io(0x400), GCM_PAGE_UNMAPPED);  // the second Init changed nothing
  EXPECT_EQ(g_gcm_io_maps[0].ea, GT_IO);
  EXPECT_EQ(g_gcm_io_maps[0].io, 0u);
  EXPECT_EQ(g_gcm_io_maps[0].size, 0x100000u);
  EXPECT_EQ(g_gcm_io_maps[0].used, 1u);
  EXPECT_EQ(g_gcm_io_map_count, 1u);
  EXPECT_EQ(g_gcm_config.io_size, 0x100000u);
  // The low 20 bits pass through unchanged in both directions; only the page number is translated.
  EXPECT_EQ(cellGcmAddressToOffset(GT_IO + 0x10, GT_OUT), 0u);
  EXPECT_EQ(out32(), 0x10u);
  EXPECT_EQ(cellGcmIoOffsetToAddress(0x24, GT_OUT), 0u);
  EXPECT_EQ(out32(), GT_IO + 0x24);
  EXPECT_EQ(cellGcm_io_to_ea(0x24), GT_IO + 0x24);
  // The IO space holds 256 pages (0x10000000 bytes). The block took one, which leaves 255 MiB, or
  // 0x0FF00000.
  EXPECT_EQ(cellGcmGetMaxIoMapSize(), 0x0FF00000u);
}

TEST_F(GcmIoMap, AddressToOffsetLocalMemoryAutoMapAndRefusals) {
  testing::internal::CaptureStdout();
  // The IO block occupies IO page 0 here, so the automatic mappings below get pages 1 and 2.
  ASSERT_EQ(cellGcmInit(0x10000, 0x100000, GT_IO), 0u);
  // Local memory: offset from 0xC0000000, its MiB handed out.
  EXPECT_EQ(cellGcmAddressToOffset(0xC0100000, GT_OUT), 0u);
  EXPECT_EQ(out32(), 0x00100000u);
  // The index is the MiB within local memory: 0x00100000 >> 20 is 1. This mark is what later lets
  // cellGcmResolveOffset prefer local memory for that offset.
  EXPECT_EQ(g_gcm.local_handed[1], 1);
  // Unmapped main memory: IO page 1 first (never 0), then 2.
  EXPECT_EQ(cellGcmAddressToOffset(0x40012345, GT_OUT), 0u);
  // Guest page 0x400 gets IO page 1 and the low bits 0x12345 are kept: 0x00100000 + 0x12345 =
  // 0x00112345.
  EXPECT_EQ(out32(), 0x00112345u);
  EXPECT_EQ(cellGcmAddressToOffset(0x41000008, GT_OUT), 0u);
  EXPECT_EQ(out32(), 0x00200008u);
  // An automatic mapping also fills a record, one whole page long and starting at the page's base
  // rather than at the address asked for. Record 0 belongs to the IO block.
  EXPECT_EQ(g_gcm_io_maps[1].ea, 0x40000000u);
  EXPECT_EQ(g_gcm_io_maps[1].io, 0x00100000u);
  EXPECT_EQ(g_gcm_io_maps[1].size, 0x100000u);
  // The handed-out local MiB wins over the IO page 1 that is now mapped.
  EXPECT_EQ(cellGcmResolveOffset(0x00100000), 0xC0100000u);
  // Local MiB 2 was never handed out, so the same lookup falls through to IO page 2, which holds
  // guest page 0x410.
  EXPECT_EQ(cellGcmResolveOffset(0x00200010), 0x41000010u);
  EXPECT_EQ(cellGcmResolveIO(0x00200010), 0x41000010u);
  // The IO-only lookup answers 0 for an unmapped page; it has no fallback to local memory.
  EXPECT_EQ(cellGcmResolveIO(0x00300000), 0u);
  // Location 0 goes through the IO table and location 1 goes straight to local memory, even though
  // IO page 2 is mapped. The third call shows that location 0 falls back to local memory when the
  // IO page is unmapped.
  EXPECT_EQ(cellGcmResolveLocated(0, 0x00200010), 0x41000010u);
  EXPECT_EQ(cellGcmResolveLocated(1, 0x00200010), 0xC0200010u);
  EXPECT_EQ(cellGcmResolveLocated(0, 0x00300000), 0xC0300000u);
  // Page 0 and the space above local memory.
  kit_write32(GT_OUT, 0xDEADBEEF);
  EXPECT_EQ(cellGcmAddressToOffset(0x80, GT_OUT), GCM_ERROR_INVALID_VALUE);
  // The marker stored beforehand shows that a refusal writes 0 to the output word. The map calls
  // differ: their refusals leave the word untouched.
  EXPECT_EQ(out32(), 0u);
  kit_write32(GT_OUT, 0xDEADBEEF);
  EXPECT_EQ(cellGcmAddressToOffset(0xD0000000, GT_OUT), GCM_ERROR_FAILURE);
  EXPECT_EQ(out32(), 0u);
  EXPECT_EQ(cellGcmAddressToOffset(0x40000000, 0), GCM_ERROR_INVALID_VALUE);
  kit_write32(GT_OUT, 0xDEADBEEF);
  EXPECT_EQ(cellGcmIoOffsetToAddress(0x00500000, GT_OUT), GCM_ERROR_FAILURE);
  EXPECT_EQ(out32(), 0u);
  EXPECT_EQ(cellGcmIoOffsetToAddress(0, 0), GCM_ERROR_INVALID_VALUE);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[cellGcmSys] AddressToOffset: auto-mapped ea 0x40000000 -> io 0x00100000\n"), std::string::npos);
  EXPECT_NE(out.find("[cellGcmSys] AddressToOffset REFUSED: ea 0x00000080 is not a mappable address (page 0)\n"),
            std::string::npos);
  EXPECT_NE(out.find("[cellGcmSys] WARNING: AddressToOffset failed for 0xD0000000\n"), std::string::npos);
  EXPECT_NE(out.find("[cellGcmSys] WARNING: IoOffsetToAddress failed for 0x00500000\n"), std::string::npos);
}

TEST_F(GcmIoMap, AutoMapBeforeInitFailsAndFullIoSpaceIsReported) {
  testing::internal::CaptureStdout();
  // Before Init there is no automatic mapping, so the same address that would be mapped later is
  // refused.
  EXPECT_EQ(cellGcmAddressToOffset(0x40000000, GT_OUT), GCM_ERROR_FAILURE);
  // A size of 0 brings the library up without an IO block, which leaves IO page 0 unmapped for the
  // last check of this test.
  ASSERT_EQ(cellGcmInit(0x10000, 0, 0), 0u);
  // 255 different guest pages, 0x401 to 0x4FF, use up IO pages 1 to 255.
  for (u32 p = 1; p < 256; p++) ASSERT_EQ(cellGcmAddressToOffset(0x40000000 + (p << 20), GT_OUT), 0u);
  // This is a new guest page, so it needs an IO page of its own. Page 0 is still free, but
  // automatic mapping does not hand it out, and the call fails.
  EXPECT_EQ(cellGcmAddressToOffset(0x60000000, GT_OUT), GCM_ERROR_FAILURE);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[cellGcmSys] AddressToOffset: no free IO page to auto-map ea 0x60000000\n"), std::string::npos);
  EXPECT_EQ(io_to_ea(0), GCM_PAGE_UNMAPPED);
}

// The refusals of the map calls: {call, expected result, message}.
struct refusal_case {
  const char* name;
  // A plain function pointer: the lambdas below can convert to it because they capture nothing, so
  // each case must spell out its arguments as constants.
  u32 (*call)();
  u32 result;
  const char* message;  // null: none
};

TEST_F(GcmIoMap, MapRefusalsAnswerTheirCodesAndChangeNothing) {
  // Each case meets the same state: guest page 0x300 at IO page 0 and nothing else. The range
  // cases cross a limit by one page: IO 0x0FF00000 + 0x200000 ends at 0x10100000, past the
  // 0x10000000 window, and 0x00100000 + 0xFFF00000 wraps to 0 in 32 bits. The guest overlap case
  // covers pages 0x2FF and 0x300, of which just the second is taken. Reserving 0x0FF00001 asks for
  // one byte more than is free.
  static const refusal_case cases[] = {
      {"MapMainMemory null out", [] { return cellGcmMapMainMemory(0x40000000, 0x100000, 0); },
       GCM_ERROR_INVALID_VALUE, "[cellGcmSys] MapMainMemory REFUSED: offset out-param is NULL"},
      {"MapMainMemory size 0x180000", [] { return cellGcmMapMainMemory(0x40000000, 0x180000, GT_OUT); },
       GCM_ERROR_INVALID_ALIGNMENT, "[cellGcmSys] MapMainMemory REFUSED: size 0x180000 is not a non-zero multiple of 1MB\n"},
      {"MapMainMemory size 0", [] { return cellGcmMapMainMemory(0x40000000, 0, GT_OUT); }, GCM_ERROR_INVALID_ALIGNMENT,
       nullptr},
      {"MapMainMemory ea unaligned", [] { return cellGcmMapMainMemory(0x40080000, 0x100000, GT_OUT); },
       GCM_ERROR_INVALID_ALIGNMENT, "[cellGcmSys] MapMainMemory REFUSED: ea 0x40080000 is not 1MB aligned\n"},
      {"MapMainMemory past 4 GiB", [] { return cellGcmMapMainMemory(0xFFF00000, 0x200000, GT_OUT); },
       GCM_ERROR_INVALID_VALUE, nullptr},
      {"MapEaIoAddress unaligned", [] { return cellGcmMapEaIoAddress(0x40000000, 0x00180000, 0x100000); },
       GCM_ERROR_INVALID_ALIGNMENT,
       "[cellGcmSys] MapEaIoAddress REFUSED: ea 0x40000000 / io 0x00180000 not 1MB aligned\n"},
      {"MapEaIoAddress size", [] { return cellGcmMapEaIoAddress(0x40000000, 0x00100000, 0x1000); },
       GCM_ERROR_INVALID_ALIGNMENT,
       "[cellGcmSys] MapEaIoAddress REFUSED: size 0x1000 is not a non-zero multiple of 1MB\n"},
      {"MapEaIoAddress ea past 4 GiB", [] { return cellGcmMapEaIoAddress(0xFFF00000, 0x00100000, 0x200000); },
       GCM_ERROR_INVALID_VALUE, nullptr},
      {"MapEaIoAddress io past the window", [] { return cellGcmMapEaIoAddress(0x40000000, 0x0FF00000, 0x200000); },
       GCM_ERROR_INVALID_VALUE, nullptr},
      {"MapEaIoAddress size wraps", [] { return cellGcmMapEaIoAddress(0x40000000, 0x00100000, 0xFFF00000); },
       GCM_ERROR_INVALID_VALUE, nullptr},
      {"MapEaIoAddress ea of the IO block", [] { return cellGcmMapEaIoAddress(GT_IO, 0x00500000, 0x100000); },
       GCM_ERROR_ADDRESS_OVERWRAP, "[cellGcmSys] MapEaIoAddress REFUSED: ea 0x30000000 is already mapped\n"},
      {"WithFlags flags 0", [] { return cellGcmMapEaIoAddressWithFlags(0x40000000, 0x00100000, 0x100000, 0); },
       GCM_ERROR_INVALID_VALUE, nullptr},
      {"WithFlags io past the window",
       [] { return cellGcmMapEaIoAddressWithFlags(0x40000000, 0x0FF00000, 0x200000, 2); }, GCM_ERROR_INVALID_VALUE,
       nullptr},
      {"WithFlags ea past 4 GiB", [] { return cellGcmMapEaIoAddressWithFlags(0xFFF00000, 0x00100000, 0x200000, 2); },
       GCM_ERROR_INVALID_VALUE, nullptr},
      {"WithFlags unaligned", [] { return cellGcmMapEaIoAddressWithFlags(0x40000000, 0x00100000, 0x80000, 2); },
       GCM_ERROR_INVALID_ALIGNMENT, nullptr},
      {"WithFlags guest overlap by 1 MiB",
       [] { return cellGcmMapEaIoAddressWithFlags(GT_IO - 0x100000, 0x00500000, 0x200000, 2); },
       GCM_ERROR_ADDRESS_OVERWRAP, nullptr},
      {"WithFlags IO overlap", [] { return cellGcmMapEaIoAddressWithFlags(0x40000000, 0, 0x100000, 2); },
       GCM_ERROR_ADDRESS_OVERWRAP, nullptr},
      {"io_map_range past 4 GiB", [] { return cellGcm_io_map_range(0xFFF00000, 0x00100000, 0x200000); },
       GCM_ERROR_INVALID_VALUE, nullptr},
      {"io_map_range past the window", [] { return cellGcm_io_map_range(0x40000000, 0x0FF00000, 0x200000); },
       GCM_ERROR_INVALID_VALUE, nullptr},
      {"syscall iomap past 4 GiB", [] { return cellGcm_syscall_iomap(0xFFF00000, 0x00100000, 0x200000); },
       GCM_ERROR_INVALID_VALUE, nullptr},
      {"syscall iounmap past the window", [] { return cellGcm_syscall_iounmap(0x0FF00000, 0x200000); },
       GCM_ERROR_INVALID_VALUE, nullptr},
      {"UnmapEaIoAddress unknown", [] { return cellGcmUnmapEaIoAddress(0x40000000); }, GCM_ERROR_FAILURE, nullptr},
      {"UnmapIoAddress unknown", [] { return cellGcmUnmapIoAddress(0x00700000); }, GCM_ERROR_FAILURE, nullptr},
      {"Unreserve more than reserved", [] { return cellGcmUnreserveIoMapSize(0x100000); }, GCM_ERROR_FAILURE, nullptr},
      {"Reserve past the free space", [] { return cellGcmReserveIoMapSize(0x0FF00001); }, GCM_ERROR_FAILURE, nullptr},
      {"GetOffsetTable null", [] { return cellGcmGetOffsetTable(0); }, GCM_ERROR_INVALID_VALUE, nullptr},
      {"GetConfiguration null", [] { return cellGcmGetConfiguration(0); }, GCM_ERROR_INVALID_VALUE, nullptr},
      {"MapLocalMemory null", [] { return cellGcmMapLocalMemory(GT_OUT, 0); }, GCM_ERROR_INVALID_VALUE, nullptr},
  };
  for (const refusal_case& c : cases) {
    // Without the reset, the Init of the second case would be refused as already initialised, and
    // state could leak from one case into the next.
    gcm_test_reset();
    testing::internal::CaptureStdout();
    ASSERT_EQ(cellGcmInit(0x10000, 0x100000, GT_IO), 0u);
    // The snapshots are taken after Init, so they include the IO block and any difference comes
    // from the call under test.
    const gcm_io_page_tables before = g_gcm_io;
    gcm_io_map_record records[GCM_IO_MAP_RECORDS];
    std::copy(std::begin(g_gcm_io_maps), std::end(g_gcm_io_maps), records);
    // The marker has to survive the call: a refused map must not write an offset that a caller
    // could take for a valid one.
    kit_write32(GT_OUT, 0xA5A5A5A5);
    EXPECT_EQ(c.call(), c.result) << c.name;
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.message) {
      EXPECT_NE(out.find(c.message), std::string::npos) << c.name << "\n" << out;
    }
    // The tables and the records are compared, but not g_gcm_io_map_count, which a refused
    // cellGcmMapMainMemory can raise, as the test of a full space below shows.
    EXPECT_EQ(std::memcmp(&before, &g_gcm_io, sizeof before), 0) << c.name;
    EXPECT_EQ(std::memcmp(records, g_gcm_io_maps, sizeof records), 0) << c.name;
    EXPECT_EQ(out32(), 0xA5A5A5A5u) << c.name;
  }
}

TEST_F(GcmIoMap, InitRefusesAnIoBlockOutsideTheSpaces) {
  testing::internal::CaptureStdout();
  // 0xFFF00000 + 0x200000 runs 1 MiB past the end of the 32-bit guest space.
  EXPECT_EQ(cellGcmInit(0x10000, 0x200000, 0xFFF00000), GCM_ERROR_FAILURE);
  // 0x10100000 is 257 MiB, one page more than the whole IO space.
  EXPECT_EQ(cellGcmInit(0x10000, 0x10100000, 0x40000000), GCM_ERROR_FAILURE);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(g_gcm_config.initialised, 0u);
  // The range is refused as a whole: not even the pages that would have fitted are entered.
  for (u32 p = 0; p < GCM_PAGE_ENTRIES; p++) ASSERT_EQ(ea_to_io(p), GCM_PAGE_UNMAPPED);
}

TEST_F(GcmIoMap, MapMainMemoryTakesTheFirstFreeRunAndReportsAFullSpace) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(cellGcmMapMainMemory(0x40000000, 0x100000, GT_OUT), GCM_ERROR_NOT_INITIALIZED);
  ASSERT_EQ(cellGcmInit(0x10000, 0x100000, GT_IO), 0u);
  // Two pages go to IO pages 1 and 2, the first run after the IO block. Guest page 0x401, the
  // second of them, is checked to show that the whole range is entered.
  ASSERT_EQ(cellGcmMapMainMemory(0x40000000, 0x200000, GT_OUT), 0u);
  EXPECT_EQ(out32(), 0x00100000u);
  EXPECT_EQ(ea_to_io(0x401), 2);
  // 0x0FC00000 is 252 pages, which fill IO pages 3 to 254 and leave page 255 as the last free one.
  ASSERT_EQ(cellGcmMapMainMemory(0x50000000, 0x0FC00000, GT_OUT), 0u);
  EXPECT_EQ(out32(), 0x00300000u);
  // Two adjacent pages are needed and one is free. The result is the same code as before Init, so
  // the code alone does not tell a caller which of the two happened.
  EXPECT_EQ(cellGcmMapMainMemory(0x60000000, 0x200000, GT_OUT), GCM_ERROR_NOT_INITIALIZED);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[cellGcmSys] MapMainMemory -> io 0x00100000\n"), std::string::npos);
  EXPECT_NE(out.find("[cellGcmSys] MapMainMemory REFUSED: no free run of 0x200000 bytes of IO space\n"),
            std::string::npos);
  // The record count was raised before the search; the record itself stays free.
  EXPECT_EQ(g_gcm_io_map_count, 4u);
  EXPECT_EQ(g_gcm_io_maps[3].used, 0u);
  // 256 pages less 1, 2 and 252 leave one, or 0x00100000 bytes. Reserving it uses up the free
  // size, so even one further byte is refused until it is given back.
  EXPECT_EQ(cellGcmGetMaxIoMapSize(), 0x00100000u);
  EXPECT_EQ(cellGcmReserveIoMapSize(0x00100000), 0u);
  EXPECT_EQ(cellGcmReserveIoMapSize(1), GCM_ERROR_FAILURE);
  EXPECT_EQ(cellGcmUnreserveIoMapSize(0x00100000), 0u);
}

TEST_F(GcmIoMap, UnmapPushesOneInvalidationAndClearsBothTables) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(cellGcmInit(0x10000, 0x100000, GT_IO), 0u);
  ASSERT_EQ(cellGcmMapEaIoAddress(0x40000000, 0x00200000, 0x200000), 0u);
  // The caller passes just the start address; the length of two pages comes from the mapping made
  // above.
  EXPECT_EQ(cellGcmUnmapEaIoAddress(0x40000000), 0u);
  u8 kind = 0;
  u32 a = 0, b = 0;
  // Both pages are covered by a single entry that carries the IO offset and the byte size, not the
  // guest address. The second pop finds the ring empty, which shows there was no entry per page.
  ASSERT_TRUE(cellGcm_pop_surface_inval(&kind, &a, &b));
  EXPECT_EQ(kind, GCM_INVAL_IO_UNMAPPED);
  EXPECT_EQ(a, 0x00200000u);
  EXPECT_EQ(b, 0x200000u);
  EXPECT_FALSE(cellGcm_pop_surface_inval(nullptr, nullptr, nullptr));
  // The first guest page and the last IO page are checked, so that both tables and both ends of
  // the range are covered.
  EXPECT_EQ(ea_to_io(0x400), GCM_PAGE_UNMAPPED);
  EXPECT_EQ(io_to_ea(3), GCM_PAGE_UNMAPPED);
  // Mapping the same guest address again succeeds only because the unmap freed it; an address
  // still mapped would be refused as an overlap.
  ASSERT_EQ(cellGcmMapEaIoAddress(0x40000000, 0x00200000, 0x100000), 0u);
  EXPECT_EQ(cellGcmUnmapIoAddress(0x00200000), 0u);
  EXPECT_EQ(io_to_ea(2), GCM_PAGE_UNMAPPED);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[cellGcmSys] UnmapIoAddress(io=0x00200000)\n"),
            std::string::npos);
}

TEST_F(GcmIoMap, InvalidationRingKeepsThe255Newest) {
  // Pushes carry the numbers 0 to 256. With room for 255, the two oldest are lost, so the first
  // one popped is 2 and the last is 256.
  for (u32 i = 0; i < 257; i++) cellGcm_push_surface_inval(GCM_INVAL_IO_UNMAPPED, i, 1);
  u32 n = 0, first = 0, last = 0, a = 0;
  while (cellGcm_pop_surface_inval(nullptr, &a, nullptr)) {
    if (n == 0) first = a;
    last = a;
    n++;
  }
  EXPECT_EQ(n, 255u);
  EXPECT_EQ(first, 2u);
  EXPECT_EQ(last, 256u);
}

TEST_F(GcmIoMap, OffsetTableCopiesFollowEveryLaterChange) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(cellGcmInit(0x10000, 0x100000, GT_IO), 0u);
  // Writes two guest addresses to GT_OUT: first the guest-to-IO table, then the IO-to-guest table.
  // The call also starts the mirroring that the rest of the test relies on.
  ASSERT_EQ(cellGcmGetOffsetTable(GT_OUT), 0u);
  const u32 base = gcm_driver_area_base;
  EXPECT_EQ(out32(0), base + 0x3000);
  EXPECT_EQ(out32(4), base + 0x5000);
  // Entries are 16 bits wide, hence the factor 2: guest page 0x300 is at 0x3000 + 0x600. Unmapped
  // pages read 0xFFFF.
  EXPECT_EQ(kit_read16(base + 0x3000 + 2 * 0x300), 0x0000);
  EXPECT_EQ(kit_read16(base + 0x3000 + 2 * 0x301), 0xFFFF);
  EXPECT_EQ(kit_read16(base + 0x5000), 0x0300);
  ASSERT_EQ(cellGcmMapEaIoAddress(0x40000000, 0x00200000, 0x100000), 0u);
  // The map is visible in both copies without another cellGcmGetOffsetTable call, and so is the
  // unmap after it.
  EXPECT_EQ(kit_read16(base + 0x3000 + 2 * 0x400), 0x0002);
  EXPECT_EQ(kit_read16(base + 0x5000 + 2 * 2), 0x0400);
  ASSERT_EQ(cellGcmUnmapEaIoAddress(0x40000000), 0u);
  EXPECT_EQ(kit_read16(base + 0x3000 + 2 * 0x400), 0xFFFF);
  EXPECT_EQ(kit_read16(base + 0x5000 + 2 * 2), 0xFFFF);
  // Mirroring stays on across Terminate and Init.
  cellGcmTerminate();
  // A different IO address is used so that entries left over from the first Init cannot satisfy
  // the checks: guest page 0x310 now holds IO page 0.
  ASSERT_EQ(cellGcmInit(0x10000, 0x100000, 0x31000000), 0u);
  EXPECT_EQ(kit_read16(base + 0x3000 + 2 * 0x310), 0x0000);
  EXPECT_EQ(kit_read16(base + 0x5000), 0x0310);
  testing::internal::GetCapturedStdout();
}

// A map over IO pages another guest page still holds: the displaced guest page loses
// its entry, and unmapping the older mapping leaves the newer one whole.
TEST_F(GcmIoMap, OverlappingMapDisplacesTheOlderPagesAndItsUnmapSparesTheNewer) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(cellGcmInit(0x10000, 0, 0), 0u);
  // Guest pages 0x400 and 0x401 take IO pages 1 and 2; the next call then gives IO pages 2 and 3
  // to guest pages 0x500 and 0x501. This call accepts an overlap on the IO side, which the
  // WithFlags variant refuses.
  ASSERT_EQ(cellGcmMapEaIoAddress(0x40000000, 0x00100000, 0x200000), 0u);
  ASSERT_EQ(cellGcmMapEaIoAddress(0x50000000, 0x00200000, 0x200000), 0u);
  EXPECT_EQ(ea_to_io(0x400), 1);
  EXPECT_EQ(ea_to_io(0x401), GCM_PAGE_UNMAPPED);  // IO page 2 went to 0x500
  expect_inverse("after the overlap");
  // The older mapping was made for IO pages 1 and 2, but page 2 now belongs to guest page 0x500.
  // The unmap must clear page 1 alone, or it would break the newer mapping.
  ASSERT_EQ(cellGcmUnmapEaIoAddress(0x40000000), 0u);
  EXPECT_EQ(io_to_ea(2), 0x500);
  EXPECT_EQ(ea_to_io(0x500), 2);
  EXPECT_EQ(io_to_ea(1), GCM_PAGE_UNMAPPED);
  expect_inverse("after the older unmap");
  // Remapping a guest page to another IO page frees its old IO page.
  ASSERT_EQ(cellGcmMapEaIoAddress(0x50000000 + 0, 0x00600000, 0x100000), GCM_ERROR_ADDRESS_OVERWRAP);
  // Unlike cellGcmMapEaIoAddress, the syscall accepts a guest page that is already mapped and
  // moves it: 0x501 goes from IO page 3 to 6, and page 3 must be released for the tables to stay
  // inverse.
  ASSERT_EQ(cellGcm_syscall_iomap(0x50100000, 0x00600000, 0x100000), 0u);
  EXPECT_EQ(io_to_ea(3), GCM_PAGE_UNMAPPED);
  expect_inverse("after a guest page moved");
  testing::internal::GetCapturedStdout();
}

TEST_F(GcmIoMap, RandomMapsAndUnmapsKeepTheTablesInverse) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(cellGcmInit(0x10000, 0x200000, GT_IO), 0u);
  // The seed is fixed so that a failing step can be reproduced.
  std::mt19937 rng(20261226);
  auto pick = [&](u32 n) { return static_cast<u32>(rng() % n); };
  for (int step = 0; step < 3000; step++) {
    const u32 what = pick(6);
    if (what <= 1) {
      // Small ranges, 48 guest pages against 40 IO pages with runs of 1 to 4, make collisions
      // frequent. Results are ignored because a refusal is a valid outcome; what matters is that
      // the tables stay inverse afterwards.
      cellGcmMapEaIoAddress(0x40000000 + (pick(48) << 20), pick(40) << 20, (1 + pick(4)) << 20);
    } else if (what == 2) {
      cellGcm_syscall_iomap(0x40000000 + (pick(48) << 20), pick(40) << 20, (1 + pick(3)) << 20);
    } else if (what == 3) {
      // Draws from 64 guest pages rather than 48, so some addresses lie outside what the explicit
      // maps can start at, and adds a random offset within the page.
      cellGcmAddressToOffset(0x40000000 + (pick(64) << 20) + pick(0x100000), GT_OUT);
    } else if (what == 4) {
      const gcm_io_map_record& r = g_gcm_io_maps[pick(16)];
      // Free records are skipped, and a used one is unmapped through either its guest address or
      // its IO offset, so both paths get mixed in.
      if (r.used) (pick(2) ? cellGcmUnmapEaIoAddress(r.ea) : cellGcmUnmapIoAddress(r.io));
    } else {
      // Unmaps an arbitrary IO range without looking at the records, so it can cut a mapping in
      // half or hit pages that are not mapped.
      cellGcm_syscall_iounmap(pick(40) << 20, (1 + pick(3)) << 20);
    }
    // A check scans both tables completely, so it runs every 50 steps and once more after the last
    // step.
    if (step % 50 == 0 || step == 2999) {
      // The wrapper is needed because an ASSERT inside the helper returns from the helper alone;
      // without it the loop would carry on after a failure.
      ASSERT_NO_FATAL_FAILURE(expect_inverse(("step " + std::to_string(step)).c_str()));
    }
    // Unmaps queue invalidations that nothing else here takes, so the ring is emptied after each
    // step.
    while (cellGcm_pop_surface_inval(nullptr, nullptr, nullptr)) {
    }
  }
  testing::internal::GetCapturedStdout();
}

TEST_F(GcmIoMap, KernelHooksBringUpMapAndMoveTheFifo) {
  testing::internal::CaptureStdout();
  // Bring-up initialises the library without cellGcmInit: its argument becomes the local memory
  // size and it returns the local base address.
  EXPECT_EQ(cellGcm_syscall_bringup(0x0F000000), GCM_LOCAL_ADDRESS);
  EXPECT_EQ(g_gcm_config.initialised, 1u);
  EXPECT_EQ(g_gcm_config.local_size, 0x0F000000u);
  EXPECT_EQ(g_gcm.syscall_bringup, 1u);
  // A repeated bring-up returns the same address and keeps the first size, even when it is given
  // 0.
  EXPECT_EQ(cellGcm_syscall_bringup(0), GCM_LOCAL_ADDRESS);
  EXPECT_EQ(g_gcm_config.local_size, 0x0F000000u);
  // No IO block exists yet, and this mapping at IO offset 0 also becomes the configured IO address
  // and size.
  ASSERT_EQ(cellGcm_syscall_iomap(0x40000000, 0, 0x200000), 0u);
  EXPECT_EQ(g_gcm_config.io_address, 0x40000000u);
  EXPECT_EQ(g_gcm_config.io_size, 0x200000u);
  EXPECT_EQ(ea_to_io(0x401), 1);
  // Removes the second of the two pages just mapped and must leave the first, guest page 0x400 at
  // IO page 0, in place.
  ASSERT_EQ(cellGcm_syscall_iounmap(0x00100000, 0x100000), 0u);
  // The unmap starts from the guest page of its first IO page: 0x401 and IO page 1.
  EXPECT_EQ(ea_to_io(0x401), GCM_PAGE_UNMAPPED);
  EXPECT_EQ(ea_to_io(0x400), 0);
  EXPECT_TRUE(g_gcm_io_maps[0].used);  // records stay as they are
  // A non-zero return address is planted so that the last check can show that moving the FIFO
  // clears it.
  g_gcm_walker.call_return.store(0x1234);
  // The first argument lands in the word at 0x2000 and the second in the word at 0x2004. The
  // walker's own get takes the second as well, so it continues from 0x40.
  cellGcm_syscall_set_fifo(0x80, 0x40);
  EXPECT_EQ(kit_read32(gcm_driver_area_base + 0x2000), 0x80u);
  EXPECT_EQ(kit_read32(gcm_driver_area_base + 0x2004), 0x40u);
  EXPECT_EQ(g_gcm_walker.get.load(), 0x40u);
  EXPECT_EQ(g_gcm_walker.call_return.load(), 0u);
  testing::internal::GetCapturedStdout();
}

}  // namespace
