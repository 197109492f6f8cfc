// The dispatcher: found targets, the SPURS entry points it serves, the miss policy
// (synthesised stop, job ends, micro-stepping), the resident spans and the dispatch
// cache's shadow mode.
#include <string>

#include "host/host.h"
#include "guest_kit.h"
#include "ppu/vm.h"
#include "spu/spu_hooks.h"
#include "spu_asm.h"
#include "spu_test_fns.h"

namespace {

using SpuDispatch = SpuRegistryFixture;
namespace as = spu_asm;

// Runs one dispatch outside a driver: halts return to here.
std::string dispatch_logged(spu_context* ctx) {
  // The capture spans just this one dispatch. gtest allows a single stderr capture at a time, so a
  // caller must not have one open.
  testing::internal::CaptureStderr();
  spu_dispatch(ctx);
  return testing::internal::GetCapturedStderr();
}

// The registry files a function under the image set last, and the context's image picks it out
// again. The test function for n leaves n in r100 lane 0, which is how these tests tell which code
// ran.
TEST_F(SpuDispatch, FoundTargetRunsUnderItsImage) {
  spu_registry_set_image(7);
  spu_register_function(0x1230, spu_test_fn_at(3));
  auto ctx = spu_fake_context(7);
  ctx->pc = 0x41230;  // masked to the LS
  spu_dispatch(ctx.get());
  EXPECT_EQ(ctx->pc, 0x1230u);
  EXPECT_EQ(ctx->gpr[100].w[0], 3u);
  ctx->gpr[100].w[0] = 0;
  spu_dispatch(ctx.get());  // now from the dispatch cache
  EXPECT_EQ(ctx->gpr[100].w[0], 3u);
}

// No function is registered for these rows, so each dispatch falls to the miss policy. The limit
// is tested from both sides: 0x15000 ends the job, while 0x14FFC, the last word below it, is
// stepped, so its bi r0 goes to 0x500 and leaves spu_dispatch pending.
TEST_F(SpuDispatch, MissPolicyRows) {
  struct row {
    const char* why;
    u32 pc;
    i32 image;
    u32 word;
    const char* line;  // expected in the log
    u32 pending;       // 1: spu_dispatch left pending
    u32 run_state;
  };
  const row rows[] = {
      {"stop word", 0x3000, 5, 0x00000102, "[spu] img=5 exit: synthesised stop 0x0102 at LS 0x03000", 0, 1},
      {"unlifted LS ends the job", 0x15000, 5, as::nop(), "[spu] img=5 branched into unlifted LS 0x15000", 0, 1},
      {"below 0x15000 is micro-stepped", 0x14FFC, 5, as::bi(0), "", 1, 1},
      {"branch to LS 0", 0, 5, as::nop(), "[spurs-job] img=5 returned to the job manager (branch to LS 0) -- job complete", 0, 1},
      {"job manager return", 0x3FF00, 5, as::nop(), "[spurs-job] img=5 returned to the job manager ", 0, 1},
      {"a word of no instruction stops the interpreter", 0x2000, 5, 0x00800000,
       "[spu_interp] unimplemented op 'word' (0x00800000) at LS 0x02000", 0, 4},
  };
  for (const row& r : rows) {
    auto ctx = spu_fake_context(r.image);
    ctx->pc = r.pc;
    spu_fake_ls_word(ctx.get(), r.pc, r.word);
    ctx->gpr[0].w[0] = 0x500;
    // The pending function belongs to the host thread, so a fresh context does not clear what the
    // micro-stepped row left behind.
    host_thread()->spu_pending = nullptr;
    std::string err = dispatch_logged(ctx.get());
    EXPECT_NE(err.find(r.line), std::string::npos) << r.why << ": " << err;
    EXPECT_EQ(host_thread()->spu_pending == spu_dispatch, r.pending != 0) << r.why;
    EXPECT_EQ(ctx->run_state, r.run_state) << r.why;
    // The opcode of stop is all zeros, so the word 0x00000102 is itself a stop with code 0x102.
    if (r.word == 0x102) {
      EXPECT_EQ(ctx->stop_code, 0x102u);
    }
  }
  host_thread()->spu_pending = nullptr;
}

TEST_F(SpuDispatch, PolicyModulePollAndExit) {
  // The lambda captures nothing, so the array has to be static for the hook to write to it.
  static u32 seen[3];
  g_spu_spurs_hooks.kernel_choice = [](u32 s, u32 w, u32 x) -> u32 {
    seen[0] = s, seen[1] = w, seen[2] = x;
    return 0x77;
  };
  auto ctx = spu_fake_context(1);
  ctx->pm_flag = 1;
  ctx->gpr[0].w[0] = 0x4321;
  spu_fake_ls_word(ctx.get(), 0x1DC, 0x55);
  spu_fake_ls_word(ctx.get(), 0x1C8, 0x66);
  // No instance EA: the hook is not asked, r3 is the word at 0x1DC.
  ctx->pc = 0x9D0;
  u32 polls = host_thread()->spu_pm_polls;
  spu_dispatch(ctx.get());
  EXPECT_EQ(ctx->gpr[3].w[0], 0x55u);
  // The poll returns through r0 within the dispatch itself, so nothing is left pending, unlike
  // after a micro-stepped branch.
  EXPECT_EQ(ctx->pc, 0x4321u);
  EXPECT_EQ(host_thread()->spu_pm_polls, polls + 1);
  EXPECT_EQ(host_thread()->spu_pending, nullptr);
  // With an instance EA the kernel chooses.
  spu_fake_ls_word(ctx.get(), 0x1C4, 0x10000);
  ctx->pc = 0x9D0;
  ASSERT_NE(kit_guest_space(), nullptr);
  vm_base[0x10000 + 5] = 0xEE;  // the instance's first line lands at LS 0x100
  spu_dispatch(ctx.get());
  EXPECT_EQ(ctx->gpr[3].w[0], 0x77u);
  // The hook's arguments are the LS words at 0x1C4 (the instance EA), 0x1DC and 0x1C8, in that
  // order; its answer takes the place of the 0x1DC word in r3.
  EXPECT_EQ(seen[0], 0x10000u);
  EXPECT_EQ(seen[1], 0x55u);
  EXPECT_EQ(seen[2], 0x66u);
  EXPECT_EQ(ctx->ls[0x105], 0xEE);
  // The hook table is global, so a hook left here would reach later tests.
  g_spu_spurs_hooks.kernel_choice = nullptr;
  // Exit to the kernel.
  ctx->pc = 0x9C0;
  host_thread()->spu_pm_exited = 0;
  spu_dispatch(ctx.get());
  EXPECT_EQ(host_thread()->spu_pm_exited, 1u);
  EXPECT_EQ(ctx->run_state, 2u);
  // A job context never polls: 0x9D0 is an ordinary (micro-stepped) address there.
  auto job = spu_fake_context(5);
  job->pc = 0x9D0;
  spu_fake_ls_word(job.get(), 0x9D0, as::bi(0));
  job->gpr[0].w[0] = 0x800;
  spu_dispatch(job.get());
  EXPECT_EQ(job->pc, 0x800u);
  EXPECT_EQ(host_thread()->spu_pending, spu_dispatch);
  host_thread()->spu_pending = nullptr;
}

// With nothing registered at 0xA70 the dispatcher calls the hook once and goes on at r0, like a
// function that returned; r3 goes in as 2 and comes back as the hook's 0. A function registered
// for the same image and address wins over the hook.
TEST_F(SpuDispatch, TasksetSystemCallAtA70) {
  static int calls = 0;
  g_spu_spurs_hooks.taskset_syscall = [](spu_context* c) { ++calls, c->gpr[3].w[0] = 0; };
  auto ctx = spu_fake_context(9);
  ctx->pc = 0xA70;
  ctx->gpr[0].w[0] = 0x1240;
  ctx->gpr[3].w[0] = 2;
  spu_fake_ls_word(ctx.get(), 0x27C4, 0xA70);
  spu_dispatch(ctx.get());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ctx->pc, 0x1240u);
  EXPECT_EQ(ctx->gpr[3].w[0], 0u);
  // A task's own function at 0xA70 runs instead.
  spu_registry_set_image(9);
  spu_register_function(0xA70, spu_test_fn_at(6));
  ctx->pc = 0xA70;
  spu_dispatch(ctx.get());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ctx->gpr[100].w[0], 6u);
  g_spu_spurs_hooks.taskset_syscall = nullptr;
}

