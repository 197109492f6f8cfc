// Guest memory slow paths: the block's edges, the null-page policy, the GCM and
// raw-SPU seams, the bound report, the spin detector and the fast-path flags.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "guest_endian.h"
#include "guest_kit.h"
#include "ppu/ftab.h"
#include "ppu/ppu_diag.h"
#include "ppu/resv.h"
#include "ppu/store_protocol.h"
#include "ppu/vm.h"

namespace {

class VmSlowPath : public ::testing::Test {
 protected:
  void SetUp() override {
    host_fault_handler_install(vm_fault_handler);
    kit_guest_space();
    ppu_ftab_reset();  // no translated functions: every caller names as 0x00000000
    // Besides reading the environment again, this restarts the report limits. Tests that count
    // reports exactly need them to begin at zero.
    vm_policy_reset();
    ppu_diag_reload();
    spu_coherence_reset();
    host_thread()->current_ctx = nullptr;
    // With no hooks set, accesses to the GCM and raw-SPU addresses act as plain memory until a
    // test installs its own.
    g_vm_side_hooks = {};
  }
  void TearDown() override {
    g_vm_side_hooks = {};
    // Zero means no bound.
    vm_bound = 0;
    // The variables are removed before the policy is read again, or the next test would run with
    // this one's settings.
    for (const char* name : {"PS3_NULL_WRITE", "PS3_NULL_SWEEP", "PS3_NULL_READ", "GCM_REFPOLL"}) host_env_unset(name);
    vm_policy_reset();
    host_thread()->current_ctx = nullptr;
  }
};

TEST_F(VmSlowPath, AccessAtTheTopOfTheSpaceStaysInsideTheBlock) {
  // Two bytes below 4 GiB and two in the extra 64 KiB; fresh granules are committed
  // on first touch (by the fault handler on Windows).
  vm_write32(0xFFFFFFFE, 0x11223344);
  // A round trip alone would also pass if the upper bytes wrapped to guest address 0. The raw
  // checks below show that the last two bytes follow directly at offset 0x100000000 of the block.
  EXPECT_EQ(vm_read32(0xFFFFFFFE), 0x11223344u);
  EXPECT_EQ(vm_base[0xFFFFFFFFull], 0x22);
  EXPECT_EQ(vm_base[0x100000000ull], 0x33);
  EXPECT_EQ(vm_base[0x100000001ull], 0x44);
  // Four of these eight bytes lie past 4 GiB, up to offset 0x100000003.
  vm_write64(0xFFFFFFFC, 0x0102030405060708ull);
  EXPECT_EQ(vm_read64(0xFFFFFFFC), 0x0102030405060708ull);
}

TEST_F(VmSlowPath, FaultHandlerCommitsOnlyInsideTheBlock) {
  // One byte before the block and the first one after it: faults there are not the guest's, and
  // the handler declines them.
  EXPECT_FALSE(vm_fault_handler(vm_base - 1));
  EXPECT_FALSE(vm_fault_handler(vm_base + VM_RESERVE_SIZE));
  // Taken only when not committed yet (Windows' first touch; Linux maps the block
  // whole, so there a fault inside it is never a first touch).
  const bool fresh = !host_vm_is_committed(vm_base + 0x7654321);
  // The handler reports true only when it commits something. `fresh` has to be read first, because
  // this call changes the state it describes.
  EXPECT_EQ(vm_fault_handler(vm_base + 0x7654321), fresh);
  // The commit covers the whole 64 KiB granule and not just the faulting page: 0x7654321 lies in
  // the one that starts at 0x7650000.
  EXPECT_TRUE(host_vm_is_committed(vm_base + 0x7650000));
}

// A guest page protected read-only (a guard page) keeps its protection: the handler
// passes the fault on, so a store to it faults instead of landing, and the other pages
// of its granule are still committed on first touch.
TEST_F(VmSlowPath, AStoreToAProtectedGuestPageFaultsInsteadOfLanding) {
  constexpr u32 ea = 0x7A000000;
  u8* page = vm_base + ea;
  ASSERT_TRUE(host_vm_commit(page, 4096));
  // Written while the page is still writable, so there is a known byte to compare after the
  // refused store.
  page[8] = 0x5A;
  ASSERT_TRUE(host_vm_protect(page, 4096, HOST_PROT_READ));
  // The page is already committed, so this is no first touch. Returning true would tell the fault
  // layer to retry a store that can never succeed.
  EXPECT_FALSE(vm_fault_handler(page + 8));
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        kit_quiet_crash();
        host_fault_handler_install(vm_fault_handler);
        *reinterpret_cast<volatile u8*>(page + 8) = 0xA5;
        std::fprintf(stderr, "the store landed\n");
        std::fflush(stderr);
        std::_Exit(0);  // a landed store must not count as a death
      },
      "");
  EXPECT_EQ(page[8], 0x5A);
  // The guest space is shared by the tests in this process, so the page is made writable and zero
  // again.
  ASSERT_TRUE(host_vm_protect(page, 4096, HOST_PROT_READWRITE));
  page[8] = 0;
}

