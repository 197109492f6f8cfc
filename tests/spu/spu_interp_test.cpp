// The SPU interpreter: the decoder table against the opcode map's shape, operations
// against host arithmetic over random inputs, small programs run to their stop, and the
// driver's stops (translated code reached, stop PC, step cap).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <cstring>
#include <fstream>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include "host/host.h"
#include "spu/spu_channels.h"
#include "spu/spu_interp.h"
#include "spu/spu_interp_ops.h"
#include "spu/spu_microstep.h"
#include "guest_kit.h"
#include "spu_asm.h"
#include "spu_ring.h"
#include "spu_test_fns.h"

namespace as = spu_asm;

namespace {

using u128 = unsigned __int128;

class SpuInterp : public SpuRegistryFixture {
 protected:
  void SetUp() override {
    SpuRegistryFixture::SetUp();
    spu_interp_reset_for_tests();
  }
  void TearDown() override {
    host_env_unset("SPU_STEPCAP");
    host_env_unset("QOPH_SPU_TRACE");
    host_env_unset("SPU_INTERP_STATS");
    spu_clock_source = nullptr;
    spu_interp_reset_for_tests();
    SpuRegistryFixture::TearDown();
  }
  // A context that interprets without lookups (image -1, as interpreted jobs run).
  std::unique_ptr<spu_context> ctx = spu_fake_context(-1);