// Hand-assembled words through the micro-stepper: where each leaves the PC and the
// registers.
TEST_F(SpuDispatch, MicroStepping) {
  struct row {
    const char* why;
    std::vector<u32> code;  // at 0x1000
    u32 want_pc;
    u32 reg, lanes[4];  // a register to check afterwards (0: none)
    u32 irq;            // interrupt enable afterwards
  };
  // Relative branches count from their own address: in the il row br(8) sits at 0x100C and lands
  // on 0x1014; in the no-effect row br(-0x1000) sits at 0x101C and lands on 0x1C. In the ai row r7
  // = 10 - 3 = 7, r8 = 7 ^ 15 = 8, r9 = 15, and sf subtracts its first operand from its second, so
  // r10 = 15 - 7 = 8. The brhz row loads 0x00010000, whose low halfword is zero although the word
  // is not.
  const row rows[] = {
      {"ila to r3, bi r0", {as::ila(3, 0x2ABCD), as::bi(0)}, 0x700, 3, {0x2ABCD, 0x2ABCD, 0x2ABCD, 0x2ABCD}, 0},
      {"il, ilhu, iohl", {as::il(4, -2), as::ilhu(5, 0x1234), as::iohl(5, 0x5678), as::br(8), as::stop(0), as::stop(0)}, 0x1014, 5, {0x12345678, 0x12345678, 0x12345678, 0x12345678}, 0},
      {"ai, xori, a, sf", {as::il(6, 10), as::ai(7, 6, -3), as::xori(8, 7, 0xF), as::a(9, 7, 8), as::sf(10, 7, 9), as::bra(0x2000)}, 0x2000, 10, {8, 8, 8, 8}, 0},
      {"no-effect forms", {as::nop(), as::lnop(), as::sync(), as::dsync(), as::hbra(), as::hbrr(), as::hbr(0), as::br(-0x1000)}, 0x1C, 0, {}, 0},
      {"brsl links {PC + 4, 0, 0, 0}", {as::brsl(0, 0x100)}, 0x1100, 0, {0x1004, 0, 0, 0}, 0},
      {"brasl links", {as::nop(), as::brasl(11, 0x3000)}, 0x3000, 11, {0x1008, 0, 0, 0}, 0},
      {"bisl links, enables interrupts", {as::bisl(12, 0, as::BR_E)}, 0x700, 12, {0x1004, 0, 0, 0}, 1},
      {"bisled without events falls through", {as::bisled(12, 0), as::bra(0x4000)}, 0x4000, 0, {}, 0},
      {"brz taken", {as::il(13, 0), as::brz(13, 0x40)}, 0x1044, 0, {}, 0},
      {"brz not taken, brnz taken", {as::il(13, 1), as::brz(13, 0x40), as::brnz(13, 0x80)}, 0x1088, 0, {}, 0},
      {"brhz on the low halfword", {as::ilhu(14, 1), as::brhz(14, 0x20)}, 0x1024, 0, {}, 0},
      {"brhnz not taken", {as::ilhu(14, 1), as::brhnz(14, 0x20), as::bra(0x5000)}, 0x5000, 0, {}, 0},
      {"biz, binz", {as::il(15, 0), as::binz(15, 0), as::biz(15, 0)}, 0x700, 0, {}, 0},
      {"bihz, bihnz", {as::ilhu(15, 1), as::bihnz(15, 0), as::bihz(15, 0)}, 0x700, 0, {}, 0},
      {"iret goes to SRR0", {as::iret()}, 0x6660, 0, {}, 0},
      {"lqa, stqa", {as::lqa(16, 0x8000), as::stqa(16, 0x8010), as::ila(1, 0x8000), as::lqd(17, 1, 1), as::bra(0x100)}, 0x100, 17, {0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10}, 0},
      {"lqr, stqr", {as::lqr(18, 0x7000), as::stqr(18, 0x7010), as::bi(0)}, 0x700, 18, {0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10}, 0},
  };
  for (const row& r : rows) {
    auto ctx = spu_fake_context(3);
    ctx->pc = 0x1000;
    ctx->srr0 = 0x6660;
    ctx->gpr[0].w[0] = 0x700;
    for (size_t i = 0; i < r.code.size(); ++i) spu_fake_ls_word(ctx.get(), 0x1000 + 4 * static_cast<u32>(i), r.code[i]);
    for (u32 i = 0; i < 16; ++i) ctx->ls[0x8000 + i] = static_cast<u8>(i + 1);
    host_thread()->spu_pending = nullptr;
    spu_dispatch(ctx.get());
    EXPECT_EQ(ctx->pc, r.want_pc) << r.why;
    // Each row ends in a taken branch, which also ends the micro-step run: the PC holds a target
    // not yet executed, and the pending spu_dispatch has to carry on from there.
    EXPECT_EQ(host_thread()->spu_pending, spu_dispatch) << r.why;
    EXPECT_EQ(ctx->irq_enabled, r.irq) << r.why;
    // Register 0 normally means no check, but a non-zero first lane forces one, which is how the
    // brsl row checks its link in r0.
    if (r.reg || r.lanes[0]) {
      for (int l = 0; l < 4; ++l) EXPECT_EQ(ctx->gpr[r.reg].w[l], r.lanes[l]) << r.why << " lane " << l;
    }
    if (r.code.size() > 1 && (r.code[1] >> 23) == 0x041) {  // the stores moved the quadword back
      for (u32 i = 0; i < 16; ++i) EXPECT_EQ(ctx->ls[0x8010 + i], i + 1) << r.why << " byte " << i;
    }
  }
  host_thread()->spu_pending = nullptr;
}