TEST_F(VmSlowPath, BigEndianOrderOfEveryWidth) {
  for (u32 i = 0; i < 16; ++i) kit_write8(0x20000 + i, 0);  // the byte at 0x20001 is checked as untouched
  vm_write8(0x20000, 0xAB);
  vm_write16(0x20002, 0x1234);
  vm_write32(0x20004, 0xDEADBEEF);
  vm_write64(0x20008, 0x0011223344556677ull);
  const u8 want[] = {0xAB, 0, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  // The bytes are read straight from the block, because reading back through the same functions
  // would also pass if both sides used the wrong byte order.
  for (std::size_t i = 0; i < sizeof want; ++i) EXPECT_EQ(vm_base[0x20000 + i], want[i]) << "byte " << i;
  EXPECT_EQ(vm_read8(0x20000), 0xAB);
  EXPECT_EQ(vm_read16(0x20002), 0x1234);
  EXPECT_EQ(vm_read32(0x20004), 0xDEADBEEFu);
  EXPECT_EQ(vm_read64(0x20008), 0x0011223344556677ull);
}

TEST_F(VmSlowPath, NullPageReadsAreReportedByWidth) {
  kit_write32(0x100, 0xCAFEF00D);
  struct row {
    int bits;
    u32 ea;
    const char* line;  // "" for no report
  };
  // The last two reports mark the limit: the 64-bit read at 0xFFF8 ends at 0xFFFF and is reported,
  // while 0x10000 is the first address outside. A 16-bit read of address 0 is the case that stays
  // silent.
  const row rows[] = {
      {16, 0x0, ""},
      {8, 0x0, "[null-read] guest read8 from 0x00000000 (NULL+0x0) by guest-fn=0x00000000\n"},
      {32, 0x100, "[null-read] guest read32 from 0x00000100 (NULL+0x100) by guest-fn=0x00000000\n"},
      {64, 0xFFF8, "[null-read] guest read64 from 0x0000FFF8 (NULL+0xFFF8) by guest-fn=0x00000000\n"},
      {32, 0x10000, ""},
  };
  for (const row& r : rows) {
    testing::internal::CaptureStderr();
    u64 v = r.bits == 8 ? vm_read8(r.ea) : r.bits == 16 ? vm_read16(r.ea) : r.bits == 32 ? vm_read32(r.ea) : vm_read64(r.ea);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), r.line) << r.bits << " bits at " << r.ea;
    if (r.ea == 0x100) {
      EXPECT_EQ(v, 0xCAFEF00Du) << "the read still happens";
    }
  }
}

TEST_F(VmSlowPath, NullReadReportsStopAfterTheSixteenth) {
  testing::internal::CaptureStderr();
  // Of the twenty reads, fifteen give a plain line, the sixteenth adds the closing note and the
  // last four print nothing.
  for (int i = 0; i < 20; ++i) vm_read8(0x40);
  std::string out = testing::internal::GetCapturedStderr();
  std::string line = "[null-read] guest read8 from 0x00000040 (NULL+0x40) by guest-fn=0x00000000";
  std::string want;
  for (int i = 0; i < 15; ++i) want += line + "\n";
  want += line + "  [further NULL reads not reported]\n";
  EXPECT_EQ(out, want);
}