  void put(u32 at, std::initializer_list<u32> words) {
    for (u32 w : words) spu_fake_ls_word(ctx.get(), at, w), at += 4;
  }
  // Runs the words from LS 0x100 (a stop 0x3FF after them) and answers the stop code.
  u32 run(std::initializer_list<u32> words) {
    put(0x100, words);
    spu_fake_ls_word(ctx.get(), 0x100 + 4 * static_cast<u32>(words.size()), as::stop(0x3FF));
    return spu_interp_run(ctx.get(), 0x100, 0);
  }
};

spu_reg quad_reg(u128 q) {
  return {{static_cast<u32>(q >> 96), static_cast<u32>(q >> 64), static_cast<u32>(q >> 32), static_cast<u32>(q)}};
}
u128 reg_quad(const spu_reg& r) {
  return static_cast<u128>(r.w[0]) << 96 | static_cast<u128>(r.w[1]) << 64 | static_cast<u128>(r.w[2]) << 32 | r.w[3];
}
u32 byte_of(const spu_reg& r, u32 i) { return (r.w[i >> 2] >> (8 * (3 - (i & 3)))) & 0xFF; }

constexpr u32 shlqbyi(u32 rt, u32 ra, i32 n) { return as::ri7(0x1FF, rt, ra, n); }
constexpr u32 cgx(u32 rt, u32 ra, u32 rb) { return as::rr(0x342, rt, ra, rb); }
constexpr u32 bgx(u32 rt, u32 ra, u32 rb) { return as::rr(0x343, rt, ra, rb); }
constexpr u32 orr(u32 rt, u32 ra, u32 rb) { return as::rr(0x041, rt, ra, rb); }

TEST_F(SpuInterp, DecoderTableFollowsTheOpcodeMapShape) {
  struct row {
    spu_op op;
    u32 opcode, width;
  };
  const row rows[] = {
#define ROW(name, opcode, width, form) {SPU_OP_##name, opcode, width},
      SPU_INTERP_OPS(ROW)
#undef ROW
  };
  ASSERT_EQ(std::size(rows), 194u);
  std::vector<u32> slots(SPU_OP_COUNT, 0);
  for (const spu_decoded& d : g_spu_decode) slots[d.op]++;
  for (const row& r : rows) {
    EXPECT_EQ(slots[r.op], 1u << (11 - r.width)) << spu_op_name(r.op);
    EXPECT_EQ(g_spu_decode[r.opcode << (11 - r.width)].op, r.op) << spu_op_name(r.op);
  }
  struct fixed {
    u32 word;
    const char* name;
  };
  const fixed words[] = {{0x00000102, "stop"},  {as::bra(0), "bra"},     {as::br(0), "br"},
                         {0x40800083, "il"},    {0x35000000, "bi"},      {0x00800000, "word"},
                         {as::selb(1, 2, 3, 4), "selb"}, {as::ila(5, 0x3FFFF), "ila"}, {as::ai(1, 2, -1), "ai"}};
  for (const fixed& f : words) EXPECT_STREQ(spu_op_name(spu_decode(f.word).op), f.name) << std::hex << f.word;
}

// Multi-word idioms and single operations against host arithmetic, 200 random inputs each.
TEST_F(SpuInterp, OperationsAgreeWithHostArithmetic) {
  std::mt19937_64 rng(12345);
  auto rnd128 = [&] { return static_cast<u128>(rng()) << 64 | rng(); };
  for (int n = 0; n < 200; n++) {
    const u128 a = rnd128(), b = rnd128();
    ctx->gpr[1] = quad_reg(a);
    ctx->gpr[2] = quad_reg(b);
    // 128-bit add: carries moved one word up three times, then addx.
    run({as::cg(3, 1, 2), shlqbyi(3, 3, 4), cgx(3, 1, 2), shlqbyi(3, 3, 4), cgx(3, 1, 2), shlqbyi(3, 3, 4),
         as::addx(3, 1, 2)});
    EXPECT_TRUE(reg_quad(ctx->gpr[3]) == a + b) << n;
    // 128-bit subtract b - a: no-borrow bits moved up, the lowest word's carry-in 1.
    ctx->gpr[5] = {{0, 0, 0, 1}};
    run({as::bg(3, 1, 2), shlqbyi(3, 3, 4), orr(3, 3, 5), bgx(3, 1, 2), shlqbyi(3, 3, 4), orr(3, 3, 5),
         bgx(3, 1, 2), shlqbyi(3, 3, 4), orr(3, 3, 5), as::sfx(3, 1, 2)});
    EXPECT_TRUE(reg_quad(ctx->gpr[3]) == b - a) << n;
    // 32-bit multiply from halfword multiplies.
    run({as::mpyh(3, 1, 2), as::mpyh(4, 2, 1), as::mpyu(6, 1, 2), as::a(3, 3, 4), as::a(3, 3, 6)});
    for (int i = 0; i < 4; i++) EXPECT_EQ(ctx->gpr[3].w[i], ctx->gpr[1].w[i] * ctx->gpr[2].w[i]) << n;
    // Counts and gathers.
    run({as::clz(3, 1), as::cntb(4, 1), as::gb(6, 1), as::gbh(7, 1), as::gbb(8, 1)});
    u32 gb = 0, gbh = 0, gbb = 0;
    for (int i = 0; i < 4; i++) {
      EXPECT_EQ(ctx->gpr[3].w[i], static_cast<u32>(std::countl_zero(ctx->gpr[1].w[i])));
      gb = gb << 1 | (ctx->gpr[1].w[i] & 1);
      gbh = gbh << 2 | (ctx->gpr[1].w[i] >> 16 & 1) << 1 | (ctx->gpr[1].w[i] & 1);
    }
    for (u32 i = 0; i < 16; i++) {
      EXPECT_EQ(byte_of(ctx->gpr[4], i), static_cast<u32>(std::popcount(byte_of(ctx->gpr[1], i))));
      gbb = gbb << 1 | (byte_of(ctx->gpr[1], i) & 1);
    }
    EXPECT_EQ(ctx->gpr[6].w[0], gb);
    EXPECT_EQ(ctx->gpr[7].w[0], gbh);
    EXPECT_EQ(ctx->gpr[8].w[0], gbb);
    EXPECT_EQ(ctx->gpr[6].w[1] | ctx->gpr[6].w[2] | ctx->gpr[6].w[3], 0u);
    // Logical shifts right and arithmetic shifts by the negated count.
    const u32 s = static_cast<u32>(rng() % 64);
    ctx->gpr[2] = {{0 - s, 0 - s, 0 - s, 0 - s}};
    run({as::rotm(3, 1, 2), as::rotma(4, 1, 2)});
    for (int i = 0; i < 4; i++) {
      const u32 x = ctx->gpr[1].w[i];
      EXPECT_EQ(ctx->gpr[3].w[i], s < 32 ? x >> s : 0u) << s;
      EXPECT_EQ(ctx->gpr[4].w[i], static_cast<u32>(static_cast<i32>(x) >> (s < 32 ? s : 31))) << s;
    }
  }
}

TEST_F(SpuInterp, ShuffleRotateAndMaskForms) {
  ctx->gpr[1] = {{0x00112233, 0x44556677, 0x8899AABB, 0xCCDDEEFF}};
  ctx->gpr[2] = {{0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10}};
  ctx->gpr[4] = {{0x00010203, 0x04050607, 0x08090A0B, 0x0C0D0E0F}};  // identity on ra
  ctx->gpr[5] = {{0x10111213, 0x14151617, 0x18191A1B, 0x1C1D1E1F}};  // identity on rb
  ctx->gpr[6] = {{0x80C0E000, 0x9FDFFF1F, 0x00000000, 0x00000000}};  // the special bytes, then rb byte 15
  ctx->gpr[7] = {{16, 0, 0, 0}};
  ctx->gpr[8] = {{0xA5F0, 0, 0, 0}};
  run({as::shufb(10, 1, 2, 4), as::shufb(11, 1, 2, 5), as::shufb(12, 1, 2, 6), as::rotqby(13, 1, 7),
       as::rotqbyi(14, 1, 4), as::fsmb(15, 8), as::fsmbi(16, 0x0F01)});
  EXPECT_EQ(reg_quad(ctx->gpr[10]) == reg_quad(ctx->gpr[1]), true);
  EXPECT_EQ(reg_quad(ctx->gpr[11]) == reg_quad(ctx->gpr[2]), true);
  EXPECT_EQ(ctx->gpr[12].w[0], 0x00FF8000u);  // 0x80 -> 00, 0xC0 -> FF, 0xE0 -> 80, then ra byte 0
  EXPECT_EQ(ctx->gpr[12].w[1], 0x00FF8010u);  // 0x9F -> 00, 0xDF -> FF, 0xFF -> 80, 0x1F -> rb byte 15
  EXPECT_EQ(reg_quad(ctx->gpr[13]) == reg_quad(ctx->gpr[1]), true);  // by 16 bytes: the identity
  EXPECT_EQ(ctx->gpr[14].w[0], 0x44556677u);
  EXPECT_EQ(ctx->gpr[14].w[3], 0x00112233u);
  const spu_reg fsmb_want{{0xFF00FF00, 0x00FF00FF, 0xFFFFFFFF, 0x00000000}};  // 0xA5F0 -> bits to bytes
  for (int i = 0; i < 4; i++) EXPECT_EQ(ctx->gpr[15].w[i], fsmb_want.w[i]) << i;
  const spu_reg fsmbi_want{{0x00000000, 0xFFFFFFFF, 0x00000000, 0x000000FF}};
  for (int i = 0; i < 4; i++) EXPECT_EQ(ctx->gpr[16].w[i], fsmbi_want.w[i]) << i;
}

// Small programs run to their stop, against the same algorithm in C++.
TEST_F(SpuInterp, ProgramsRunToTheirStop) {
  // Copy 4 quadwords from 0x1000 to 0x2000 with an indexed load/store loop.
  for (u32 i = 0; i < 64; i++) ctx->ls[0x1000 + i] = static_cast<u8>(i * 7 + 1);
  ctx->gpr[1] = {{0x1000, 0, 0, 0}};
  ctx->gpr[2] = {{0x2000, 0, 0, 0}};
  ctx->gpr[3] = {{4, 0, 0, 0}};
  ctx->gpr[4] = {{0, 0, 0, 0}};
  put(0x100, {as::lqx(5, 1, 4), as::stqx(5, 2, 4), as::ai(4, 4, 16), as::ai(3, 3, -1), as::brnz(3, -16),
              as::stop(0x201)});
  EXPECT_EQ(spu_interp_run(ctx.get(), 0x100, 0), 0x201u);
  EXPECT_EQ(std::memcmp(ctx->ls + 0x1000, ctx->ls + 0x2000, 64), 0);
  EXPECT_EQ(ctx->run_state, 2u);
  EXPECT_EQ(ctx->pc, 0x118u);  // after the stop
  EXPECT_EQ(spu_interp_last_steps(), 4u * 5 + 1);

  // A word checksum over 8 quadwords, folded with rotqbyi.
  u32 want = 0;
  for (u32 i = 0; i < 32; i++) {
    const u32 v = 0x01234567u * (i + 1);
    be_store32(ctx->ls + 0x3000 + 4 * i, v);
    want += v;
  }
  ctx->gpr[1] = {{0x3000, 0, 0, 0}};
  ctx->gpr[3] = {{8, 0, 0, 0}};
  ctx->gpr[6] = {{0, 0, 0, 0}};
  put(0x200, {as::lqd(5, 1, 0), as::a(6, 6, 5), as::ai(1, 1, 16), as::ai(3, 3, -1), as::brnz(3, -16),
              as::rotqbyi(7, 6, 4), as::a(6, 6, 7), as::rotqbyi(7, 6, 8), as::a(6, 6, 7), as::stop(0x202)});
  EXPECT_EQ(spu_interp_run(ctx.get(), 0x200, 0), 0x202u);
  EXPECT_EQ(ctx->gpr[6].w[0], want);

  // A channel round trip: the inbound word plus one goes out; rchcnt fills lane 0 only.
  spu_ring_push(&ctx->in_mbox, 41);
  ctx->gpr[4] = {{7, 7, 7, 7}};
  put(0x300, {as::rdch(3, 29), as::ai(3, 3, 1), as::wrch(28, 3), as::rchcnt(4, 28), as::stop(0x102)});
  EXPECT_EQ(spu_interp_run(ctx.get(), 0x300, 0), 0x102u);
  EXPECT_EQ(ctx->gpr[4].w[0], spu_rchcnt(ctx.get(), 28));
  ASSERT_EQ(ctx->out_mbox.count, 1u);
  EXPECT_EQ(spu_ring_pop(&ctx->out_mbox), 42u);
  EXPECT_EQ(ctx->gpr[4].w[1] | ctx->gpr[4].w[2] | ctx->gpr[4].w[3], 0u);
}

TEST_F(SpuInterp, StopsHaltsAndWrappingAddresses) {
  EXPECT_EQ(run({as::stopd()}), 0x3FFFu);
  EXPECT_EQ(ctx->pc, 0x104u);
  EXPECT_EQ(ctx->run_state, 2u);

  ctx->gpr[1] = {{5, 0, 0, 0}};
  ctx->gpr[2] = {{6, 0, 0, 0}};
  EXPECT_EQ(run({as::heq(1, 2)}), 0x3FFu);  // not equal: goes on to the stop after it
  ctx->gpr[2] = {{5, 9, 9, 9}};             // lane 0 alone decides
  EXPECT_EQ(run({as::heq(1, 2)}), 0x1000u);
  EXPECT_EQ(ctx->pc, 0x100u);  // the PC stays on the halt
  EXPECT_EQ(ctx->run_state, 4u);

  // lqd at 0x3FFF8 + 16 wraps to LS 0 with the low bits cleared.
  put(0x0, {0xA0A1A2A3, 0xB0B1B2B3, 0xC0C1C2C3, 0xD0D1D2D3});
  ctx->gpr[1] = {{0x3FFF8, 0, 0, 0}};
  run({as::lqd(3, 1, 1)});
  EXPECT_EQ(ctx->gpr[3].w[0], 0xA0A1A2A3u);
  EXPECT_EQ(ctx->gpr[3].w[3], 0xD0D1D2D3u);

  // A word of no instruction stops the SPU with its line; the PC stays.
  testing::internal::CaptureStderr();
  run({0x00800000});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[spu_interp] unimplemented op 'word' (0x00800000) at LS 0x00100"), std::string::npos) << err;
  EXPECT_EQ(ctx->run_state, 4u);
  EXPECT_EQ(ctx->pc, 0x100u);
}

TEST_F(SpuInterp, DriverStopsAtTranslatedCodeTheStopPcAndTheStepCap) {
  // An unlifted stretch that branches into translated code answers that target at once.
  auto lifted = spu_fake_context(5);
  spu_register_function(0x3000, spu_test_fn_at(4));
  spu_fake_ls_word(lifted.get(), 0x2000, as::il(3, 9));
  spu_fake_ls_word(lifted.get(), 0x2004, as::br(0x3000 - 0x2004));
  spu_fake_ls_word(lifted.get(), 0x3000, as::stop(0x77));  // never interpreted
  EXPECT_EQ(spu_interp_run(lifted.get(), 0x2000, 0), 0x3000u);
  EXPECT_EQ(lifted->pc, 0x3000u);
  EXPECT_EQ(lifted->run_state, 1u);
  EXPECT_EQ(lifted->gpr[3].w[0], 9u);
  // A non-zero stop PC ends the run there too.
  spu_fake_ls_word(lifted.get(), 0x2008, as::nop());
  spu_fake_ls_word(lifted.get(), 0x200C, as::stop(0x55));
  EXPECT_EQ(spu_interp_run(lifted.get(), 0x2008, 0x200C), 0x200Cu);

  // The step cap, with the trace switch on, ends an endless loop.
  host_env_set("SPU_STEPCAP", "1000");
  host_env_set("QOPH_SPU_TRACE", "1");
  spu_interp_reset_for_tests();
  put(0x400, {as::br(0)});
  testing::internal::CaptureStderr();
  EXPECT_EQ(spu_interp_run(ctx.get(), 0x400, 0), SPU_INTERP_STEPCAP_STOP);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[spu-trace] STEPCAP pc=0x00400 after 1000 steps; last 64 PCs: 00400"), std::string::npos) << err;
}

u64 g_stats_clock_ns = 0;
u64 stats_clock() { return g_stats_clock_ns; }

// SPU_INTERP_STATS on an injected clock: the first 65,536-step boundary starts the
// clock, a boundary S seconds later reports the rate over that stretch and the hottest
// pages (by steps) and entries (by driver calls, an entry inside a resident code span
// counted under the span's image and offset), and the tables start again empty.
TEST_F(SpuInterp, StatisticsReportTheHottestPagesAndEntriesEverySSeconds) {
  host_env_set("SPU_INTERP_STATS", "1");
  spu_interp_reset_for_tests();
  g_stats_clock_ns = 5'000'000'000ull;
  spu_clock_source = stats_clock;
  auto lifted = spu_fake_context(5);
  spu_context* c = lifted.get();
  c->spans[0] = {0x1000, 0x1000, 0, 9, 0, 0};
  // The same count-down loop at three entries: ai r5,r5,-1; brnz r5,-4; stop (2N + 1 steps).
  for (u32 at : {0x100u, 0x800u, 0x1200u}) {
    spu_fake_ls_word(c, at, as::ai(5, 5, -1));
    spu_fake_ls_word(c, at + 4, as::brnz(5, -4));
    spu_fake_ls_word(c, at + 8, as::stop(0x3FF));
  }
  auto loop = [&](u32 at, u32 rounds) {
    c->gpr[5].w[0] = rounds;
    EXPECT_EQ(spu_interp_run(c, at, 0), 0x3FFu);
  };
  testing::internal::CaptureStderr();
  loop(0x100, 16384);  // 32,769 steps
  loop(0x100, 16383);  // 32,767: the first boundary, which starts the clock
  for (int i = 0; i < 3; i++) loop(0x800, 1);
  g_stats_clock_ns += 1'000'000'000ull;
  loop(0x1200, 32763);  // 65,527: 65,536 steps since the clock started, one second later
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[spu-interp] 0.1M steps/s over 1s\n"
            "  top pages (steps):\n"
            "    img=0x00000005 ls=0x00000  65536\n"
            "    img=0x00000005 ls=0x01000  65527\n"
            "    img=0x00000005 ls=0x00800  9\n"
            "  top entries (calls):\n"
            "    img=0x00000005 ls=0x00800  3\n"
            "    img=0x00000005 ls=0x00100  2\n"
            "    img=0x00000009 ls=0x00200  1\n");