TEST_F(SpuDispatch, MicroStepRunawayAndUnknownWord) {
  auto ctx = spu_fake_context(2);
  // 4100 nops outlast the limit of 4096 steps, so the run ends by the count and not by meeting
  // some other word.
  for (u32 a = 0x1000; a < 0x1000 + 4 * 4100; a += 4) spu_fake_ls_word(ctx.get(), a, as::nop());
  ctx->pc = 0x1000;
  std::string err = dispatch_logged(ctx.get());
  EXPECT_NE(err.find("[spu-smc] microstep img=2 runaway (4096 steps from 0x01000)"), std::string::npos) << err;
  EXPECT_EQ(ctx->run_state, 4u);
  EXPECT_EQ(host_thread()->spu_pending, nullptr);
  auto other = spu_fake_context(2);
  spu_fake_ls_word(other.get(), 0x1000, as::nop());
  // The nop at 0x1000 is the one step in the log; this word is handed to the interpreter, whose
  // stop gives run state 4.
  spu_fake_ls_word(other.get(), 0x1004, 0x00800000);  // no instruction: the interpreter stops
  other->pc = 0x1000;
  err = dispatch_logged(other.get());
  EXPECT_NE(err.find("[spu-smc] microstep img=2 pc=0x01004 word 0x00800000 not in the microstep set -- handing to the "
                     "interpreter (steps=1)"),
            std::string::npos)
      << err;
  EXPECT_EQ(other->run_state, 4u);
}