TEST_F(VmSlowPath, NullPageStoresAreDroppedAndReported) {
  // Cleared first, so that a zero afterwards proves the store was dropped.
  kit_write32(0x800, 0);
  testing::internal::CaptureStderr();
  vm_write32(0x800, 0x12345678);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[null-write] guest wrote32 0x12345678 to 0x00000800 (NULL+0x800) by guest-fn=0x00000000 -- DROPPED\n");
  EXPECT_EQ(kit_read32(0x800), 0u);

  // A 64-bit store reports its upper half; the ninth drop prints one closing line.
  testing::internal::CaptureStderr();
  vm_write64(0x808, 0xAABBCCDD00000001ull);
  // The limit counts drops of every width: the two stores above are the first and second, so the
  // seventh of these eight is the ninth and prints the closing line. The eighth adds nothing.
  for (int i = 0; i < 8; ++i) vm_write8(0x10, 1);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[null-write] guest wrote64 0xAABBCCDD to 0x00000808 (NULL+0x808)"), std::string::npos) << out;
  EXPECT_NE(out.find("[null-write] further stores into the null page are dropped without a word\n"), std::string::npos);
  EXPECT_EQ(out.rfind("[null-write] further"), out.find("[null-write] further")) << "said once";

  // Stores from 0x1000 up land.
  vm_write32(0x1000, 7);
  // Stores have a smaller null page than reads: 0x1000 is accepted here, although reads are
  // reported up to 0xFFFF.
  EXPECT_EQ(kit_read32(0x1000), 7u);
}

TEST_F(VmSlowPath, NullWriteZeroLetsTheStoreLand) {
  host_env_set("PS3_NULL_WRITE", "0");
  vm_policy_reset();
  testing::internal::CaptureStderr();
  vm_write32(0x800, 0x12345678);
  // With the policy off, the store neither prints nor is dropped.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(vm_read32(0x800), 0x12345678u);
}

TEST_F(VmSlowPath, NullSweepDropsTheRunOfTheStoringThread) {
  host_env_set("PS3_NULL_SWEEP", "1");
  vm_policy_reset();
  ppu_context sweeper{};
  // The sweep belongs to the thread that began it, so the two contexts need different ids.
  sweeper.thread_id = 5;
  host_thread()->current_ctx = &sweeper;
  // These words are zeroed in advance, so a dropped store reads back as 0 and a landed one as its
  // value.
  for (u32 ea : {0x1010u, 0x1FF0u, 0x2FF0u, 0x9000u, 0xA000u}) kit_write32(ea, 0);

  testing::internal::CaptureStderr();
  // A store into the null page starts the sweep. This thread's next stores count as part of the
  // same run while they stay close to the previous one.
  vm_write32(0x10, 1);
  EXPECT_EQ(vm_null_sweep_active, 1u);
  // Another thread's stores land during the sweep.
  std::thread other([] {
    ppu_context ctx{};
    ctx.thread_id = 6;
    host_thread()->current_ctx = &ctx;
    vm_write32(0xA000, 0xBB);
    // The context is a local of this thread, so the pointer is cleared before it goes out of
    // scope.
    host_thread()->current_ctx = nullptr;
  });
  // Joining here fixes the order: the other thread's store falls in the middle of the sweep and
  // neither joins nor ends it.
  other.join();
  // The run climbs from 0x10 in steps of 0x1000, 0xFE0 and 0x1000, and each store is dropped. The
  // jump to 0x9000 is 0x6010 wide, so that store lands and ends the sweep. The message names
  // 0x2FF0, the last address dropped.
  vm_write32(0x1010, 2);
  vm_write32(0x1FF0, 3);
  vm_write32(0x2FF0, 4);
  vm_write32(0x9000, 5);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(kit_read32(0xA000), 0xBBu);
  EXPECT_EQ(kit_read32(0x1010), 0u);
  EXPECT_EQ(kit_read32(0x1FF0), 0u);
  EXPECT_EQ(kit_read32(0x2FF0), 0u);
  EXPECT_EQ(kit_read32(0x9000), 5u);
  EXPECT_EQ(vm_null_sweep_active, 0u);
  EXPECT_NE(out.find("[null-write] sweep contained, ended at 0x00002FF0\n"), std::string::npos) << out;
}