  // The next boundary within the same second: no report. Once two more seconds have
  // passed, the next reports the steps and pages since the last report only.
  testing::internal::CaptureStderr();
  loop(0x800, 32767);  // 65,535 steps
  EXPECT_EQ(spu_interp_run(c, 0x808, 0), 0x3FFu);  // the stop alone: the boundary
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  g_stats_clock_ns += 2'000'000'000ull;
  testing::internal::CaptureStderr();
  loop(0x1200, 10000);  // 20,001 steps
  loop(0x100, 32768);   // the boundary at its 45,535th step
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("[spu-interp] 0.1M steps/s over 2s\n"
                     "  top pages (steps):\n"
                     "    img=0x00000005 ls=0x00800  65536\n"
                     "    img=0x00000005 ls=0x00000  45535\n"
                     "    img=0x00000005 ls=0x01000  20001\n"
                     "  top entries (calls):\n"),
            0u)
      << err;
  for (const char* entry : {"img=0x00000005 ls=0x00800  1\n", "img=0x00000005 ls=0x00808  1\n",
                            "img=0x00000009 ls=0x00200  1\n", "img=0x00000005 ls=0x00100  1\n"})
    EXPECT_NE(err.find(entry), std::string::npos) << entry << err;
  spu_clock_source = nullptr;
}