// A verified region streamed in by DMA: dispatch into it verifies, a rewrite with
// other bytes frees it, a re-stream of the same bytes makes it pending again.
TEST_F(SpuDispatch, ResidentSpanTransitions) {
  static const u8 code[16] = {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const spu_region_piece piece{0x8000, 16, code};
  ASSERT_TRUE(spu_register_verified_region(0x400000, 0x8000, 0x400, 201, &piece, 1));
  // The same LS address is registered under the region's image 201 and the context's image 5, so
  // r100 tells which one served: 9 for the span, 10 for the context's own image.
  spu_registry_set_image(201);
  spu_register_function(0x8000, spu_test_fn_at(9));
  spu_registry_set_image(5);
  spu_register_function(0x8000, spu_test_fn_at(10));
  auto ctx = spu_fake_context(5);
  std::memcpy(ctx->ls + 0x8000, code, 16);
  u32 gen = ctx->overlay_gen;
  // The bytes are already in the LS, as after a finished transfer. The check leaves the span
  // pending (state 1); comparing the bytes waits for the first dispatch into it, which sets state
  // 2.
  spu_overlay_stream_check(ctx.get(), 0x400000, ctx->ls + 0x8000, 0x400);
  EXPECT_EQ(ctx->spans[0].image_id, 201);
  EXPECT_EQ(ctx->spans[0].state, 1u);
  EXPECT_GT(ctx->overlay_gen, gen);
  ctx->pc = 0x8000;
  spu_dispatch(ctx.get());
  EXPECT_EQ(ctx->spans[0].state, 2u);
  EXPECT_EQ(ctx->gpr[100].w[0], 9u);
  // Same source bytes to the same place: pending again, re-verified on dispatch.
  spu_overlay_stream_check(ctx.get(), 0x400000 + 0x100, ctx->ls + 0x8100, 0x80);
  // EA 0x400100 to LS 0x8100 keeps the region's own offset of 0x100, so even this partial transfer
  // counts as the same stream.
  EXPECT_EQ(ctx->spans[0].state, 1u);
  ctx->ls[0x8000] = 0;  // the bytes no longer match: the span refuses
  ctx->gpr[100].w[0] = 0;
  ctx->pc = 0x8000;
  // This word also replaces the zeroed byte and still differs from the piece. Image 5's function
  // does not step in for the refused span: r100 stays 0.
  spu_fake_ls_word(ctx.get(), 0x8000, as::bi(0));
  ctx->gpr[0].w[0] = 0x900;
  spu_dispatch(ctx.get());
  EXPECT_EQ(ctx->spans[0].state, 3u);
  EXPECT_EQ(ctx->gpr[100].w[0], 0u);
  // Half the span rewritten from another EA: freed, the context's image serves again.
  spu_overlay_stream_check(ctx.get(), 0x900000, ctx->ls + 0x8200, 0x10);
  // LS 0x8200 belongs to EA 0x400200, so just 0x10 bytes from elsewhere free the span. Image id 0
  // marks a free slot.
  EXPECT_EQ(ctx->spans[0].image_id, 0);
  ctx->pc = 0x8000;
  spu_dispatch(ctx.get());
  EXPECT_EQ(ctx->gpr[100].w[0], 10u);
  host_thread()->spu_pending = nullptr;
}

TEST_F(SpuDispatch, SignatureMakesTheOverlayImage) {
  u8 sig[16] = {0x40, 0x80, 0, 1};
  spu_register_overlay_signature(sig, 205);
  spu_registry_set_image(205);
  spu_register_function(0x6000, spu_test_fn_at(11));
  auto ctx = spu_fake_context(5);
  std::memcpy(ctx->ls + 0x6000, sig, 16);
  testing::internal::CaptureStderr();
  spu_overlay_stream_check(ctx.get(), 0x123400, ctx->ls + 0x6000, 0x800);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ctx->overlay_image, 205);
  EXPECT_NE(err.find("[spu-ovl] img=5 streamed overlay src=0x00123400 -> LS 0x06000 size=2048 -> resident ovl image 205 (sig match)"),
            std::string::npos)
      << err;
  ctx->pc = 0x6000;
  spu_dispatch(ctx.get());
  EXPECT_EQ(ctx->gpr[100].w[0], 11u);
  // A short transfer is data: no change.
  spu_overlay_stream_check(ctx.get(), 0x123400, ctx->ls + 0x6000, 0x100);
  EXPECT_EQ(ctx->overlay_image, 205);
}