u32 g_put_seen = 0;
int g_put_calls = 0;
void fake_put_on_store() {
  ++g_put_calls;
  // Reads the word from guest memory inside the callback, so the recorded value tells whether the
  // store had landed by then.
  g_put_seen = be_load32(vm_ptr(gcm_driver_area_base + 0x2000));
}

TEST_F(VmSlowPath, PutWordStoreReachesTheHookAfterTheValueLanded) {
  g_vm_side_hooks.gcm_put_on_store = fake_put_on_store;
  g_put_calls = 0;
  vm_write32(gcm_driver_area_base + 0x2000, 0x1234);
  EXPECT_EQ(g_put_calls, 1);
  EXPECT_EQ(g_put_seen, 0x1234u);
  // Right address but wrong width; the next store has the right width but the neighbouring word.
  // Neither reaches the hook.
  vm_write16(gcm_driver_area_base + 0x2000, 0x5678);
  vm_write32(gcm_driver_area_base + 0x2004, 1);
  EXPECT_EQ(g_put_calls, 1) << "only 32-bit stores to the put word kick";
}

int g_polls = 0;
void fake_ref_on_poll() {
  ++g_polls;
  // Changes the word during the poll. A read that loaded before polling would return the old 0x11.
  be_store32(vm_ptr(gcm_driver_area_base + 0x2008), 0x77);  // publishes the newest reference
}

TEST_F(VmSlowPath, ReferenceWordReadPollsFirst) {
  g_vm_side_hooks.gcm_ref_on_poll = fake_ref_on_poll;
  g_polls = 0;
  kit_write32(gcm_driver_area_base + 0x2008, 0x11);
  EXPECT_EQ(vm_read32(gcm_driver_area_base + 0x2008), 0x77u);
  EXPECT_EQ(g_polls, 1);
  host_env_set("GCM_REFPOLL", "0");
  vm_policy_reset();
  // The first read left 0x77 in memory, so the old value is planted again. With polling off it
  // must come back unchanged and the hook must not run.
  kit_write32(gcm_driver_area_base + 0x2008, 0x11);
  EXPECT_EQ(vm_read32(gcm_driver_area_base + 0x2008), 0x11u);
  EXPECT_EQ(g_polls, 1);
}

// One recorded register access. `memory` is the guest word at the time of a write callback, and 0
// for reads.
struct mmio_call {
  u32 ea, value, width, memory;
};
std::vector<mmio_call> g_mmio;
u32 fake_mmio_read(u32 ea, u32* value) {
  g_mmio.push_back({ea, 0, 4, 0});
  *value = 0xA5A5A5A5;
  // Reports the access as handled, with a value that differs from the planted memory word, so the
  // test can tell which of the two the read returned.
  return 1;
}
void fake_mmio_write(u32 ea, u32 value, u32 width) { g_mmio.push_back({ea, value, width, be_load32(vm_ptr(ea))}); }

TEST_F(VmSlowPath, RawSpuRegisterAccessesReachTheSeam) {
  g_vm_side_hooks.raw_spu_mmio_read = fake_mmio_read;
  g_vm_side_hooks.raw_spu_mmio_write = fake_mmio_write;
  g_mmio.clear();
  // Both words are planted in plain memory, so a read that bypasses the hook is recognised by its
  // value.
  kit_write32(0xE0001000, 0x01020304);
  kit_write32(0xE0040000, 0x0A0B0C0D);
  EXPECT_EQ(vm_read32(0xE0040000), 0xA5A5A5A5u);
  EXPECT_EQ(vm_read32(0xE0001000), 0x01020304u) << "local-store part reads memory";
  EXPECT_EQ(vm_read8(0xE0040000), 0x0A) << "8-bit reads read memory";
  EXPECT_EQ(vm_read32(0xE0640000), 0u) << "past the six windows: plain memory";
  // Windows are 0x100000 apart, so this is offset 0x4400C of the second one. The 0xE0640000 read
  // above would belong to a seventh, which does not exist.
  vm_write32(0xE014400C, 0xFEED);
  vm_write16(0xE0044000, 0x1);
  // Just the 32-bit read and the 32-bit write of registers are recorded. The 8-bit read, the
  // 16-bit write and the local-store read leave no entry.
  ASSERT_EQ(g_mmio.size(), 2u);
  EXPECT_EQ(g_mmio[0].ea, 0xE0040000u);
  EXPECT_EQ(g_mmio[1].ea, 0xE014400Cu);
  EXPECT_EQ(g_mmio[1].value, 0xFEEDu);
  EXPECT_EQ(g_mmio[1].width, 4u);
  EXPECT_EQ(g_mmio[1].memory, 0xFEEDu) << "the store lands before the register write";
}