// The micro-stepper's instructions give the same registers and LS in both executors:
// random straight-line programs of them, ended by `bi r0`, which the micro-stepper
// leaves pending and the interpreter reaches as its stop PC. Stores stay below the
// program (stqd off r9, which no instruction writes), so no program rewrites itself.
TEST_F(SpuInterp, AgreesWithTheMicroStepperOnItsInstructions) {
  std::mt19937 rng(777);
  auto reg = [&] { return 1 + rng() % 8; };
  auto i10 = [&] { return static_cast<i32>(rng() % 1024) - 512; };
  const std::function<u32()> gens[] = {
      [&] { return as::lqd(reg(), reg(), i10()); },  [&] { return as::stqd(reg(), 9, i10()); },
      [&] { return as::ai(reg(), reg(), i10()); },   [&] { return as::xori(reg(), reg(), i10()); },
      [&] { return as::ila(reg(), rng()); },         [&] { return as::il(reg(), static_cast<i32>(rng() % 65536) - 32768); },
      [&] { return as::ilhu(reg(), rng() & 0xFFFF); }, [&] { return as::iohl(reg(), rng() & 0xFFFF); },
      [&] { return as::lqa(reg(), rng() & 0x3FFF0); }, [&] { return as::stqa(reg(), rng() & 0x1FFF0); },
      [&] { return as::lqr(reg(), (static_cast<i32>(rng() % 4096) - 2048) * 4); },
      [&] { return as::stqr(reg(), -4 * static_cast<i32>(64 + rng() % 1984)); },
      [&] { return as::a(reg(), reg(), reg()); },    [&] { return as::sf(reg(), reg(), reg()); },
      [&] { return as::nop(); },                     [&] { return as::lnop(); },
      [&] { return as::hbra(); },                    [&] { return as::hbr(reg()); },
  };
  auto stepped = spu_fake_context(0);
  auto interpreted = spu_fake_context(0);
  for (u32 i = 0; i < SPU_LS_SIZE; i += 4) spu_fake_ls_word(stepped.get(), i, static_cast<u32>(rng()));
  for (int n = 0; n < 300; n++) {
    for (int r = 1; r <= 8; r++) stepped->gpr[r] = {{static_cast<u32>(rng()), static_cast<u32>(rng()), static_cast<u32>(rng()), static_cast<u32>(rng())}};
    const u32 start = 0x20000 + 4 * (rng() % 1024);
    for (u32 i = 0; i < 12; i++) spu_fake_ls_word(stepped.get(), start + 4 * i, gens[rng() % std::size(gens)]());
    spu_fake_ls_word(stepped.get(), start + 48, as::bi(0));
    stepped->gpr[0] = {{0x30000, 0, 0, 0}};
    stepped->gpr[9] = {{0x10000, 0, 0, 0}};
    stepped->pc = start;
    std::memcpy(static_cast<void*>(interpreted.get()), stepped.get(), sizeof(spu_context));
    interpreted->ls_ptr = interpreted->ls;
    host_thread()->spu_pending = nullptr;
    ASSERT_EQ(spu_microstep(stepped.get(), host_thread()), 1) << n;
    host_thread()->spu_pending = nullptr;
    ASSERT_EQ(spu_interp_run(interpreted.get(), start, 0x30000), 0x30000u) << n;
    for (int r = 0; r < 128; r++)
      for (int l = 0; l < 4; l++) ASSERT_EQ(stepped->gpr[r].w[l], interpreted->gpr[r].w[l]) << n << " r" << r;
    ASSERT_EQ(std::memcmp(stepped->ls, interpreted->ls, SPU_LS_SIZE), 0) << n;
  }
}

