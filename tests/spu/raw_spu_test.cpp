// Raw SPUs through the guest's real 32-bit slow paths (vm_read32/vm_write32 reach the
// register windows as the game's loads and stores do): proxy DMA and its recorded
// ranges, the mailbox and status registers of a running SPU, the run and stop
// requests, image loads, and the interrupt tags, masks and bindings.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "guest_kit.h"
#include "host/host.h"
#include "hle/hle.h"
#include "lv2/lv2.h"
#include "lv2/ppu_thread.h"
#include "ppu/ppu_run.h"
#include "ppu/vm.h"
#include "spu/raw_spu.h"
#include "spu/raw_spu_diag.h"
#include "spu/spu_channels.h"
#include "spu/spu_image.h"
#include "spu/spu_workload.h"
#include "spu_fake.h"
#include "spu_ring.h"
#include "spu_test_fns.h"

namespace {

constexpr u32 OUT_EA = 0x34000000;
constexpr u32 SRC_EA = 0x34010000;
constexpr u32 IMAGE_EA = 0x34020000;
constexpr u32 ELF_EA = 0x34100000;
constexpr u32 W0 = RAW_SPU_BASE;  // raw SPU 0's window

ppu_context ctx_with(std::initializer_list<u64> args) {
  ppu_context c{};
  u32 r = 3;
  for (u64 a : args) c.gpr[r++] = a;
  return c;
}
u32 sc(i64 (*fn)(ppu_context*), std::initializer_list<u64> args) {
  ppu_context c = ctx_with(args);
  return static_cast<u32>(fn(&c));
}

// The test program: writes 0xAA to its outbound mailbox, waits for signal 1, writes
// the sum of two inbound words to its interrupt mailbox and stops with 0x3.
void prog_mailbox(spu_context* ctx) {
  spu_reg v{{0xAA, 0, 0, 0}};
  spu_wrch(ctx, SPU_WrOutMbox, &v);
  spu_reg r{};
  spu_rdch(&r, ctx, SPU_RdSigNotify1);
  spu_rdch(&r, ctx, SPU_RdInMbox);
  u32 sum = r.w[0];
  spu_rdch(&r, ctx, SPU_RdInMbox);
  sum += r.w[0];
  v.w[0] = sum;
  spu_wrch(ctx, SPU_WrOutIntrMbox, &v);
  spu_fake_stop(ctx, 0x3);
}
// Spins on a channel count until it is stopped.
std::atomic<int> g_spins{0};
void prog_spin(spu_context* ctx) {
  for (;;) {
    g_spins.fetch_add(1);
    spu_rchcnt(ctx, SPU_RdInMbox);
  }
}
// Answers w + 1 for one inbound word w.
void prog_echo(spu_context* ctx) {
  spu_reg r{};
  spu_rdch(&r, ctx, SPU_RdInMbox);
  r.w[0] += 1;
  spu_wrch(ctx, SPU_WrOutMbox, &r);
  spu_fake_stop(ctx, 0x102);
}

class RawSpu : public SpuRegistryFixture {
 protected:
  void SetUp() override {
    SpuRegistryFixture::SetUp();
    ASSERT_NE(kit_guest_space(), nullptr);
    reset();
    g_vm_side_hooks.raw_spu_mmio_read = raw_spu_mmio_read;
    g_vm_side_hooks.raw_spu_mmio_write = raw_spu_mmio_write;
    testing::internal::CaptureStdout();
  }
  void TearDown() override {
    out_ = testing::internal::GetCapturedStdout();
    if (HasFailure()) std::fputs(out_.c_str(), stderr);
    for (const char* n : {"SPU_RAW_DBG", "SPU_RAW_DUMP_DIR", "SPU_MBOX_CHAIN", "SPU_SIGSTAT", "SPU_DBG_MBOX"}) host_env_unset(n);
    reset();
    g_vm_side_hooks.raw_spu_mmio_read = nullptr;
    g_vm_side_hooks.raw_spu_mmio_write = nullptr;
    SpuRegistryFixture::TearDown();
  }
  static void reset() {
    raw_spu_reset_for_tests();
    spu_image_reset_for_tests();
    spu_workload_reset_for_tests();
    spu_channels_reset_for_tests();
  }
  u32 create() {
    EXPECT_EQ(sc(sys_raw_spu_create, {OUT_EA, 0}), 0u);
    return kit_read32(OUT_EA);
  }
  // GETs `bytes` into LS `lsa` through the proxy registers.
  void proxy_get(u32 window, u32 lsa, u32 ea, u32 size) {
    vm_write32(window + RAW_MFC_LSA, lsa);
    vm_write32(window + RAW_MFC_EAL, ea);
    vm_write32(window + RAW_MFC_SIZE_TAG, size << 16 | 5);
    vm_write32(window + RAW_MFC_CMD, 0x40);
  }
  // Loads a program's bytes at LS `lsa` by proxy GET and registers their fingerprint.
  void load_registered(u32 window, u32 lsa, spu_fn fn, u8 seed) {
    for (u32 i = 0; i < 0x80; i++) kit_write8(SRC_EA + i, static_cast<u8>(i * 5 + seed));
    std::vector<u8> bytes(0x80);
    for (u32 i = 0; i < 0x80; i++) bytes[i] = static_cast<u8>(i * 5 + seed);
    spu_workload_register(spu_image_fingerprint(bytes.data(), bytes.size()), fn, 40 + seed, "raw test");
    proxy_get(window, lsa, SRC_EA, 0x80);
    vm_write32(window + RAW_SPU_NPC, lsa);
  }
  void wait_stopped(u32 n) {
    while (raw_spu_table[n].running.load() != 0) host_sleep_ms(1);
  }
  std::string out_;
};

TEST_F(RawSpu, ProxyDmaCopiesAtOnceAndRecordsItsRanges) {
  EXPECT_EQ(create(), 0u);
  EXPECT_EQ(vm_read32(W0 + RAW_SPU_MBOX_STAT), 0x00000100u) << "stored word before any context";
  for (u32 i = 0; i < 0x4000; i += 4) kit_write32(SRC_EA + i, 0xC0000000 + i);
  // 0x80 bytes (size 0x0080 in the upper half, tag 5) to LS 0x100; the command word reads 0 after.
  proxy_get(W0, 0x100, SRC_EA, 0x80);
  EXPECT_EQ(kit_read32(W0 + 0x100), 0xC0000000u);
  EXPECT_EQ(kit_read32(W0 + 0x17C), 0xC000007Cu);
  EXPECT_EQ(kit_read32(W0 + 0x180), 0u);
  EXPECT_EQ(vm_read32(W0 + RAW_MFC_CMD), 0u);
  // 0x4000 bytes at LSA 0x3E000 copy 0x2000.
  proxy_get(W0, 0x3E000, SRC_EA, 0x4000);
  EXPECT_EQ(kit_read32(W0 + 0x3FFFC), 0xC0001FFCu);
  EXPECT_EQ(kit_read32(W0 + 0x40000), 0u) << "the copy ran into the registers";
  const raw_spu_slot& s = raw_spu_table[0];
  ASSERT_EQ(s.range_count, 2);
  EXPECT_EQ(s.range_end[1], 0x40000u);
  // A GET to a recorded start replaces its end; a ninth distinct range is not recorded.
  proxy_get(W0, 0x100, SRC_EA, 0x40);
  EXPECT_EQ(s.range_end[0], 0x140u);
  for (u32 k = 0; k < 7; k++) proxy_get(W0, 0x1000 + 0x100 * k, SRC_EA, 0x10);
  EXPECT_EQ(s.range_count, 8);
  EXPECT_EQ(s.range_start[7], 0x1500u);
  // PUT back out.
  vm_write32(W0 + RAW_MFC_LSA, 0x100);
  vm_write32(W0 + RAW_MFC_EAL, OUT_EA + 0x100);
  vm_write32(W0 + RAW_MFC_SIZE_TAG, 0x10 << 16);
  vm_write32(W0 + RAW_MFC_CMD, 0x20);
  EXPECT_EQ(kit_read32(OUT_EA + 0x10C), 0xC000000Cu);
  // Queue status and the tag status that reads the query mask.
  vm_write32(W0 + RAW_PRXY_QUERY_MASK, 0x30);
  EXPECT_EQ(vm_read32(W0 + RAW_MFC_QSTATUS), 0x80000010u);
  EXPECT_EQ(vm_read32(W0 + RAW_PRXY_TAG_STATUS), 0x30u);
  // The seventh create.
  for (u32 i = 1; i < RAW_SPU_COUNT; i++) EXPECT_EQ(create(), i);
  EXPECT_EQ(sc(sys_raw_spu_create, {OUT_EA, 0}), CELL_ENOMEM);
}

TEST_F(RawSpu, MailboxAndStatusRegistersOfARunningSpuAndItsInterrupt) {
  create();
  load_registered(W0, 0x3000, prog_mailbox, 1);
  vm_write32(W0 + RAW_SPU_RUN_CNTL, 1);
  // The program's outbound word, then two inbound words: Mbox_Stat 0x00000201.
  while (vm_read32(W0 + RAW_SPU_MBOX_STAT) != 0x00000401u) host_sleep_ms(1);  // 4 free inbound, 1 outbound
  vm_write32(W0 + RAW_SPU_IN_MBOX, 5);
  vm_write32(W0 + RAW_SPU_IN_MBOX, 7);
  EXPECT_EQ(vm_read32(W0 + RAW_SPU_MBOX_STAT), 0x00000201u);
  // SPU_Out_Mbox read twice: the word both times, the count 0 after.
  EXPECT_EQ(vm_read32(W0 + RAW_SPU_OUT_MBOX), 0xAAu);
  EXPECT_EQ(vm_read32(W0 + RAW_SPU_OUT_MBOX), 0xAAu);
  EXPECT_EQ(vm_read32(W0 + RAW_SPU_MBOX_STAT) & 0xFF, 0u);
  // An interrupt thread bound to the SPU's tag, mask 0x2 (stopped).
  EXPECT_EQ(sc(sys_raw_spu_create_interrupt_tag, {0, 2, 0, OUT_EA + 0x20}), 0u);
  const u32 tag = kit_read32(OUT_EA + 0x20);
  EXPECT_EQ(tag, 0x52000002u);
  EXPECT_EQ(sc(lv2_interrupt_thread_establish, {OUT_EA + 0x28, tag, 77}), 0u);
  EXPECT_EQ(kit_read64(OUT_EA + 0x28), tag);
  EXPECT_EQ(sc(sys_raw_spu_set_int_mask, {0, 2, 0x2}), 0u);
  EXPECT_TRUE(spu_is_interrupt_thread(77));
  EXPECT_FALSE(spu_is_interrupt_thread(78));
  EXPECT_FALSE(spu_interrupt_wait(78));
  // Signal 1 lets it go on: the sum goes to the interrupt mailbox, then stop 0x3.
  vm_write32(W0 + RAW_SPU_SIG_NOTIFY_1, 1);
  EXPECT_TRUE(spu_interrupt_wait(77));  // returns once the stop's bit is pending
  wait_stopped(0);
  EXPECT_EQ(vm_read32(W0 + RAW_SPU_STATUS), 0x00030002u);
  kit_write64(OUT_EA + 0x30, ~0ull);
  EXPECT_EQ(sc(sys_raw_spu_get_int_stat, {0, 2, OUT_EA + 0x30}), 0u);
  EXPECT_EQ(kit_read64(OUT_EA + 0x30), 0x2u) << "status AND mask (the mailbox bit 0x1 is masked)";
  EXPECT_EQ(raw_spu_table[0].interrupt_status.load(), RAW_INT_STOP | RAW_INT_MAILBOX);
  EXPECT_EQ(sc(sys_raw_spu_read_puint_mb, {0, OUT_EA + 0x38}), 0u);
  EXPECT_EQ(kit_read32(OUT_EA + 0x38), 12u);
  // Cleared status: nothing pending; unbound: the wait ends.
  EXPECT_EQ(sc(sys_raw_spu_set_int_stat, {0, 2, 0x3}), 0u);
  EXPECT_EQ(raw_spu_table[0].interrupt_status.load(), 0u);
  EXPECT_EQ(sc(lv2_interrupt_thread_disestablish, {tag, OUT_EA + 0x40}), 0u);
  EXPECT_FALSE(spu_interrupt_wait(77));
  EXPECT_EQ(sc(sys_raw_spu_read_puint_mb, {6, OUT_EA}), CELL_EINVAL);
  EXPECT_EQ(sc(sys_raw_spu_create_interrupt_tag, {6, 0, 0, OUT_EA}), CELL_EINVAL);
}

TEST_F(RawSpu, RunRequestsFindTheirProgramAndStopRequestsEndIt) {
  create();
  // Nothing registered for what was loaded: nothing starts.
  for (u32 i = 0; i < 0x40; i += 4) kit_write32(SRC_EA + 0x1000 + i, 0x12345678 + i);
  proxy_get(W0, 0x2000, SRC_EA + 0x1000, 0x40);
  vm_write32(W0 + RAW_SPU_RUN_CNTL, 1);
  EXPECT_EQ(raw_spu_table[0].running.load(), 0u);
  EXPECT_EQ(raw_spu_table[0].context, nullptr);

  // A spinning program stops on RunCntl = 0, with run state 0.
  load_registered(W0, 0x3000, prog_spin, 2);
  g_spins.store(0);
  vm_write32(W0 + RAW_SPU_RUN_CNTL, 1);
  while (g_spins.load() == 0) host_sleep_ms(1);
  vm_write32(W0 + RAW_SPU_RUN_CNTL, 1);  // while running: ignored
  vm_write32(W0 + RAW_SPU_RUN_CNTL, 0);
  EXPECT_EQ(raw_spu_table[0].running.load(), 0u);
  EXPECT_EQ(vm_read32(W0 + RAW_SPU_STATUS), 0u);

  // An imported ELF whose fingerprint is registered starts with no proxy ranges.
  const std::vector<u8> elf = kit_file_bytes(kit_fixture_path("spu/spu_interp.elf"));
  ASSERT_FALSE(elf.empty());
  kit_write_bytes(ELF_EA, elf.data(), static_cast<u32>(elf.size()));
  const u32 size = be_load32(elf.data() + 32) + static_cast<u32>(be_load16(elf.data() + 46)) * be_load16(elf.data() + 48);
  spu_workload_register(spu_image_fingerprint(elf.data(), size), prog_echo, 60, "raw echo");
  raw_spu_image_import(ELF_EA, 0x1000);
  vm_write32(W0 + RAW_SPU_NPC, 0);
  vm_write32(W0 + RAW_SPU_RUN_CNTL, 1);
  ASSERT_EQ(raw_spu_table[0].running.load(), 1u);
  vm_write32(W0 + RAW_SPU_IN_MBOX, 0x41);
  wait_stopped(0);
  EXPECT_EQ(vm_read32(W0 + RAW_SPU_OUT_MBOX), 0x42u);
  // Nothing pending and no ranges: the earlier program restarts.
  vm_write32(W0 + RAW_SPU_RUN_CNTL, 1);
  ASSERT_EQ(raw_spu_table[0].running.load(), 1u);
  vm_write32(W0 + RAW_SPU_IN_MBOX, 0x50);
  wait_stopped(0);
  EXPECT_EQ(vm_read32(W0 + RAW_SPU_OUT_MBOX), 0x51u);
  const std::string out = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  EXPECT_NE(out.find("[spu-raw] spu0 run requested but no lifted image is registered"), std::string::npos) << out;
  EXPECT_NE(out.find("[spu-raw] spu0 run requested while it is still running: ignored"), std::string::npos) << out;
  EXPECT_NE(out.find("[spu-raw] spu0 stopped by RunCntl at pc=0x"), std::string::npos) << out;
  // NPC 0: the imported ELF's entry, under the registered image id.
  EXPECT_NE(out.find("[spu-raw] spu0 START pc=0x01000 ls=guest:0xE0000000 image=60 "), std::string::npos) << out;
}

TEST_F(RawSpu, ImageLoadFillsTheWindowsLocalStoreAndNpc) {
  create();
  create();
  const u32 w1 = RAW_SPU_BASE + RAW_SPU_WINDOW;
  for (u32 i = 0; i < 0x20; i += 4) kit_write32(SRC_EA + i, 0xABCD0000 + i);
  kit_write32(w1 + 0x800, 0xFFFFFFFF);
  const u32 table = IMAGE_EA + 0x100;
  const u32 segs[2][6] = {{SPU_SEGMENT_COPY, 0x400, 0x20, 0, 0, SRC_EA}, {SPU_SEGMENT_FILL, 0x800, 0x10, 0, 0, 0}};
  for (u32 k = 0; k < 2; k++)
    for (u32 i = 0; i < 6; i++) kit_write32(table + SPU_SEGMENT_SIZE * k + 4 * i, segs[k][i]);
  const u32 rec[4] = {0, 0x400, table, 2};
  for (u32 i = 0; i < 4; i++) kit_write32(IMAGE_EA + 4 * i, rec[i]);
  ppu_context c = ctx_with({1, IMAGE_EA});
  sys_raw_spu_image_load(&c);
  EXPECT_EQ(c.gpr[3], 0u);
  EXPECT_EQ(kit_read32(w1 + 0x400), 0xABCD0000u);
  EXPECT_EQ(kit_read32(w1 + 0x41C), 0xABCD001Cu);
  EXPECT_EQ(kit_read32(w1 + 0x800), 0u);
  EXPECT_EQ(vm_read32(w1 + RAW_SPU_NPC), 0x400u);
  for (auto [n, image] : {std::pair{6u, IMAGE_EA}, std::pair{1u, 0u}}) {
    ppu_context bad = ctx_with({n, image});
    sys_raw_spu_image_load(&bad);
    EXPECT_EQ(static_cast<u32>(bad.gpr[3]), CELL_EINVAL) << n;
  }
  const std::string out = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  EXPECT_NE(out.find("[spu-raw] image_load spu1: 2 segments, 32 bytes into LS, NPC=0x00400\n"), std::string::npos) << out;
}

// The diagnostic switches over one program's life: an unmatched proxy-loaded range
// dumped, every register write, proxy command, mailbox pop and delivery logged, the
// writer's stack behind the first inbound word, the signal-write counts and the mask
// write. The PPU caller's registers come from the thread's current context.
TEST_F(RawSpu, DiagnosticSwitchesLogWhatThePpuAndTheSpuExchange) {
  const std::string dir = testing::TempDir() + "rawspu_dumps";
  host_mkdirs(dir.c_str());
  host_env_set("SPU_RAW_DBG", "1");
  host_env_set("SPU_RAW_DUMP_DIR", dir.c_str());
  host_env_set("SPU_MBOX_CHAIN", "1");
  host_env_set("SPU_SIGSTAT", "2");
  host_env_set("SPU_DBG_MBOX", "1");
  reset();
  constexpr u32 STACK_EA = 0x34200000;
  for (u32 i = 0; i < RAW_SPU_CHAIN_STACK + 64; i += 4) kit_write32(STACK_EA + i, 0);
  // Words that look like addresses (0x10000..0x8FFFFF), a repeat, and others.
  const u32 stack[] = {0x00010000, 0x00010000, 0x5, 0x008FFFFF, 0x00900000, 0x0000FFFF, 0x00020000};
  for (u32 i = 0; i < std::size(stack); i++) kit_write32(STACK_EA + 4 * i, stack[i]);
  kit_write32(STACK_EA + RAW_SPU_CHAIN_STACK, 0x00030000);  // just past the 8 KiB
  ppu_context ppu{};
  ppu.lr = 0x00012344;
  ppu.gpr[1] = STACK_EA;
  ppu_context* const saved = host_thread()->current_ctx;
  host_thread()->current_ctx = &ppu;
  auto output = [] {
    std::string text = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    return text;
  };

  create();
  // An unregistered range: no start, its bytes in a file named by fingerprint and start.
  std::vector<u8> unmatched(0x40);
  for (u32 i = 0; i < 0x40; i++) unmatched[i] = static_cast<u8>(0xC0 + i);
  kit_write_bytes(SRC_EA + 0x2000, unmatched.data(), 0x40);
  proxy_get(W0, 0x2000, SRC_EA + 0x2000, 0x40);
  vm_write32(W0 + RAW_SPU_RUN_CNTL, 1);
  std::string out = output();
  char path[160];
  std::snprintf(path, sizeof path, "%s/rawspu_%016llX_02000.bin", dir.c_str(),
                static_cast<unsigned long long>(spu_image_fingerprint(unmatched.data(), unmatched.size())));
  EXPECT_NE(out.find(std::string("[spu-raw] dumped -> ") + path + "\n"), std::string::npos) << out;
  {
    std::ifstream in(path, std::ios::binary);
    const std::vector<u8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, unmatched);
  }
  std::remove(path);
  for (const char* line : {"[spu-raw] W spu0 +0x43004 = 0x00002000 (w4) from lr=0x00012344\n",
                           "[spu-raw] W spu0 +0x43014 = 0x00000040 (w4) from lr=0x00012344\n",
                           "[spu-raw] spu0 proxy cmd=0x40 lsa=0x02000 ea=0x34012000 size=0x40\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << out;

  // The mailbox program: its outbound word popped, two inbound words (the first with its
  // chain), signal 1, the sum delivered to the interrupt mailbox and read back.
  load_registered(W0, 0x3000, prog_mailbox, 3);
  vm_write32(W0 + RAW_SPU_RUN_CNTL, 1);
  while (vm_read32(W0 + RAW_SPU_MBOX_STAT) != 0x00000401u) host_sleep_ms(1);
  EXPECT_EQ(vm_read32(W0 + RAW_SPU_OUT_MBOX), 0xAAu);
  vm_write32(W0 + RAW_SPU_IN_MBOX, 5);
  vm_write32(W0 + RAW_SPU_IN_MBOX, 7);
  vm_write32(W0 + RAW_SPU_SIG_NOTIFY_2, 0x22);
  EXPECT_EQ(sc(sys_raw_spu_set_int_mask, {0, 2, 0x2}), 0u);
  vm_write32(W0 + RAW_SPU_SIG_NOTIFY_1, 1);
  wait_stopped(0);
  EXPECT_EQ(sc(sys_raw_spu_read_puint_mb, {0, OUT_EA + 0x38}), 0u);
  host_thread()->current_ctx = saved;
  out = output();
  for (const char* line : {"[spu-raw] R spu0 OUT_MBOX -> 0x000000AA\n",
                           "[mbox-chain] spu0 #0 val=0x00000005 lr=0x00012344 sp=0x34200000: 00010000 008FFFFF 00020000\n",
                           "[sigstat] 2 writes; spu0.sig1=1(last=0x00000001) spu0.sig2=1(last=0x00000022)\n",
                           "[spu-mask] spu0 class=2 mask=0x2\n", "[spu-raw] spu0 out-intr mbox = 0x0000000C\n",
                           "[spu-raw] read_puint_mb spu0 -> 0x0000000C\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  EXPECT_EQ(out.find("[mbox-chain] spu0 #1"), std::string::npos) << "SPU_MBOX_CHAIN=1 shows the first word only\n" << out;
  EXPECT_EQ(out.find("[sigstat] 1 writes"), std::string::npos) << out;

  // Every 20,000,000th Mbox_Stat read of one thread reports the spin.
  auto spinning = spu_fake_context(0);
  spinning->pc = 0x1230;
  spu_ring_push(&spinning->out_mbox, 1);
  raw_spu_diag_reset_for_tests();  // this thread's reads so far no longer count
  for (u64 i = 0; i < RAW_SPU_SPIN_READS + 1000; i++) raw_spu_mbox_stat_read(0, spinning.get());
  out = output();
  EXPECT_EQ(out, "[spu-raw] PPU spinning on spu0 Mbox_Stat: spu pc=0x01230 status=0x1 steps=0 out=1 in=0 lr=0x00000000\n");
}

// A PPU interrupt thread bound to a raw SPU's tag, through the kernel's thread start:
// after its entry returns, it waits for the interrupt; the SPU's stop (mask 0x2) runs
// the handler again, which reads and clears the status and unbinds, ending the thread.
std::atomic<int> g_irq_runs{0};
std::atomic<int> g_irq_bound{0};
std::atomic<u64> g_irq_stat{0};
std::atomic<u32> g_irq_tag{0};
constexpr u32 IRQ_OUT = OUT_EA + 0x400;
void irq_handler(ppu_context*) {
  if (g_irq_runs.fetch_add(1) == 0) {
    while (g_irq_bound.load() == 0) host_sleep_ms(1);  // the thread's first run, before any interrupt
    return;
  }
  g_irq_stat.store(~0ull);
  if (sc(sys_raw_spu_get_int_stat, {0, 2, IRQ_OUT}) == 0) g_irq_stat.store(kit_read64(IRQ_OUT));
  sc(sys_raw_spu_set_int_stat, {0, 2, RAW_INT_STOP});
  sc(lv2_interrupt_thread_disestablish, {g_irq_tag.load(), IRQ_OUT + 8});
}

TEST_F(RawSpu, ABoundPpuInterruptThreadRunsItsHandlerOnTheStopInterrupt) {
  constexpr u32 HANDLER = 0x00180000, HANDLER_OPD = OUT_EA + 0x500, STACK = 0x0FE80000;
  auto* const send = spu_event_send_hook;
  auto* const deliver = spu_mbox_deliver_hook;
  ppu_hle_reset();
  lv2_init();
  spu_event_send_hook = send;  // this fixture's SPUs deliver through the raw SPU hook only
  spu_mbox_deliver_hook = deliver;
  g_ppu_thread_entry_trampoline = ppu_thread_entry_trampoline;
  g_ppu_thread_spu_hooks.is_interrupt_thread = spu_is_interrupt_thread;
  g_ppu_thread_spu_hooks.interrupt_wait = spu_interrupt_wait;
  kit_register(HANDLER, irq_handler);
  kit_write_opd(HANDLER_OPD, HANDLER, 0);
  g_irq_runs = 0;
  g_irq_bound = 0;
  g_irq_stat = 0;

  create();
  EXPECT_EQ(sc(sys_raw_spu_create_interrupt_tag, {0, 2, 0, OUT_EA + 0x20}), 0u);
  g_irq_tag = kit_read32(OUT_EA + 0x20);
  EXPECT_EQ(sc(sys_raw_spu_set_int_mask, {0, 2, RAW_INT_STOP}), 0u);
  ppu_context c = kit_stack_context(STACK, {OUT_EA + 0x30, HANDLER_OPD, 0, 1000, 0x4000, 1, 0});
  ASSERT_EQ(ppu_thread_create(&c), 0);
  const u64 thread = kit_read64(OUT_EA + 0x30);
  EXPECT_EQ(sc(lv2_interrupt_thread_establish, {OUT_EA + 0x28, g_irq_tag.load(), thread}), 0u);
  g_irq_bound = 1;

  // The SPU program stops with 0x3 once it has its two words and signal 1.
  load_registered(W0, 0x3000, prog_mailbox, 4);
  vm_write32(W0 + RAW_SPU_RUN_CNTL, 1);
  vm_write32(W0 + RAW_SPU_IN_MBOX, 1);
  vm_write32(W0 + RAW_SPU_IN_MBOX, 2);
  vm_write32(W0 + RAW_SPU_SIG_NOTIFY_1, 1);
  ppu_context j = kit_stack_context(STACK, {thread, OUT_EA + 0x38});
  j.thread_id = 0;  // the test's thread is no PPU thread
  ASSERT_EQ(ppu_thread_join(&j), 0);
  EXPECT_EQ(g_irq_runs.load(), 2) << "the entry's run, then one for the interrupt";
  EXPECT_EQ(g_irq_stat.load(), RAW_INT_STOP);
  EXPECT_EQ(raw_spu_table[0].interrupt_status.load() & RAW_INT_STOP, 0u) << "the handler cleared it";
  EXPECT_FALSE(spu_is_interrupt_thread(thread));
  g_ppu_thread_spu_hooks.is_interrupt_thread = nullptr;
  g_ppu_thread_spu_hooks.interrupt_wait = nullptr;
}

}  // namespace
