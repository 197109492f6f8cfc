// Helpers of the kernel and policy-module tests: a fake policy module registered under
// the fingerprint of the bytes at T_PM, whose behaviour a test chooses, and what it saw.
#pragma once
#include <atomic>
#include <cstring>

#include "spu/spu_workload.h"
#include "spu_fake.h"
#include "spurs/spurs_kernel.h"
#include "spurs_test_util.h"

inline constexpr u32 T_PM_SIZE = 0x100;
inline constexpr i32 T_PM_IMAGE = 0x600;
inline constexpr u32 T_LS_KEEP = 0x3000;  // where the fake module keeps a value between runs
inline constexpr u32 T_PM_MARK = 0xA5A5A5A5;

// What the fake module does, chosen by the test.
enum class pm_mode : int {
  exit,          // returns through r0 (LS 0x9C0)
  poll_exit,     // polls at LS 0x9D0, then returns
  stop,          // a stop instruction at its entry (not the kernel's exit)
  block_exit,    // waits until pm_release is set, then returns
};

struct pm_seen {
  std::atomic<u32> runs{0};
  u32 kernel_context[10];  // LS 0x1C0..0x1E4
  u8 pm_head[16];          // LS 0xA00..
  u32 r0, r1, r3, r4[4], r5;
  u32 kept;                // the LS word at T_LS_KEEP when the run began
  u32 poll_answer;         // r3 after the poll
  u32 snr1_count, snr1_front;
  spu_context* ctx;
};

inline pm_seen g_pm_seen;
inline std::atomic<int> g_pm_mode{static_cast<int>(pm_mode::exit)};
inline std::atomic<bool> g_pm_release{false};
inline std::atomic<u64> g_pm_entered_at{0};  // host_perf_counter at the last entry

inline void fake_pm(spu_context* ctx) {
  g_pm_entered_at.store(host_perf_counter(), std::memory_order_release);
  pm_seen& s = g_pm_seen;
  for (u32 i = 0; i < 10; i++) s.kernel_context[i] = be_load32(ctx->ls_ptr + 0x1C0 + 4 * i);
  std::memcpy(s.pm_head, ctx->ls_ptr + 0xA00, 16);
  s.r0 = ctx->gpr[0].w[0];
  s.r1 = ctx->gpr[1].w[0];
  s.r3 = ctx->gpr[3].w[0];
  for (u32 k = 0; k < 4; k++) s.r4[k] = ctx->gpr[4].w[k];
  s.r5 = ctx->gpr[5].w[0];
  s.kept = be_load32(ctx->ls_ptr + T_LS_KEEP);
  s.snr1_count = ctx->snr1.count;
  s.snr1_front = ctx->snr1.front;
  s.ctx = ctx;
  // Left for the next run, and the module's own copy marked so a reload shows.
  be_store32(ctx->ls_ptr + T_LS_KEEP, 0x1234);
  be_store32(ctx->ls_ptr + 0xA00, T_PM_MARK);
  const pm_mode mode = static_cast<pm_mode>(g_pm_mode.load());
  s.runs.fetch_add(1);
  if (mode == pm_mode::stop) return spu_fake_stop(ctx, 3);
  if (mode == pm_mode::block_exit)
    while (!g_pm_release.load()) host_sleep_ms(1);
  if (mode == pm_mode::poll_exit) {
    const u32 r0 = ctx->gpr[0].w[0];
    spu_fake_call(ctx, 0x9D0, 0x200);
    s.poll_answer = ctx->gpr[3].w[0];
    ctx->gpr[0].w[0] = r0;
  }
  spu_fake_return(ctx);
}

// Puts a recognisable policy module at T_PM and registers the fake under its fingerprint.
inline void register_fake_pm() {
  std::vector<u8> bytes(T_PM_SIZE);
  for (u32 i = 0; i < T_PM_SIZE; i++) bytes[i] = static_cast<u8>(i * 3 + 1);
  kit_write_bytes(T_PM, bytes.data(), T_PM_SIZE);
  spu_workload_register(spu_image_fingerprint(bytes.data(), T_PM_SIZE), fake_pm, T_PM_IMAGE, "fake pm");
}

inline void reset_fake_pm() {
  g_pm_seen.runs = 0;
  g_pm_mode = static_cast<int>(pm_mode::exit);
  g_pm_release = false;
}