// ---- Floating point ----------------------------------------------------------------

u32 bits_of(float f) { u32 b; std::memcpy(&b, &f, 4); return b; }
float float_of(u32 b) { float f; std::memcpy(&f, &b, 4); return f; }
u64 dbits(double d) { u64 b; std::memcpy(&b, &d, 8); return b; }
// A double's value truncated toward zero to 24 significant bits, as single bits.
u32 truncated(double d) {
  u64 b = dbits(d) & ~((1ull << 29) - 1);
  double t;
  std::memcpy(&t, &b, 8);
  return bits_of(static_cast<float>(t));
}
u32 expo_of(u32 x) { return (x >> 23) & 0xFF; }
constexpr u32 rr_fp(u32 op, u32 rt, u32 ra, u32 rb) { return as::rr(op, rt, ra, rb); }
constexpr u32 ri8(u32 op10, u32 rt, u32 ra, u32 i8) { return op10 << 22 | (i8 & 0xFF) << 14 | (ra & 0x7F) << 7 | (rt & 0x7F); }

// One lane-0 result of an instruction word with r1 = a, r2 = b, r3 = c (or the addend rt).
u32 lane0(spu_context* ctx, u32 word, u32 a, u32 b = 0, u32 c = 0) {
  ctx->gpr[1] = {{a, a, a, a}};
  ctx->gpr[2] = {{b, b, b, b}};
  ctx->gpr[3] = {{c, c, c, c}};
  spu_fake_ls_word(ctx, 0x100, word);
  ctx->pc = 0x100;
  ctx->run_state = 1;
  EXPECT_EQ(spu_interp(ctx), 0) << std::hex << word;
  return ctx->gpr[(word >> 28) >= 0xD ? (word >> 21) & 0x7F : word & 0x7F].w[0];
}

