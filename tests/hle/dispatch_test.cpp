// ppu_hle_call as the import stubs use it: which table answers, the TOC save slot, the
// pre-hooks, the unresolved policy and its reports, floating-point arguments and the
// per-thread cache when rows are added later.
#include <gtest/gtest.h>

#include "host/host.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "hle/hle.h"
#include "hle/hle_args.h"
#include "hle_test_util.h"

namespace {

constexpr u32 NID_A = 0x11111111;
constexpr u32 NID_B = 0x22222222;
constexpr u32 NID_FREE = 0x7E57F00D;  // never registered

u64 answer_1(u64, u64, u64, u64, u64, u64, u64, u64) { return 1; }
u64 answer_2(u64, u64, u64, u64, u64, u64, u64, u64) { return 2; }
u64 answer_wide(u64 r3, u64, u64, u64, u64, u64, u64, u64 r10) { return 0xFFFFFFFF00000000ull | (r3 + r10); }
void override_7(ppu_context* c) { c->gpr[3] = 7; }

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    host_env_unset("PS3_HLE_UNRESOLVED");
    ppu_hle_reset();
  }
  void TearDown() override {
    host_env_unset("PS3_HLE_UNRESOLVED");
    ppu_hle_reset();
  }
};

TEST_F(Dispatch, OverrideShadowsMainAndFirstRowWins) {
  ppu_hle_register(NID_A, "a1", answer_1);
  ppu_hle_register(NID_A, "a2", answer_2);
  EXPECT_EQ(hle_test_call(NID_A), 1u);
  ppu_hle_register_ctx(NID_A, "a-override", override_7);
  ppu_hle_register_ctx(NID_A, "a-override-2", hle_return_zero);
  EXPECT_EQ(hle_test_call(NID_A), 7u);  // the cached main row is not used again
}

TEST_F(Dispatch, MainResultReplacesAllOfR3AndArgumentsArriveInOrder) {
  ppu_hle_register(NID_A, "wide", answer_wide);
  ppu_context c = hle_test_context();
  c.gpr[3] = 5;
  c.gpr[10] = 6;
  ppu_hle_call(NID_A, &c);
  EXPECT_EQ(c.gpr[3], 0xFFFFFFFF0000000Bull);
}

TEST_F(Dispatch, RowRegisteredAfterAMissIsFound) {
  EXPECT_EQ(hle_test_call(NID_B), 0u);  // unresolved, cached as none
  ppu_hle_register(NID_B, "b", answer_2);
  EXPECT_EQ(hle_test_call(NID_B), 2u);
}

TEST_F(Dispatch, TocIsSpilledAndRestored) {
  // The handler clobbers r2 and the slot; the caller gets its TOC back in both.
  ppu_hle_register_ctx(NID_A, "clobber", [](ppu_context* c) {
    c->gpr[2] = 0xBAD;
    vm_write64(static_cast<u32>(c->gpr[1] + HLE_TOC_SLOT), 0xBAD);
  });
  ppu_context c = hle_test_context();
  c.gpr[2] = 0x00870000;
  ppu_hle_call(NID_A, &c);
  EXPECT_EQ(c.gpr[2], 0x00870000u);
  EXPECT_EQ(kit_read64(TEST_STACK + HLE_TOC_SLOT), 0x00870000u);
}

TEST_F(Dispatch, PrehookCompletesOrContinues) {
  static std::atomic<int> prehook_result{0};
  ppu_hle_register(NID_A, "a", answer_1);
  ppu_hle_register_prehook(NID_A, [](ppu_context* c) -> i32 {
    c->gpr[2] = 0xBAD;
    c->gpr[3] = 99;
    kit_write64(static_cast<u32>(c->gpr[1] + HLE_TOC_SLOT), 0xBAD);
    return prehook_result.load();
  });
  // Complete: the hook's r3, the caller's TOC restored. Continue: the main row's r3,
  // and the registers as the hook left them are what the dispatch then keeps.
  struct {
    int result;
    u64 r3;
    u64 toc;
  } cases[] = {{1, 99, 0x00870000}, {0, 1, 0xBAD}};
  for (const auto& k : cases) {
    prehook_result = k.result;
    ppu_context c = hle_test_context();
    c.gpr[2] = 0x00870000;
    ppu_hle_call(NID_A, &c);
    EXPECT_EQ(c.gpr[3], k.r3) << "hook result " << k.result;
    EXPECT_EQ(c.gpr[2], k.toc);
    EXPECT_EQ(kit_read64(TEST_STACK + HLE_TOC_SLOT), k.toc);
  }
}

TEST_F(Dispatch, PrehooksShareSlotsByProbing) {
  // More hooks than one home slot holds: each NID still finds its own.
  static std::atomic<u32> hits[4];
  hle_prehook_fn hooks[4] = {
      [](ppu_context*) -> i32 { hits[0]++; return 1; }, [](ppu_context*) -> i32 { hits[1]++; return 1; },
      [](ppu_context*) -> i32 { hits[2]++; return 1; }, [](ppu_context*) -> i32 { hits[3]++; return 1; }};
  // NIDs with the same home slot: (nid * 0x9E3779B1) >> 26 equal.
  std::vector<u32> same_home;
  for (u32 n = 1; same_home.size() < 4; n++)
    if (((n * HLE_HASH) >> 26) == ((1u * HLE_HASH) >> 26)) same_home.push_back(n);
  for (int i = 0; i < 4; i++) ppu_hle_register_prehook(same_home[i], hooks[i]);
  for (int i = 0; i < 4; i++) hle_test_call(same_home[i]);
  for (int i = 0; i < 4; i++) EXPECT_EQ(hits[i].load(), 1u) << i;
}

