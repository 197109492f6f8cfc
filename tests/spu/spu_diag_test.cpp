// The SPU diagnostics: silent without switches, the LS watch list and its lines, the
// code-store and low-read watches, the exit trace, and the first two unresolved dumps.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "host/host.h"
#include "spu/spu_diag.h"
#include "spu/spu_interp.h"
#include "spu/spu_mfc.h"
#include "spu_asm.h"
#include "spu_fake.h"

namespace as = spu_asm;

namespace {

class SpuDiag : public testing::Test {
 protected:
  void SetUp() override { spu_diag_reset_for_tests(); }
  void TearDown() override {
    for (const char* n :
         {"SPU_LS_WATCH", "SPU_SMC_WATCH", "SPU_LS_LOWREAD", "SPU_EXITTRACE", "QOPH_SPU_LSDUMP", "SPU_PCHIST", "SPU_PCSAMPLE"})
      host_env_unset(n);
    spu_diag_reset_for_tests();
  }
  // Runs the words at LS 0x100 under the interpreter (a stop after them); stderr.
  std::string run(spu_context* ctx, std::initializer_list<u32> words) {
    u32 at = 0x100;
    for (u32 w : words) spu_fake_ls_word(ctx, at, w), at += 4;
    spu_fake_ls_word(ctx, at, as::stop(0x3FF));
    testing::internal::CaptureStderr();
    spu_interp_run(ctx, 0x100, 0);
    return testing::internal::GetCapturedStderr();
  }
};

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Standard error gathered in short captures until every wanted line has appeared (at
// most about ten seconds): the sampler thread writes while the test waits.
std::string stderr_until(const std::vector<std::string>& wants) {
  std::string text;
  for (int round = 0; round < 500; round++) {
    testing::internal::CaptureStderr();
    host_sleep_ms(20);
    text += testing::internal::GetCapturedStderr();
    bool all = true;
    for (const std::string& w : wants) all = all && text.find(w) != std::string::npos;
    if (all) break;
  }
  return text;
}

// A context whose sampled fields all differ.
std::unique_ptr<spu_context> sampled_context(i32 image, u32 id, u32 pc, u32 base) {
  auto c = spu_fake_context(image);
  c->thread_id = id;
  c->pc = pc;
  c->gpr[0].w[0] = base | 0x40000;  // the link register, reduced to 18 bits
  for (u32 r : {3u, 13u, 14u, 81u, 84u}) c->gpr[r].w[0] = base + r;
  return c;
}

TEST_F(SpuDiag, SilentWithoutSwitches) {
  auto ctx = spu_fake_context(5);
  ctx->gpr[1] = {{0x1230, 0, 0, 0}};
  EXPECT_EQ(run(ctx.get(), {as::stqd(2, 1, 0), as::lqd(3, 1, 0)}), "");
  EXPECT_FALSE(spu_ls_write_hooks_active());
  EXPECT_FALSE(spu_ls_read_hooks_active());
}

TEST_F(SpuDiag, WatchedAddressesLogTheirReadsAndWrites) {
  host_env_set("SPU_LS_WATCH", "0x1234, 0x4000 0x5000,0x6000,0x7000");
  u32 n = 0;
  const u32* list = spu_ls_watch_list(&n);
  ASSERT_EQ(n, 4u);  // the fifth is ignored
  EXPECT_EQ(list[0], 0x1230u);
  EXPECT_EQ(list[1], 0x4000u);
  auto ctx = spu_fake_context(5);
  ctx->gpr[1] = {{0x1230, 0, 0, 0}};
  ctx->gpr[2] = {{0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10}};
  ctx->gpr[4] = {{0x7000, 0, 0, 0}};
  ctx->gpr[0] = {{0x888, 0, 0, 0}};
  const std::string err = run(ctx.get(), {as::stqd(2, 1, 0), as::lqd(3, 4, 0), as::lqd(3, 1, 0x100), as::lqd(3, 1, 0)});
  EXPECT_NE(err.find("[spu-watch WR 0x01230 pc=0x00100 lr=0x00888] 01020304 05060708 090A0B0C 0D0E0F10\n"), std::string::npos) << err;
  // 0x7000 is the ignored fifth and 0x2230 is not watched: one read line, of 0x1230.
  EXPECT_EQ(count_of(err, "[spu-watch rd"), 1u) << err;
  EXPECT_NE(err.find("[spu-watch rd 0x01230 pc=0x0010C lr=0x00888] 01020304"), std::string::npos) << err;
}

TEST_F(SpuDiag, CodeStoresAndLowReads) {
  host_env_set("SPU_SMC_WATCH", "5");
  host_env_set("SPU_LS_LOWREAD", "1");
  auto ctx = spu_fake_context(5);
  ctx->gpr[1] = {{0xA00, 0, 0, 0}};
  ctx->gpr[2] = {{0xDEADBEEF, 0, 0, 0}};
  ctx->gpr[5] = {{0x40, 0, 0, 0}};
  const std::string err = run(ctx.get(), {as::stqd(2, 1, 0), as::lqd(3, 5, 0), as::lqd(3, 5, 0)});
  EXPECT_NE(err.find("[spu-SMC] img=5 WROTE CODE @0x00A00 (pc=0x00100) = DEADBEEF\n"), std::string::npos) << err;
  EXPECT_EQ(count_of(err, "[spu-lowread] img=5 read LS 0x040 at pc=0x00104"), 1u) << err;  // once per slot
}

TEST_F(SpuDiag, ExitTraceAndTheFirstTwoUnresolvedDumps) {
  host_env_set("SPU_EXITTRACE", "7");
  const std::string dump = testing::TempDir() + "spu_ls_dump.bin";
  host_env_set("QOPH_SPU_LSDUMP", dump.c_str());
  auto ctx = spu_fake_context(7);
  for (u32 pc : {0x100u, 0x200u, 0x300u}) {
    ctx->pc = pc;
    spu_pc_histogram(ctx.get());
  }
  testing::internal::CaptureStderr();
  spu_exit_trace_report(ctx.get());
  for (int i = 0; i < 3; i++) spu_miss_dump(ctx.get(), 0x2000);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[spu-exit] img=7 last PCs: 00100 00200 00300\n"), std::string::npos) << err;
  EXPECT_EQ(count_of(err, "[SPU] branch-to-0 lr="), 2u) << err;
  EXPECT_EQ(count_of(err, "[SPU] dumped 256KB LS -> " + dump), 2u) << err;
  EXPECT_NE(err.find("[SPU] image_id=7  GPR dump"), std::string::npos);
  EXPECT_NE(err.find(" r126=00000000 00000000 00000000 00000000 r127=00000000 00000000 00000000 00000000\n"), std::string::npos);
  std::ifstream in(dump, std::ios::binary | std::ios::ate);
  EXPECT_EQ(static_cast<u64>(in.tellg()), SPU_LS_SIZE);
  in.close();
  std::remove(dump.c_str());
}

TEST_F(SpuDiag, PcHistogramReportsItsEightRangesPerSpuEveryFourMillionDispatches) {
  host_env_set("SPU_PCHIST", "1");
  spu_diag_reset_for_tests();
  auto a = spu_fake_context(5), b = spu_fake_context(5);
  a->thread_id = 1;
  b->thread_id = 0x2002;  // SPU 2 of the histogram (ids count modulo 8)
  // One PC per range, at its edges: 392 and 847 are BlockClear, 848 H2L_Body, 84283
  // DrawEdge, 84284 and 0 other.
  struct hop {
    spu_context* ctx;
    u32 pc;
  } const hops[] = {{a.get(), 392}, {a.get(), 847}, {a.get(), 848}, {a.get(), 1880}, {a.get(), 2344},
                    {b.get(), 4344}, {b.get(), 20968}, {b.get(), 84283}, {b.get(), 84284}, {b.get(), 0}};
  constexpr u64 rounds = SPU_PCHIST_EVERY / 10;
  testing::internal::CaptureStderr();
  for (u64 r = 0; r < rounds; r++)
    for (const hop& h : hops) {
      h.ctx->pc = h.pc;
      spu_pc_histogram(h.ctx);
    }
  const std::string err = testing::internal::GetCapturedStderr();
  char want[512];
  std::snprintf(want, sizeof want,
                "[pchist] 4000000 hops\n"
                "   spu1 BlockClear=%llu H2L_Body=%llu Host2Local=%llu Local2Local=%llu\n"
                "   spu2 main=%llu DrawRect=%llu DrawEdge=%llu other=%llu\n",
                2ull * rounds, 1ull * rounds, 1ull * rounds, 1ull * rounds, 1ull * rounds, 1ull * rounds, 1ull * rounds,
                2ull * rounds);
  EXPECT_EQ(err, want);
}

// The sampler names every context that has an MFC engine, by its position in the engine
// list (newest first), with its registers as they stand; a context without an engine is
// not sampled.
TEST_F(SpuDiag, PcSamplerLinesNameEveryContextWithAnEngine) {
  ASSERT_EQ(spu_mfc_engine_count(), 0u) << "an earlier test left an engine behind";
  auto a = sampled_context(3, 0x101, 0x41234, 0x1000), b = sampled_context(-1, 0x202, 0x200, 0x2000);
  auto idle = sampled_context(4, 0x303, 0x300, 0x3000);
  spu_mfc_engine_get(a.get());
  spu_mfc_engine_get(b.get());
  const std::vector<std::string> wants = {
      "[pcsample] slot=0 img=-1 spu=0x202 pc=0x00200 lr=0x02000 r3=0x00002003 r81=0x00002051 r84=0x2054 r13=0x0000200D "
      "r14=0x0000200E\n",
      "[pcsample] slot=1 img=3 spu=0x101 pc=0x01234 lr=0x01000 r3=0x00001003 r81=0x00001051 r84=0x1054 r13=0x0000100D "
      "r14=0x0000100E\n"};
  host_thread_handle* sampler = host_thread_start([](void*) { spu_pc_sampler_main(1); }, nullptr, 0, "test pcsample");
  ASSERT_NE(sampler, nullptr);
  const std::string err = stderr_until(wants);
  spu_diag_reset_for_tests();  // ends the sampler
  host_thread_join(sampler);
  for (const std::string& w : wants) EXPECT_NE(err.find(w), std::string::npos) << w << err;
  EXPECT_EQ(err.find("img=4"), std::string::npos) << err;
  spu_mfc_engine_release(a.get());
  spu_mfc_engine_release(b.get());
}

// SPU_PCSAMPLE=S: the first MFC engine lookup starts the sampler, which reports every S
// seconds.
TEST_F(SpuDiag, PcSamplerStartsAtTheFirstEngineLookupWithItsSwitch) {
  ASSERT_EQ(spu_mfc_engine_count(), 0u) << "an earlier test left an engine behind";
  auto c = sampled_context(6, 0x606, 0x600, 0x6000);
  host_env_set("SPU_PCSAMPLE", "1");
  spu_diag_reset_for_tests();
  spu_mfc_engine_get(c.get());
  const std::string want = "[pcsample] slot=0 img=6 spu=0x606 pc=0x00600 lr=0x06000";
  const std::string err = stderr_until({want});
  EXPECT_NE(err.find(want), std::string::npos) << err;
  spu_diag_reset_for_tests();
  spu_mfc_engine_release(c.get());
}

}  // namespace