TEST_F(SpuInterp, SinglePrecisionFollowsTheSpuModel) {
  constexpr u32 FA = 0x2C4, FS = 0x2C5, FM = 0x2C6, FCEQ = 0x3C2, FCGT = 0x2C2, FCMGT = 0x2CA, FREST = 0x1B8,
                FRSQEST = 0x1B9, FI = 0x3D4;
  struct row {
    const char* what;
    u32 word, a, b, c, want;
  };
  const u32 one = 0x3F800000, m_one = 0xBF800000;
  const row rows[] = {
      {"fa saturates instead of overflowing", rr_fp(FA, 4, 1, 2), 0x7F800000, 0x7F800000, 0, 0x7FFFFFFF},
      {"fa: a zero exponent counts as zero", rr_fp(FA, 4, 1, 2), 0x00400000, one, 0, one},
      {"fa of 1 and -1 is +0", rr_fp(FA, 4, 1, 2), one, m_one, 0, 0},
      {"fa truncates toward zero", rr_fp(FA, 4, 1, 2), one, 0xB3800000 /* -2^-24 */, 0, 0x3F7FFFFF},
      {"fa: a tiny negative remainder still truncates down", rr_fp(FA, 4, 1, 2), one, 0xA1800000 /* -2^-60 */, 0, 0x3F7FFFFF},
      {"fa: a tiny positive one changes nothing", rr_fp(FA, 4, 1, 2), one, 0x21800000 /* 2^-60 */, 0, one},
      {"fs of a zero ra is -rb", rr_fp(FS, 4, 1, 2), 0, one, 0, m_one},
      {"fm underflows to +0", rr_fp(FM, 4, 1, 2), 0x0DC00000 /* 1.5 x 2^-100 */, 0x30800000 /* 2^-30 */, 0, 0},
      {"fm with a zero operand is +0", rr_fp(FM, 4, 1, 2), 0x80000000, one, 0, 0},
      {"fma", as::rrr(0xE, 4, 1, 2, 3), 0x40000000, 0x40400000, one, 0x40E00000},    // 2 x 3 + 1
      {"fms", as::rrr(0xF, 4, 1, 2, 3), 0x40000000, 0x40400000, one, 0x40A00000},    // 2 x 3 - 1
      {"fnms", as::rrr(0xD, 4, 1, 2, 3), 0x40000000, 0x40400000, 0x41200000, 0x40800000},  // 10 - 2 x 3
      {"fma with a zero factor gives the addend", as::rrr(0xE, 4, 1, 2, 3), 0, 0x40400000, m_one, m_one},
      {"fnms with a zero addend gives minus the product", as::rrr(0xD, 4, 1, 2, 3), 0x40000000, 0x40400000, 0, 0xC0C00000},
      {"fceq: +0 equals -0", rr_fp(FCEQ, 4, 1, 2), 0x00000000, 0x80000000, 0, 0xFFFFFFFF},
      {"fcgt: exponent 255 is an ordinary number", rr_fp(FCGT, 4, 1, 2), 0x7F800000, 0x7F7FFFFF, 0, 0xFFFFFFFF},
      {"fcgt: negative below positive", rr_fp(FCGT, 4, 1, 2), m_one, one, 0, 0},
      {"fcmgt compares magnitudes", rr_fp(FCMGT, 4, 1, 2), 0xC0000000, one, 0, 0xFFFFFFFF},
      {"fcmgt is false for a zero-exponent ra", rr_fp(FCMGT, 4, 1, 2), 0x007FFFFF, 0, 0, 0},
      {"frest of 1", rr_fp(FREST, 4, 1, 0), one, 0, 0, 126u << 23 | 0x7FFBE0},
      {"frsqest of 1", rr_fp(FRSQEST, 4, 1, 0), one, 0, 0, 126u << 23 | 0x7FFDF4},
      {"frest of +0", rr_fp(FREST, 4, 1, 0), 0, 0, 0, 255u << 23 | 0x7FFBE0},
      {"fi with a zero-exponent estimate is 0", rr_fp(FI, 4, 1, 2), one, 0x00012345, 0, 0},
      {"cflts of 1.5 at scale 0", ri8(0x1D8, 4, 1, 173), 0x3FC00000, 0, 0, 1},
      {"cflts of -1.5 truncates toward zero", ri8(0x1D8, 4, 1, 173), 0xBFC00000, 0, 0, 0xFFFFFFFF},
      {"cflts saturates", ri8(0x1D8, 4, 1, 173), 0x4F400000 /* 3 x 2^30 */, 0, 0, 0x7FFFFFFF},
      {"cflts saturates negative", ri8(0x1D8, 4, 1, 173), 0xCF400000, 0, 0, 0x80000000},
      {"cflts scales by 2^4", ri8(0x1D8, 4, 1, 169), 0x3FC00000, 0, 0, 24},
      {"cfltu of a negative value is 0", ri8(0x1D9, 4, 1, 173), m_one, 0, 0, 0},
      {"cfltu saturates", ri8(0x1D9, 4, 1, 173), 0x4FA00000 /* 5 x 2^30 */, 0, 0, 0xFFFFFFFF},
      {"csflt of -3", ri8(0x1DA, 4, 1, 155), static_cast<u32>(-3), 0, 0, 0xC0400000},
      {"csflt scales by 2^-1", ri8(0x1DA, 4, 1, 154), 3, 0, 0, 0x3FC00000},
      {"cuflt truncates to 24 bits", ri8(0x1DB, 4, 1, 155), 0xFFFFFFFF, 0, 0, 0x4F7FFFFF},
  };
  for (const row& r : rows) EXPECT_EQ(lane0(ctx.get(), r.word, r.a, r.b, r.c), r.want) << r.what;

  // Against double precision (exact for these ranges), truncated toward zero.
  std::mt19937 rng(99);
  auto normal = [&] { return (rng() & 0x807FFFFF) | (80 + rng() % 96) << 23; };
  for (int n = 0; n < 2000; n++) {
    const u32 a = normal(), b = normal();
    ASSERT_EQ(lane0(ctx.get(), rr_fp(FM, 4, 1, 2), a, b), truncated(static_cast<double>(float_of(a)) * float_of(b))) << n;
    const u32 c = (b & 0x807FFFFF) | ((expo_of(a) - rng() % 28) << 23);  // within 28 binades: the sum is exact
    ASSERT_EQ(lane0(ctx.get(), rr_fp(FA, 4, 1, 2), a, c), truncated(static_cast<double>(float_of(a)) + float_of(c))) << n;
  }
  // The reciprocal estimate refined by fi is good to about 12 bits.
  for (int n = 0; n < 2000; n++) {
    const u32 x = (rng() & 0x007FFFFF) | (100 + rng() % 50) << 23;
    const u32 y = lane0(ctx.get(), rr_fp(FREST, 4, 1, 0), x);
    const u32 z = lane0(ctx.get(), rr_fp(FI, 4, 1, 2), x, y);
    EXPECT_NEAR(static_cast<double>(float_of(z)) * float_of(x), 1.0, 1.0 / 2048) << std::hex << x;
  }

  // A conversion lane the interpreter does not model stops the SPU with its line.
  testing::internal::CaptureStderr();
  spu_fake_ls_word(ctx.get(), 0x100, ri8(0x1D8, 4, 1, 10));
  ctx->gpr[1] = {{one, 0x7F800000, one, one}};
  ctx->pc = 0x100;
  EXPECT_EQ(spu_interp(ctx.get()), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[spu_interp] unmodelled cflts/cfltu lane (cflts I8=10 lane=1 in=0x7F800000)"), std::string::npos) << err;
  EXPECT_EQ(ctx->run_state, 4u);
  EXPECT_EQ(ctx->pc, 0x100u);
}

// The exact oracle (tools/fixtures/spu_float_cases.py, python3 fractions) bit for bit,
// with the double-precision shortcut and without it.
TEST_F(SpuInterp, SinglePrecisionMatchesTheExactOracle) {
  std::ifstream in(kit_test_data() + "/spu_float_cases.txt");
  ASSERT_TRUE(in) << "spu_float_cases.txt (written at build time)";
  struct kase {
    std::string op;
    u32 a, b, c, want;
  };
  std::vector<kase> cases;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    kase k;
    f >> k.op >> std::hex >> k.a >> k.b >> k.c >> k.want;
    cases.push_back(k);
  }
  ASSERT_GE(cases.size(), 6000u);
  auto word = [](const std::string& op) -> u32 {
    if (op == "fa") return rr_fp(0x2C4, 4, 1, 2);
    if (op == "fs") return rr_fp(0x2C5, 4, 1, 2);
    if (op == "fm") return rr_fp(0x2C6, 4, 1, 2);
    if (op == "fma") return as::rrr(0xE, 4, 1, 2, 3);
    if (op == "fms") return as::rrr(0xF, 4, 1, 2, 3);
    return as::rrr(0xD, 4, 1, 2, 3);  // fnms
  };
  for (bool fast : {true, false}) {
    spu_interp_float_fast_path(fast);
    u32 wrong = 0;
    for (const kase& k : cases) {
      const u32 got = lane0(ctx.get(), word(k.op), k.a, k.b, k.c);
      if (got != k.want && ++wrong <= 10)
        ADD_FAILURE() << (fast ? "fast " : "exact ") << k.op << std::hex << " " << k.a << " " << k.b << " " << k.c
                      << ": got " << got << ", want " << k.want;
    }
    EXPECT_EQ(wrong, 0u) << (fast ? "with" : "without") << " the double shortcut";
  }
  spu_interp_float_fast_path(true);
}