TEST_F(Dispatch, UnresolvedModes) {
  struct {
    const char* value;  // null: unset
    u64 r3;
  } cases[] = {{nullptr, 0}, {"fail", 0x8001003F}, {"false", 0x8001003F}, {"F", 0x8001003F}, {"0", 0}, {"ok", 0}};
  for (const auto& k : cases) {
    if (k.value) host_env_set("PS3_HLE_UNRESOLVED", k.value);
    else host_env_unset("PS3_HLE_UNRESOLVED");
    ppu_hle_reset();  // the mode is read once
    testing::internal::CaptureStderr();
    EXPECT_EQ(hle_test_call(NID_FREE), k.r3) << (k.value ? k.value : "unset");
    testing::internal::GetCapturedStderr();
  }
}

TEST_F(Dispatch, UnresolvedIsReportedOncePerNid) {
  testing::internal::CaptureStderr();
  hle_test_call(NID_FREE, {0xAB});
  std::string first = testing::internal::GetCapturedStderr();
  EXPECT_NE(first.find("[hle] UNRESOLVED NID 0x7E57F00D -> faking CELL_OK (unregistered import; "
                       "PS3_HLE_UNRESOLVED=fail to find load-bearing ones)\n"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("[hle]   0x7E57F00D tid=1   r3 =00000000000000AB"), std::string::npos) << first;
  EXPECT_NE(first.find("@SP+112 (0 = unreadable)"), std::string::npos) << first;
  testing::internal::CaptureStderr();
  hle_test_call(NID_FREE);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Dispatch, Only512DistinctUnresolvedNidsAreReported) {
  testing::internal::CaptureStderr();
  for (u32 i = 0; i < HLE_UNRESOLVED_NIDS; i++) hle_test_call(0x50000000 + i);
  std::string seen = testing::internal::GetCapturedStderr();
  EXPECT_NE(seen.find("NID 0x500001FF"), std::string::npos);
  testing::internal::CaptureStderr();
  EXPECT_EQ(hle_test_call(0x60000000), 0u);  // still answered
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Dispatch, ConcurrentUnresolvedNidsAreEachReportedOnce) {
  // Threads meeting the same new NIDs at once: one report each, none lost, and the
  // 512-entry record never overflows (more distinct NIDs than it holds).
  constexpr int threads = 8;
  constexpr u32 distinct = HLE_UNRESOLVED_NIDS + 88;
  testing::internal::CaptureStderr();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([] {
      for (u32 i = 0; i < distinct; i++) hle_test_call(0x40000000 + i);
    });
  for (auto& th : pool) th.join();
  std::string out = testing::internal::GetCapturedStderr();
  size_t reports = 0;
  for (size_t at = out.find("UNRESOLVED NID"); at != std::string::npos; at = out.find("UNRESOLVED NID", at + 1))
    reports++;
  EXPECT_EQ(reports, HLE_UNRESOLVED_NIDS);
}

// A firmware function taking (int, float, float, int): r3, f1, f2 and r6.
struct fp_seen {
  i32 a;
  f32 b, c;
  i32 d;
};
fp_seen g_fp_seen;
i32 fp_handler(i32 a, f32 b, f32 c, i32 d) {
  g_fp_seen = {a, b, c, d};
  return -5;
}

TEST_F(Dispatch, FloatingPointArgumentsComeFromF1Onward) {
  ppu_hle_register(NID_A, "fp", hle_typed<fp_handler>::call);
  ppu_context c = hle_test_context();
  c.gpr[3] = 11;
  c.gpr[4] = 0xDEAD;  // the position the first float uses up
  c.gpr[5] = 0xBEEF;
  c.gpr[6] = 44;
  c.fpr[1] = 1.5;
  c.fpr[2] = -2.25;
  ppu_hle_call(NID_A, &c);
  EXPECT_EQ(g_fp_seen.a, 11);
  EXPECT_EQ(g_fp_seen.b, 1.5f);
  EXPECT_EQ(g_fp_seen.c, -2.25f);
  EXPECT_EQ(g_fp_seen.d, 44);
  EXPECT_EQ(c.gpr[3], 0xFFFFFFFFFFFFFFFBull);  // an int result is sign-extended
}

TEST_F(Dispatch, TransitionalRowsAnswerOkAndNameThemselvesOnce) {
  ppu_hle_register(NID_A, "cellFutureLibCall", hle_transitional);
  testing::internal::CaptureStderr();
  EXPECT_EQ(hle_test_call(NID_A, {0x1234}), 0u);
  EXPECT_EQ(hle_test_call(NID_A), 0u);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "[hle] cellFutureLibCall: not implemented yet (transitional handler) -> CELL_OK\n");
}

TEST_F(Dispatch, RegistrationsBeyondTheTablesAreDropped) {
  for (u32 i = 0; i < HLE_MAIN_ROWS + 3; i++) ppu_hle_register(0x30000000 + i, "row", answer_1);
  EXPECT_EQ(ppu_hle_count(), HLE_MAIN_ROWS);
  for (u32 i = 0; i < HLE_OVERRIDE_ROWS + 3; i++) ppu_hle_register_ctx(0x30000000 + i, nullptr, override_7);
  EXPECT_EQ(ppu_hle_override_count(), HLE_OVERRIDE_ROWS);
  EXPECT_STREQ(ppu_hle_override_row(0).name, "?");
}

}  // namespace
