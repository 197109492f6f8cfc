// MFC commands as translated code issues them through the channels: the transfer rules
// as one table, lists with stall-and-notify, cache-line zeroing, the lock-line atomics
// and their coherence with PPU stores and other SPUs.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "guest_kit.h"
#include "host/host.h"
#include "ppu/resv.h"
#include "ppu/store_protocol.h"
#include "ppu/vm.h"
#include "spu/spu_channels.h"
#include "spu/spu_image.h"
#include "spu/spu_mfc.h"
#include "spu_test_fns.h"

namespace {

class SpuMfc : public SpuRegistryFixture {
 protected:
  void SetUp() override {
    SpuRegistryFixture::SetUp();
    ASSERT_NE(kit_guest_space(), nullptr);
    spu_mfc_reset_for_tests();
    spu_channels_reset_for_tests();
  }
  void TearDown() override {
    spu_mfc_reset_for_tests();
    SpuRegistryFixture::TearDown();
  }
};

void wr(spu_context* ctx, u32 ch, u32 v) {
  spu_reg r{{v, 0, 0, 0}};
  spu_wrch(ctx, ch, &r);
}
u32 rd(spu_context* ctx, u32 ch) {
  spu_reg r{};
  spu_rdch(&r, ctx, ch);
  return r.w[0];
}
// The channel sequence of one command.
void issue(spu_context* ctx, u32 cmd, u32 lsa, u32 ea, u32 size, u32 tag = 3) {
  wr(ctx, MFC_LSA, lsa);
  wr(ctx, MFC_EAH, 0);
  wr(ctx, MFC_EAL, ea);
  wr(ctx, MFC_Size, size);
  wr(ctx, MFC_TagID, tag);
  wr(ctx, MFC_Cmd, cmd);
}
bool tag_complete(spu_context* ctx, u32 tag) {
  wr(ctx, MFC_WrTagMask, 1u << tag);
  wr(ctx, MFC_WrTagUpdate, 0);
  return rd(ctx, MFC_RdTagStat) == 1u << tag;
}

constexpr u32 GET = 0x40, PUT = 0x20;

TEST_F(SpuMfc, TransferRules) {
  struct row {
    const char* what;
    u32 cmd, lsa, ea, size;
    int result;   // spu_mfc_transfer's answer
    bool moved;   // the bytes arrived
    const char* line;  // expected start of the log line, or ""
  };
  const row rows[] = {
      {"GET with different low bits", GET, 0x100, 0x10008, 16, 0, false, "[mfc] REJECTED malformed transfer: img=0 pc=0x00000 cmd=0x40 lsa=0x00100 ea=0x00010008 size=16"},
      {"small GET at matching low bits", GET, 0x104, 0x20004, 4, 0, true, ""},
      {"PUT below 0x10000", PUT, 0x200, 0x8000, 32, 0, false, "[mfc] REJECTED malformed"},
      {"GET below 0x10000", GET, 0x200, 0x8000, 32, 0, true, ""},
      {"PUT just below 0x10000", PUT, 0x300, 0xFFF0, 16, 0, false, "[mfc] REJECTED malformed"},
      {"PUT at 0x10000", PUT, 0x300, 0x10000, 16, 0, true, ""},
      {"size 0", GET, 0x400, 0x30000, 0, 0, false, "[mfc] REJECTED malformed"},
      {"size above 16 KiB", GET, 0x400, 0x30000, 16400, 0, false, "[mfc] REJECTED malformed"},
      {"size 24: not a multiple of 16", GET, 0x400, 0x30000, 24, 0, false, "[mfc] REJECTED malformed"},
      {"size 8", PUT, 0x408, 0x30008, 8, 0, true, ""},
      {"16 KiB", GET, 0x4000, 0x40000, 16384, 0, true, ""},
      {"past the local store", GET, 0x3FFF0, 0x30000, 32, -1, false, ""},
      {"past 4 GiB", GET, 0x100, 0xFFFFFFF0, 32, -1, false, ""},
  };
  for (const row& r : rows) {
    auto ctx = spu_fake_context();
    u32 ea = r.ea;
    bool in_space = static_cast<u64>(ea) + r.size <= 0xFFFF0000ull;
    std::vector<u8> pattern(r.size ? r.size : 1);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<u8>(i * 7 + 1);
    if (in_space && r.size) {
      if (r.cmd == GET) kit_write_bytes(ea, pattern.data(), r.size);
      else {
        kit_write_bytes(ea, std::vector<u8>(r.size, 0).data(), r.size);
        std::memcpy(ctx->ls + r.lsa, pattern.data(), r.size);
      }
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(spu_mfc_transfer(ctx.get(), r.lsa, ea, r.size, r.cmd), r.result) << r.what;
    std::string err = testing::internal::GetCapturedStderr();
    if (r.line[0]) {
      EXPECT_EQ(err.rfind(r.line, 0), 0u) << r.what << ": " << err;
    }
    if (!in_space || !r.size) continue;
    std::vector<u8> got(r.size);
    if (r.cmd == GET) std::memcpy(got.data(), ctx->ls + r.lsa, r.size);
    else kit_read_bytes(ea, got.data(), r.size);
    EXPECT_EQ(got == pattern, r.moved) << r.what;
  }
}

TEST_F(SpuMfc, IssueCompletesTagsAndRefusedZeroingDoesNot) {
  auto ctx = spu_fake_context();
  kit_write32(0x50000, 0x11223344);
  issue(ctx.get(), GET, 0x500, 0x50000, 16, 3);
  EXPECT_TRUE(tag_complete(ctx.get(), 3));
  EXPECT_EQ(be_load32(ctx->ls + 0x500), 0x11223344u);
  testing::internal::CaptureStderr();
  issue(ctx.get(), 0x40, 0x500, 0x50008, 16, 4);  // malformed: dropped, tag completes
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(tag_complete(ctx.get(), 4));
  // SDCRZ: 128-byte aligned, at most 16 KiB in whole lines.
  kit_write32(0x51000, 0xFFFFFFFF);
  kit_write32(0x51100, 0xEEEEEEEE);
  testing::internal::CaptureStderr();
  issue(ctx.get(), 0x89, 0, 0x51000, 256, 5);
  EXPECT_TRUE(tag_complete(ctx.get(), 5));
  EXPECT_EQ(kit_read32(0x51000), 0u);
  EXPECT_EQ(kit_read32(0x51100), 0xEEEEEEEEu);  // just past the 256 bytes
  issue(ctx.get(), 0x89, 0, 0x51040, 256, 6);    // an EA ending in 0x40
  EXPECT_FALSE(tag_complete(ctx.get(), 6));
  issue(ctx.get(), 0x89, 0, 0x51000, 100, 7);    // not whole lines
  EXPECT_FALSE(tag_complete(ctx.get(), 7));
  issue(ctx.get(), 0x89, 0, 0xFFFFFF80, 256, 8);  // past 4 GiB
  EXPECT_FALSE(tag_complete(ctx.get(), 8));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[mfc] REJECTED SDCRZ range: ea=0x0000000000051040 size=256\n"), std::string::npos) << err;
  EXPECT_EQ(kit_read32(0x51100), 0xEEEEEEEEu);
  // Barriers only complete their tag.
  issue(ctx.get(), 0xC0, 0, 0, 0, 9);
  EXPECT_TRUE(tag_complete(ctx.get(), 9));
  spu_mfc_engine_release(ctx.get());
}

void list_element(spu_context* ctx, u32 at, bool stall, u32 size, u32 eal) {
  ctx->ls[at] = stall ? 0x80 : 0;
  ctx->ls[at + 1] = 0;
  ctx->ls[at + 2] = static_cast<u8>(size >> 8);
  ctx->ls[at + 3] = static_cast<u8>(size);
  be_store32(ctx->ls + at + 4, eal);
}

TEST_F(SpuMfc, ListStallsRaisesTheEventAndResumesOnAcknowledgement) {
  auto ctx = spu_fake_context();
  for (u32 i = 0; i < 3; ++i) kit_write32(0x60000 + 0x100 * i, 0xA0 + i);
  list_element(ctx.get(), 0x1000, false, 16, 0x60000);
  list_element(ctx.get(), 0x1008, true, 16, 0x60100);  // stall after this one
  list_element(ctx.get(), 0x1010, false, 0, 0x60400);  // size 0: moves nothing, dest unchanged
  list_element(ctx.get(), 0x1018, false, 16, 0x60200);
  testing::internal::CaptureStderr();
  issue(ctx.get(), GET | 0x04, 0x2000, 0x1000, 4 * 8, 2);  // GETL: EAL is the list's LS address
  EXPECT_EQ(be_load32(ctx->ls + 0x2000), 0xA0u);
  EXPECT_EQ(be_load32(ctx->ls + 0x2010), 0xA1u);
  EXPECT_EQ(be_load32(ctx->ls + 0x2020), 0u);  // not yet
  EXPECT_FALSE(tag_complete(ctx.get(), 2));
  EXPECT_EQ(ctx->resv.event_status & SPU_EVENT_LIST_STALL, SPU_EVENT_LIST_STALL);
  EXPECT_EQ(spu_rchcnt(ctx.get(), MFC_RdListStallStat), 1u);
  EXPECT_EQ(rd(ctx.get(), MFC_RdListStallStat), 1u << 2);
  wr(ctx.get(), MFC_WrListStallAck, 2);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(be_load32(ctx->ls + 0x2020), 0xA2u);
  EXPECT_TRUE(tag_complete(ctx.get(), 2));
  EXPECT_NE(err.find("[mfc-list] STALL img=0 tag=2 elem@0x01008 left=2 dest=0x02020"), std::string::npos) << err;
  EXPECT_NE(err.find("[mfc-list] RESUME img=0 tag=2 elem@0x01010 left=2\n"), std::string::npos) << err;
  // An acknowledgement of a tag with nothing parked says so.
  testing::internal::CaptureStderr();
  wr(ctx.get(), MFC_WrListStallAck, 5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[mfc-list] StallAck tag=5 but no parked list (parked mask=0x0)\n");
  spu_mfc_engine_release(ctx.get());
}

TEST_F(SpuMfc, ListAtTheTopOfTheLocalStoreStaysInside) {
  auto ctx = spu_fake_context();
  kit_write32(0x61000, 0xBEEF);
  list_element(ctx.get(), 0x3FFF8, false, 16, 0x61000);
  // A list address of 0x3FFFC reads its element at 0x3FFF8, never past the LS.
  EXPECT_EQ(spu_mfc_list(ctx.get(), 0x3FFFC, 1, 0x3000, 0, GET, 1), 0);
  EXPECT_EQ(be_load32(ctx->ls + 0x3000), 0xBEEFu);
}

TEST_F(SpuMfc, LockLineAtomics) {
  auto a = spu_fake_context();
  auto b = spu_fake_context();
  constexpr u32 line = 0x70000, other = 0x70080;
  kit_write32(line, 1);
  // GETLLAR then PUTLLC on the same, unchanged line succeeds.
  issue(a.get(), 0xD0, 0x800, line, 128);
  EXPECT_EQ(rd(a.get(), MFC_RdAtomicStat), 4u);
  EXPECT_EQ(be_load32(a->ls + 0x800), 1u);
  be_store32(a->ls + 0x800, 2);
  issue(a.get(), 0xB4, 0x800, line, 128);
  EXPECT_EQ(rd(a.get(), MFC_RdAtomicStat), 0u);
  EXPECT_EQ(kit_read32(line), 2u);
  u32 done = spu_sync_putllc_count();
  // PUTLLC after another SPU's PUTLLUC to the line fails.
  issue(a.get(), 0xD0, 0x800, line, 128);
  be_store32(b->ls + 0x900, 7);
  issue(b.get(), 0xB0, 0x900, line, 128);
  EXPECT_EQ(rd(b.get(), MFC_RdAtomicStat), 2u);
  EXPECT_NE(a->resv.event_status & SPU_EVENT_LOCKLINE_LOST, 0u);
  be_store32(a->ls + 0x800, 3);
  issue(a.get(), 0xB4, 0x800, line, 128);
  EXPECT_EQ(rd(a.get(), MFC_RdAtomicStat), 1u);
  EXPECT_EQ(kit_read32(line), 7u);
  // GETLLAR on one line and PUTLLC on another fails and stores nothing.
  issue(a.get(), 0xD0, 0x800, line, 128);
  issue(a.get(), 0xB4, 0x800, other, 128);
  EXPECT_EQ(rd(a.get(), MFC_RdAtomicStat), 1u);
  EXPECT_EQ(kit_read32(other), 0u);
  EXPECT_EQ(spu_sync_putllc_count(), done);
  spu_resv_drop_ctx(&a->resv);
  spu_resv_drop_ctx(&b->resv);
  spu_mfc_engine_release(a.get());
  spu_mfc_engine_release(b.get());
}

// A guest granule that is committed but protected no-access is refused, not opened up:
// GET and PUT are skipped with their line and the tag completes, the atomic commands
// fail with theirs, and the page keeps its protection.
TEST_F(SpuMfc, AProtectedGranuleIsRefusedAndStaysProtected) {
  auto a = spu_fake_context();
  constexpr u32 line = 0x00790000;
  u8* host = vm_base + line;
  ASSERT_TRUE(host_vm_commit(host, HOST_GRANULE));
  ASSERT_TRUE(host_vm_protect(host, HOST_GRANULE, HOST_PROT_NONE));
  be_store32(a->ls + 0x800, 0xAAAA5555);
  testing::internal::CaptureStderr();
  issue(a.get(), GET, 0x800, line, 128);
  const bool get_done = tag_complete(a.get(), 3);
  issue(a.get(), PUT, 0x800, line, 128);
  issue(a.get(), 0xD0, 0x800, line, 128);  // GETLLAR
  const u32 llar_valid = a->resv.resv_valid;
  issue(a.get(), 0xB0, 0x800, line, 128);  // PUTLLUC
  std::string err = testing::internal::GetCapturedStderr();
  const bool accessible = host_vm_is_accessible(host);
  ASSERT_TRUE(host_vm_protect(host, HOST_GRANULE, HOST_PROT_READWRITE));
  EXPECT_TRUE(get_done);
  EXPECT_FALSE(accessible) << "the refusal must not change the protection";
  EXPECT_EQ(be_load32(a->ls + 0x800), 0xAAAA5555u) << "the GET copied nothing";
  EXPECT_EQ(llar_valid, 0u);
  EXPECT_EQ(kit_read32(line), 0u) << "the PUT and PUTLLUC stored nothing";
  EXPECT_NE(err.find("[spu-dma] SKIP GET"), std::string::npos) << err;
  EXPECT_NE(err.find("[spu-dma] SKIP PUT"), std::string::npos) << err;
  EXPECT_NE(err.find("[mfc] REJECTED atomic command 0xD0"), std::string::npos) << err;
  EXPECT_NE(err.find("[mfc] REJECTED atomic command 0xB0"), std::string::npos) << err;
  spu_resv_drop_ctx(&a->resv);
  spu_mfc_engine_release(a.get());
}

// SPU_LOCKGUARD: puts that change the guarded word other than by keeping or adding 1
// to each halfword are reported, whichever command writes it; others pass silently.
TEST_F(SpuMfc, LockGuardReportsPutsThatMoveAHalfwordOtherThanByOne) {
  constexpr u32 line = 0x72000, guarded = line + 8;
  host_env_set("SPU_LOCKGUARD", "0x72008");
  spu_mfc_reset_for_tests();
  auto a = spu_fake_context(7);
  a->pc = 0x1234;
  struct row {
    u32 cmd, ea, size, before, after;
    const char* report;  // null: none
  } const rows[] = {
      {PUT, line, 16, 0x00050007, 0x00050007, nullptr},
      {PUT, line, 16, 0x00050007, 0x00060007, nullptr},
      {PUT, line, 16, 0x00050007, 0x00060008, nullptr},
      {PUT, line, 16, 0xFFFF0007, 0x00000007, nullptr},  // the ticket wraps
      {PUT, line + 16, 16, 0x00050007, 0x12345678, nullptr},  // does not cover the word
      {PUT, line, 16, 0x00050007, 0x00070007, "[lockguard] PUT img=7 pc=0x01234 ea=0x00072000 size=16: 0005/0007 -> 0007/0007\n"},
      {PUT, line, 16, 0x00050007, 0x00050006, "[lockguard] PUT img=7 pc=0x01234 ea=0x00072000 size=16: 0005/0007 -> 0005/0006\n"},
      {0xB0, line, 128, 0x00050007, 0x00000000, "[lockguard] PUTLLUC img=7 pc=0x01234 ea=0x00072000 size=128: 0005/0007 -> 0000/0000\n"},
      {0xB4, line, 128, 0x00050007, 0x00090007, "[lockguard] PUTLLC img=7 pc=0x01234 ea=0x00072000 size=128: 0005/0007 -> 0009/0007\n"},
  };
  for (const row& r : rows) {
    kit_write32(guarded, r.before);
    if (r.cmd == 0xB4) issue(a.get(), 0xD0, 0x800, line, 128);  // the reservation the PUTLLC needs
    std::memset(a->ls + 0x800, 0, 128);
    const bool covers = r.ea <= guarded && guarded + 4 <= r.ea + r.size;
    if (covers) be_store32(a->ls + 0x800 + (guarded - r.ea), r.after);
    testing::internal::CaptureStderr();
    issue(a.get(), r.cmd, 0x800, r.ea, r.size);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, r.report ? r.report : "") << std::hex << r.cmd << " " << r.before << " -> " << r.after;
    EXPECT_EQ(kit_read32(guarded), covers ? r.after : r.before) << "the put itself goes ahead";
  }
  host_env_unset("SPU_LOCKGUARD");
  spu_resv_drop_ctx(&a->resv);
  spu_mfc_engine_release(a.get());
}

// SPU_DSP_IMAGE_EA: a GET from EA 0 reads the last imported image's first segment.
TEST_F(SpuMfc, DspImageSwitchTurnsAGetFromZeroIntoTheLastImportedImage) {
  constexpr u32 image = 0x73000;
  for (u32 i = 0; i < 32; i += 4) kit_write32(image + i, 0xD5000000 + i);
  const spu_last_import_info saved = spu_last_import;
  spu_last_import = {image, 0x1000, 0};
  auto a = spu_fake_context();
  for (const bool on : {false, true}) {
    on ? host_env_set("SPU_DSP_IMAGE_EA", "1") : host_env_unset("SPU_DSP_IMAGE_EA");
    spu_mfc_reset_for_tests();
    std::memset(a->ls + 0x400, 0xEE, 32);
    issue(a.get(), GET, 0x400, 0, 32);
    EXPECT_EQ(be_load32(a->ls + 0x400) == 0xD5000000u, on) << on;
    EXPECT_EQ(be_load32(a->ls + 0x41C) == 0xD500001Cu, on) << on;
  }
  host_env_unset("SPU_DSP_IMAGE_EA");
  spu_last_import = saved;
  spu_mfc_engine_release(a.get());
}

// A GET from a granule nothing has touched (reserved only on Windows) commits it on
// first touch and reads its zeros; a PUT then lands in it.
TEST_F(SpuMfc, AGetFromAnUntouchedGranuleCommitsIt) {
  auto a = spu_fake_context();
  constexpr u32 ea = 0x6F3A0000;
  const u8* host = vm_base + ea;
  const bool committed_before = host_vm_is_committed(host);
  std::memset(a->ls + 0x800, 0xEE, 0x100);
  testing::internal::CaptureStderr();
  issue(a.get(), GET, 0x800, ea + 0x80, 0x100);
  const bool done = tag_complete(a.get(), 3);
  be_store32(a->ls + 0x900, 0x12345678);
  issue(a.get(), PUT, 0x900, ea + 0x200, 16);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(done);
  EXPECT_TRUE(host_vm_is_committed(host)) << "committed before: " << committed_before;
  EXPECT_TRUE(host_vm_is_accessible(host));
  for (u32 i = 0; i < 0x100; i++) ASSERT_EQ(a->ls[0x800 + i], 0) << "LS byte " << i;
  EXPECT_EQ(kit_read32(ea + 0x200), 0x12345678u);
  EXPECT_EQ(err.find("SKIP"), std::string::npos) << err;
  spu_mfc_engine_release(a.get());
}

// The repeat watchdog on an injected clock: the same {EAL, LSA} pair issued without end
// halts the SPU once the repeats at the limit have gone on for SPU_DMA_REPEAT_SECS; a
// program that alternates two pairs is never halted.
u64 g_watchdog_ns = 0;
u64 watchdog_clock() { return g_watchdog_ns; }
int g_watchdog_issues = 0;
void same_transfer_forever(spu_context* ctx) {
  for (;;) {
    g_watchdog_ns += 250'000'000ull;
    issue(ctx, GET, 0x1000, 0x71800, 16);
    g_watchdog_issues++;
  }
}
void alternating_transfers(spu_context* ctx) {
  for (int i = 0; i < 64; i++) {
    g_watchdog_ns += 250'000'000ull;
    issue(ctx, GET, 0x1000, (i & 1) ? 0x71800 : 0x71900, 16);
    g_watchdog_issues++;
  }
  spu_fake_stop(ctx, 0x102);
}

TEST_F(SpuMfc, RepeatWatchdogHaltsAnSpuThatRepeatsOneTransfer) {
  host_env_set("SPU_DMA_REPEAT_LIMIT", "4");
  host_env_set("SPU_DMA_REPEAT_SECS", "1");
  spu_mfc_reset_for_tests();
  g_watchdog_ns = 1'000'000'000ull;
  spu_clock_source = watchdog_clock;
  struct row {
    const char* what;
    spu_fn program;
    int halted, issues;  // the 5th issue reaches the limit, 1 s later (4 issues) the halt
  } const rows[] = {{"one pair", same_transfer_forever, 1, 8}, {"two pairs", alternating_transfers, 0, 64}};
  for (const row& r : rows) {
    auto ctx = spu_fake_context(5);
    g_watchdog_issues = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(spu_run(r.program, ctx.get()), r.halted) << r.what;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_watchdog_issues, r.issues) << r.what << "\n" << err;
    EXPECT_EQ(err.find("[spu-dma] img=5 pc=0x00000: 4 identical transfers to ea=0x00071800 -- halting the SPU\n") !=
                  std::string::npos,
              r.halted == 1)
        << r.what << "\n" << err;
    spu_mfc_engine_release(ctx.get());
  }
  spu_clock_source = nullptr;
  host_env_unset("SPU_DMA_REPEAT_LIMIT");
  host_env_unset("SPU_DMA_REPEAT_SECS");
}

// A PPU store through the store protocol into a line an SPU holds a reservation on
// takes the reservation away and raises event 0x400, which ends the SPU's blocking
// read of its event status.
TEST_F(SpuMfc, AStoreToAReservedLineRaisesTheLostEventForAWaitingSpu) {
  constexpr u32 line = 0x74000;
  kit_write32(line + 4, 0);
  g_vm_side_hooks.spu_wake = spu_wake_resv;  // as start-up wires it
  spu_blocking_mode_enable();
  auto a = spu_fake_context();
  a->event_mask = SPU_EVENT_LOCKLINE_LOST;
  issue(a.get(), 0xD0, 0x800, line, 128);  // GETLLAR
  ASSERT_EQ(a->resv.resv_valid, 1u);
  std::atomic<u32> status{0};
  testing::internal::CaptureStderr();  // the wait's "[ch-block]" line
  std::thread reader([&] { status.store(rd(a.get(), SPU_RdEventStat)); });
  while (std::atomic_ref<u32>(a->run_state).load() != 8) host_sleep_ms(1);  // waiting in the channel
  vm_store32_hle(line + 4, 0x12345678);
  reader.join();
  testing::internal::GetCapturedStderr();
  g_vm_side_hooks.spu_wake = nullptr;
  EXPECT_EQ(status.load() & SPU_EVENT_LOCKLINE_LOST, SPU_EVENT_LOCKLINE_LOST);
  EXPECT_EQ(std::atomic_ref<u32>(a->resv.resv_valid).load(), 0u);
  issue(a.get(), 0xB4, 0x800, line, 128);  // PUTLLC on the lost reservation
  EXPECT_EQ(rd(a.get(), MFC_RdAtomicStat), 1u);
  EXPECT_EQ(kit_read32(line + 4), 0x12345678u);
  spu_resv_drop_ctx(&a->resv);
  spu_mfc_engine_release(a.get());
  spu_channels_reset_for_tests();  // blocking mode off again
}

// The engine list under its reader-writer lock: threads create, look up and free their
// own contexts' engines while another walks the whole list, all at once. Every lookup
// answers its own context's engine with the tags it left there, and nothing is left
// over (a walk or lookup during a free would read a freed node, which asan and tsan
// report).
TEST_F(SpuMfc, EnginesCreatedAndFreedFromManyThreadsStayTheirContexts) {
  constexpr int threads_n = 6, rounds = 3000;
  const u32 before = spu_mfc_engine_count();
  std::vector<std::unique_ptr<spu_context>> ctxs;
  for (int t = 0; t < threads_n; ++t) ctxs.push_back(spu_fake_context());
  std::atomic<int> wrong{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < threads_n; ++t) {
    spu_context* ctx = ctxs[t].get();
    threads.emplace_back([ctx, t, &wrong] {
      for (int i = 0; i < rounds; ++i) {
        spu_mfc_engine* e = spu_mfc_engine_get(ctx);
        if (e->completed != 0xFFFFFFFFu) wrong++;  // a new engine has every tag complete
        e->completed = static_cast<u32>(t * rounds + i);
        if (spu_mfc_engine_get(ctx) != e || e->completed != static_cast<u32>(t * rounds + i)) wrong++;
        spu_mfc_engine_release(ctx);
      }
    });
  }
  std::thread walker([&done] {
    while (!done.load()) spu_mfc_engine_visit([](u32, const spu_context* c) { EXPECT_NE(c, nullptr); });
  });
  for (std::thread& th : threads) th.join();
  done = true;
  walker.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(spu_mfc_engine_count(), before);
}

// Four SPU threads increment one word of a line with GETLLAR/PUTLLC while a PPU-side
// thread stores through the store protocol into another word of the same line and a
// third PPU context increments a third word with lwarx/stwcx.: all three counts come
// out exact.
TEST_F(SpuMfc, AtomicIncrementsStayExactBesideProtocolStores) {
  constexpr u32 line = 0x71000, spu_word = line, ppu_word = line + 64, resv_word = line + 96;
  constexpr int spus = 4, rounds = 100000;
  kit_write32(spu_word, 0);
  kit_write32(ppu_word, 0);
  kit_write32(resv_word, 0);
  std::atomic<u32> lost_events{0};
  g_vm_side_hooks.spu_wake = spu_wake_resv;  // as start-up wires it
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<spu_context>> ctxs;
  for (int s = 0; s < spus; ++s) ctxs.push_back(spu_fake_context());
  for (int s = 0; s < spus; ++s) {
    spu_context* ctx = ctxs[s].get();
    threads.emplace_back([ctx, &lost_events] {
      ctx->event_mask = SPU_EVENT_LOCKLINE_LOST;
      for (int i = 0; i < rounds;) {
        issue(ctx, 0xD0, 0x800, line, 128);
        be_store32(ctx->ls + 0x800, be_load32(ctx->ls + 0x800) + 1);
        issue(ctx, 0xB4, 0x800, line, 128);
        if (rd(ctx, MFC_RdAtomicStat) == 0) ++i;
        if (std::atomic_ref<u32>(ctx->resv.event_status).exchange(0) & SPU_EVENT_LOCKLINE_LOST) lost_events++;
      }
      spu_resv_drop_ctx(&ctx->resv);
      spu_mfc_engine_release(ctx);
    });
  }
  threads.emplace_back([] {
    for (u32 i = 1; i <= rounds; ++i) vm_store32_hle(ppu_word, i);
  });
  // The reservation context, registered as a PPU thread's is: the SPUs' puts to the line
  // take its reservation away, and its stwcx. then fails and is retried.
  static ppu_context* const resv_ctx = [] {
    auto* c = new ppu_context();  // registered contexts outlive every later kill
    ppu_resv_register_ctx(c);
    return c;
  }();
  std::atomic<u32> stwcx_failures{0};
  threads.emplace_back([&stwcx_failures] {
    ppu_context* c = resv_ctx;
    for (int i = 0; i < rounds;) {
      const u32 v = bswap32(std::atomic_ref<u32>(*reinterpret_cast<u32*>(vm_ptr(resv_word))).load(std::memory_order_relaxed));
      std::atomic_ref<u64>(c->resv_value).store(v, std::memory_order_relaxed);
      std::atomic_ref<u64>(c->resv_addr).store(resv_word, std::memory_order_relaxed);
      const bool held = static_cast<u32>(std::atomic_ref<u64>(c->resv_addr).load(std::memory_order_relaxed)) == resv_word;
      const u32 ok = held ? ppu_stwcx(resv_word, v, v + 1) : 0;
      std::atomic_ref<u64>(c->resv_addr).store(0, std::memory_order_relaxed);
      if (ok) ++i;
      else stwcx_failures++;
    }
  });
  for (std::thread& t : threads) t.join();
  g_vm_side_hooks.spu_wake = nullptr;
  EXPECT_EQ(kit_read32(spu_word), static_cast<u32>(spus * rounds));
  EXPECT_EQ(kit_read32(ppu_word), static_cast<u32>(rounds));
  EXPECT_EQ(kit_read32(resv_word), static_cast<u32>(rounds));
}

}  // namespace