// Estimates refined by fi and one Newton step, and conversions that round-trip.
TEST_F(SpuInterp, EstimatesRefineAndConversionsRoundTrip) {
  std::mt19937 rng(5);
  for (int n = 0; n < 2000; n++) {
    const u32 x = (rng() & 0x007FFFFF) | (100 + rng() % 50) << 23;
    const double xv = float_of(x);
    const float y = float_of(lane0(ctx.get(), rr_fp(0x3D4, 4, 1, 2), x, lane0(ctx.get(), rr_fp(0x1B8, 4, 1, 0), x)));
    const double recip = static_cast<double>(y) * (2.0 - xv * y);  // one Newton step
    EXPECT_NEAR(recip * xv, 1.0, 1.0 / (1 << 20)) << std::hex << x;
    const float z = float_of(lane0(ctx.get(), rr_fp(0x3D4, 4, 1, 2), x, lane0(ctx.get(), rr_fp(0x1B9, 4, 1, 0), x)));
    const double rsq = static_cast<double>(z) * (1.5 - 0.5 * xv * z * z);
    EXPECT_NEAR(rsq * rsq * xv, 1.0, 1.0 / (1 << 19)) << std::hex << x;
    // csflt then cflts at one scale: representable integers come back.
    const i32 v = static_cast<i32>(rng() % (1u << 24)) - (1 << 23);
    const u32 scale = rng() % 8;
    const u32 f = lane0(ctx.get(), ri8(0x1DA, 4, 1, 155 - scale), static_cast<u32>(v));
    EXPECT_EQ(static_cast<i32>(lane0(ctx.get(), ri8(0x1D8, 4, 1, 173 - scale), f)), v) << v << " scale " << scale;
  }
}