// Shadow mode compares every cache hit with a full lookup: over a churn of images,
// overlays and spans there must be none that differ.
TEST_F(SpuDispatch, ShadowCacheSoak) {
  // The mode is picked up by the reset that follows; the same pair at the end puts it back.
  host_env_set("SPU_DISPATCH_CACHE", "shadow");
  spu_lookup_reset_for_tests();
  for (i32 image : {0, 5, 6, 205})
    for (u32 i = 0; i < 64; ++i) {
      spu_registry_set_image(image);
      // Leaves out every third address, shifted by image: image 5 lacks i = 1, 4, 7 and so on,
      // image 205 lacks i = 2, 5, 8 and so on.
      if ((i + static_cast<u32>(image)) % 3 != 0) spu_register_function(0x2000 + 4 * i, spu_test_fn_at(i + image));
    }
  auto a = spu_fake_context(5), b = spu_fake_context(6);
  u32 seed = 1;
  for (int round = 0; round < 20000; ++round) {
    seed = seed * 1103515245u + 12345u;
    spu_context* ctx = (seed >> 20) & 1 ? a.get() : b.get();
    if ((seed >> 8) % 97 == 0) {
      ctx->overlay_image = ctx->overlay_image ? 0 : 205;
      ctx->overlay_gen++;
    }
    // Unlike the overlay switch, this comes with no generation change, so the cache has to notice
    // the new reservation image by itself.
    if ((seed >> 9) % 211 == 0) ctx->resv.image_id = ctx->resv.image_id == 5 ? 6 : 5;
    u32 pc = 0x2000 + 4 * ((seed >> 12) % 64);
    spu_fn cached = spu_lookup_cached(ctx, pc);
    EXPECT_EQ(cached, spu_lookup_full(ctx, pc));
  }
  EXPECT_EQ(spu_dcache_stats_get().shadow_mismatches, 0u);
  // Without a floor on hits, a cache that never hit would pass with zero mismatches.
  EXPECT_GT(spu_dcache_stats_get().hits, 1000u);
  host_env_unset("SPU_DISPATCH_CACHE");
  spu_lookup_reset_for_tests();
}

}  // namespace
