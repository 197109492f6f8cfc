// The guard page: every write into the guarded page is reported with the translated
// function that made it and still lands; a write that clears the guarded word is
// reported once; the page stays guarded under concurrent writers.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "guest_endian.h"
#include "guest_kit.h"
#include "host/host.h"
#include "ppu/ftab.h"
#include "ppu/ppu_diag.h"
#include "ppu/vm.h"

namespace {

constexpr u32 k_guarded = 0x00300040;

int count_of(const std::string& text, const std::string& piece) {
  int n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// A translated function storing r4 at r3 inline, as translated code does, r5 times:
// the values r4, r4 - 1, ...
void storing_fn(ppu_context* c) {
  auto* p = reinterpret_cast<volatile u32*>(vm_base + lo32(c->gpr[3]));
  for (u64 i = 0; i < c->gpr[5]; ++i) *p = bswap32(lo32(c->gpr[4] - i));
}

class Guard : public ::testing::Test {
 protected:
  void SetUp() override {
    kit_guest_space();
    ppu_ftab_reset();
    kit_register(0x00013000, storing_fn);
    kit_write32(k_guarded, 0x55);
    ppu_guard_forget();
    testing::internal::CaptureStderr();
    ppu_guard_arm(k_guarded);
    ppu_guard_arm(k_guarded + 0x1000);  // only the first call acts
    armed_ = testing::internal::GetCapturedStderr();
  }
  void TearDown() override {
    ppu_guard_forget();
    ppu_ftab_reset();
  }
  std::string armed_;
};

TEST_F(Guard, HundredWritesFromATranslatedFunctionAndOneClear) {
  EXPECT_EQ(armed_.rfind("[GUARD] armed on guest 0x00300040 (host page ", 0), 0u) << armed_;
  EXPECT_EQ(count_of(armed_, "[GUARD] armed"), 1) << armed_;
  testing::internal::CaptureStderr();
  kit_run(storing_fn, {k_guarded, 99, 100});  // 99, 98, ..., 1, 0
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(be_load32(vm_ptr(k_guarded)), 0u);
  EXPECT_EQ(count_of(out, "[GUARD] WRITE guest=0x00300040 from RIP rva=0x"), 100) << out;
  EXPECT_EQ(count_of(out, " guest-fn=0x00013000  <<< watched addr!\n"), 100) << out;
  // The live context: the first six writes within 32 bytes; the registers and the
  // call stack once.
  const std::string live = "[GUARD]   live ctx r3=0x00300040 r4=0x00000063 r5=0x00000064 r6=0x00000000 r30=0x00000000 r31=0x00000000";
  EXPECT_EQ(count_of(out, live + " lr=0x00000000\n"), 6) << out;
  EXPECT_EQ(count_of(out, "[GUARD]   r0 :"), 1) << out;
  EXPECT_EQ(count_of(out, "[GCS:guard-clear] host-bt->guest: func_00013000+0x"), 1) << out;
  EXPECT_EQ(count_of(out, "[GUARD] CLEARED 0x00300040: 0x00000001 -> 0\n" + live + "\n[GCS:guard-zeroed] host rva:"), 1) << out;
  EXPECT_EQ(count_of(out, "[GUARD] CLEARED"), 1) << out;
}

TEST_F(Guard, WritesElsewhereInThePageAreReportedWithoutTheMark) {
  testing::internal::CaptureStderr();
  vm_write32(k_guarded + 0x100, 7);
  kit_run(storing_fn, {k_guarded - 0x40, 5, 1});
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(be_load32(vm_ptr(k_guarded + 0x100)), 7u);
  EXPECT_EQ(be_load32(vm_ptr(k_guarded - 0x40)), 5u);
  EXPECT_NE(out.find("[GUARD] WRITE guest=0x00300140 from RIP rva=0x"), std::string::npos) << out;
  EXPECT_NE(out.find("[GUARD] WRITE guest=0x00300000 from RIP rva=0x"), std::string::npos) << out;
  EXPECT_EQ(out.find("<<<"), std::string::npos) << out;
  EXPECT_EQ(out.find("live ctx"), std::string::npos) << out;  // not within 32 bytes
}

TEST_F(Guard, FourThreadsWritingAtOnceAllLandAndTheGuardStays) {
  constexpr u32 per_thread = 400;
  testing::internal::CaptureStderr();
  std::vector<std::thread> workers;
  for (u32 t = 0; t < 4; ++t) {
    workers.emplace_back([t] {
      for (u32 i = 1; i <= per_thread; ++i) vm_write32(k_guarded + 0x200 + 4 * t, t * 1000 + i);
    });
  }
  for (auto& w : workers) w.join();
  std::string out = testing::internal::GetCapturedStderr();
  // Plain loads: the kit's helpers commit, which would make the page writable.
  for (u32 t = 0; t < 4; ++t) EXPECT_EQ(be_load32(vm_ptr(k_guarded + 0x200 + 4 * t)), t * 1000 + per_thread) << t;
  EXPECT_GT(count_of(out, "[GUARD] WRITE"), 0);
  EXPECT_EQ(host_write_trap_pending(), 0);
  // Still read-only: the next write is reported.
  testing::internal::CaptureStderr();
  vm_write8(k_guarded + 0x300, 1);
  out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(out, "[GUARD] WRITE guest=0x00300340"), 1) << out;
}

}  // namespace