TEST_F(VmSlowPath, BoundDropsAccessesPastIt) {
  vm_bound = 0x20000000;
  // This word ends exactly at the bound and stays accessible.
  kit_write32(0x1FFFFFFC, 0x55);
  testing::internal::CaptureStderr();
  // The access starts inside, but 0x1FFFFFFE + 4 = 0x20000002 is past the bound. It is refused as
  // a whole and reads as 0, not as the two bytes that would fit.
  EXPECT_EQ(vm_read32(0x1FFFFFFE), 0u);
  vm_write32(0x1FFFFFFE, 0x99);
  EXPECT_EQ(vm_read32(0x1FFFFFFC), 0x55u);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[vm] OOB access 0x1FFFFFFE (+4)\n"), std::string::npos) << out;
  // The value 0x55 is stored as 00 00 00 55, so its last two bytes read as 0x0055. A partly
  // written store would have changed them.
  EXPECT_EQ(kit_read16(0x1FFFFFFE), 0x55u) << "the store was dropped";
}

TEST_F(VmSlowPath, SpinDetectorFiresOnTheReadAfterTwoHundredThousand) {
  testing::internal::CaptureStderr();
  // Exactly the limit, which must still be silent; the next read is the one that reports.
  for (int i = 0; i < 200000; ++i) vm_read16(0x30000);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  vm_read16(0x30000);
  vm_read16(0x30002);  // another address restarts the count
  // Another 200000 reads after the restart stay silent. Had the count carried on, it could not be
  // told from this test that a change of address ends a spin.
  for (int i = 0; i < 200000; ++i) vm_read16(0x30000);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[HOTREAD16] spinning on 0x00030000\n");
}

TEST_F(VmSlowPath, WriteWatchWindowReportsSlowAndHostStores) {
  host_env_set("PPU_WWATCH", "30018");
  host_env_set("PPU_WWATCH_LEN", "8");  // below 33: a 32-byte window from 0x30010
  host_env_set("PPU_WWATCH_MAX", "0");  // no cap
  // The watch settings are kept from the last load, so setting the variables has no effect until
  // this call.
  ppu_diag_reload();
  testing::internal::CaptureStderr();
  // The stores probe both ends of the window, 0x30010 to 0x3002F: the words just before and just
  // after it are silent, while the first word and the last byte are reported. The host store to
  // 0x30020 gets its own tag.
  vm_write32(0x3000C, 1);
  vm_write32(0x30010, 2);
  vm_write8(0x3002F, 3);
  vm_write32(0x30030, 4);
  vm_store32_hle(0x30020, 5);
  std::string out = testing::internal::GetCapturedStderr();
  // `TearDown` does not unset these names, so the test does it, and the reload then switches the
  // watch off.
  for (const char* n : {"PPU_WWATCH", "PPU_WWATCH_LEN", "PPU_WWATCH_MAX"}) host_env_unset(n);
  ppu_diag_reload();
  EXPECT_EQ(out,
            "[ww] 0x00030010 <- 0x2 (w4) guest-fn=0x00000000 lr=0x00000000 tid=0\n"
            "[ww] 0x0003002F <- 0x3 (w1) guest-fn=0x00000000 lr=0x00000000 tid=0\n"
            "[ww-hle] 0x00030020 <- 0x5 (w4) from an HLE (libs/)\n");
  EXPECT_EQ(kit_read32(0x30020), 5u);
}