// The same double-precision instruction gives the same bits whatever the caller's mode:
// the interpreter runs it in the run driver's (toward zero, denormals flushed).
TEST_F(SpuInterp, DoublePrecisionUsesTheRunDriversModeEverywhere) {
  auto dreg = [](double hi) {
    const u64 a = dbits(hi);
    return spu_reg{{static_cast<u32>(a >> 32), static_cast<u32>(a), 0, 0}};
  };
  const u32 saved = cpu_mxcsr_get();
  u32 results[2];
  for (int pass = 0; pass < 2; pass++) {
    cpu_mxcsr_set(pass == 0 ? (saved & ~0xE040u) : (saved | 0xE040u));  // nearest, then the driver's mode
    ctx->gpr[1] = dreg(1.0);
    ctx->gpr[2] = dreg(std::ldexp(3.0, -54));  // three quarters of 1.0's last place
    spu_fake_ls_word(ctx.get(), 0x104, rr_fp(0x2CC, 5, 1, 2));  // dfa
    ctx->pc = 0x104;
    ASSERT_EQ(spu_interp(ctx.get()), 0);
    results[pass] = ctx->gpr[5].w[1];
  }
  cpu_mxcsr_set(saved);
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(static_cast<u64>(ctx->gpr[5].w[0]) << 32 | results[0], dbits(1.0));  // toward zero, not up to the next
}

TEST_F(SpuInterp, DoublePrecisionWidensAndNarrows) {
  auto dreg = [](double hi, double lo) {
    const u64 a = dbits(hi), b = dbits(lo);
    return spu_reg{{static_cast<u32>(a >> 32), static_cast<u32>(a), static_cast<u32>(b >> 32), static_cast<u32>(b)}};
  };
  auto dlane = [](const spu_reg& r, int k) { return static_cast<u64>(r.w[2 * k]) << 32 | r.w[2 * k + 1]; };
  ctx->gpr[1] = dreg(1.5, 1e-310);  // the second is denormal: its zero exponent makes it 0
  ctx->gpr[2] = dreg(2.25, 5.0);
  ctx->gpr[3] = dreg(10.0, 0.0);
  ctx->gpr[4] = dreg(10.0, 0.0);
  ctx->gpr[5] = {{0x7FF00000, 1, 0, 0}};  // a NaN, then +0
  run({rr_fp(0x2CC, 6, 1, 2), rr_fp(0x2CE, 7, 1, 2), rr_fp(0x35C, 3, 1, 2), rr_fp(0x35E, 4, 1, 2),
       rr_fp(0x2CC, 8, 5, 2)});
  EXPECT_EQ(dlane(ctx->gpr[6], 0), dbits(3.75));        // dfa
  EXPECT_EQ(dlane(ctx->gpr[6], 1), dbits(5.0));         // 0 + 5
  EXPECT_EQ(dlane(ctx->gpr[7], 1), dbits(0.0));         // dfm: 0 x 5
  EXPECT_EQ(dlane(ctx->gpr[3], 0), dbits(13.375));      // dfma: 1.5 x 2.25 + 10
  EXPECT_EQ(dlane(ctx->gpr[4], 0), dbits(10.0 - 3.375));  // dfnms: 10 - 1.5 x 2.25
  EXPECT_EQ(dlane(ctx->gpr[8], 0), 0x7FF8000000000000ull);  // NaN operand
  ctx->gpr[1] = {{0x7F800000, 0, 0x7F800001, 0}};
  ctx->gpr[2] = {{0x3F800000, 0, 0x80000000, 0}};
  ctx->gpr[3] = dreg(1.0, std::nan(""));
  run({rr_fp(0x3B8, 6, 1, 0), rr_fp(0x3B8, 7, 2, 0), rr_fp(0x3B9, 8, 3, 0)});
  EXPECT_EQ(dlane(ctx->gpr[6], 0), dbits(INFINITY));           // fesd: exponent 255, fraction 0
  EXPECT_EQ(dlane(ctx->gpr[6], 1), 0x7FF8000000000000ull);     // and with a fraction
  EXPECT_EQ(dlane(ctx->gpr[7], 0), dbits(1.0));
  EXPECT_EQ(dlane(ctx->gpr[7], 1), dbits(-0.0));
  const spu_reg want{{0x3F800000, 0, 0x7FC00000, 0}};              // frds: lanes 1 and 3 zero
  for (int i = 0; i < 4; i++) EXPECT_EQ(ctx->gpr[8].w[i], want.w[i]) << i;
}

}  // namespace