TEST_F(VmSlowPath, ReadWatchReportsItsWindowOnly) {
  host_env_set("PPU_RWATCH", "1000");  // default length 16
  // The variable also turns the inline read path off. Without this call the reads could be served
  // inline and never reach the code that reports them.
  vm_fastpath_init();
  ppu_diag_reload();
  kit_write32(0x100C, 0x42);
  testing::internal::CaptureStderr();
  // The default window of 16 bytes covers 0x1000 to 0x100F, so this is its last word and the next
  // read is the first one outside.
  vm_read32(0x100C);
  vm_read32(0x1010);
  std::string out = testing::internal::GetCapturedStderr();
  host_env_unset("PPU_RWATCH");
  // The inline read path would otherwise stay off for later tests, because the fixture does not
  // restore it.
  vm_fastpath_init();
  ppu_diag_reload();
  // These addresses also lie in the range of the null-page read reports, so the output is searched
  // instead of compared as a whole.
  EXPECT_NE(out.find("[rwatch] n=1 read4 0x0000100C = 0x42 guest-fn=0x00000000\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("[rwatch] n=2"), std::string::npos) << out;
}

TEST_F(VmSlowPath, GuestTextIsBoundedByTheBufferAndTheTopOfTheSpace) {
  char out[8];
  kit_write_string(0x00100000, "short");
  // The result is the text length without the terminator.
  EXPECT_EQ(vm_read_cstring(0x00100000, out, sizeof out), 5u);
  EXPECT_STREQ(out, "short");
  kit_write_string(0x00100000, "longer than eight");
  // Eight bytes of buffer hold seven characters and the terminator.
  EXPECT_EQ(vm_read_cstring(0x00100000, out, sizeof out), 7u);  // cut to the buffer, terminated
  EXPECT_STREQ(out, "longer ");
  // A text without a NUL that runs to 4 GiB ends there, not in the bytes beyond.
  kit_write_bytes(0xFFFFFFFD, "abc", 3);
  // Four bytes are copied, terminator included. A reader that ran past the top would return
  // "abcdef" with length 6, which fits the buffer and so would be noticed.
  std::memcpy(vm_base + 0x100000000ull, "def", 4);
  EXPECT_EQ(vm_read_cstring(0xFFFFFFFD, out, sizeof out), 3u);
  EXPECT_STREQ(out, "abc");
  out[0] = 'x';
  EXPECT_EQ(vm_read_cstring(0x00100000, out, 0), 0u);
  EXPECT_EQ(out[0], 'x');  // no room: nothing written
}

TEST(VmFastPath, DiagnosticSwitchesTurnTheInlinePathsOff) {
  struct row {
    const char* name;
    u32 read_fast, write_fast;
  };
  // Read diagnostics turn off only the inline reads, and write diagnostics only the inline writes,
  // so the other direction keeps its fast path.
  const row rows[] = {
      {"PPU_RWATCH", 0, 1}, {"PPU_FORCE_READ_ADDR", 0, 1}, {"QOPH_RWATCH", 0, 1}, {"PPU_RVAL", 0, 1},
      {"PPU_RVAL64", 0, 1}, {"PPU_HOTMAP", 0, 1},          {"PPU_HOTREAD", 0, 1}, {"PPU_SPINBT", 0, 1},
      {"PPU_WVAL", 1, 0},   {"PPU_WWATCH", 1, 0},          {"PT", 1, 0},
  };
  for (const row& r : rows) {
    host_env_set(r.name, "1");
    // The flags are computed from the environment at this call, so it must follow every change of
    // a variable.
    vm_fastpath_init();
    EXPECT_EQ(vm_read_fast, r.read_fast) << r.name;
    EXPECT_EQ(vm_write_fast, r.write_fast) << r.name;
    host_env_unset(r.name);
  }
  // Run once more with all the switches unset. It checks the defaults and leaves both fast paths
  // on for whatever test comes next.
  vm_fastpath_init();
  EXPECT_EQ(vm_read_fast, 1u);
  EXPECT_EQ(vm_write_fast, 1u);
}

}  // namespace
