// Shared pieces of the system-utility tests: a recording guest caller in place of
// guest_call, and a fixture that starts every case from empty slots, ring and FIFO.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// host.h before the guest headers: its opaque thread handle shares a name with the
// contract's host_thread() accessor.
#include "host/host.h"
#include "guest_kit.h"
#include "ppu/guest_call.h"
#include "sysutil/cellSysutil.h"
#include "sysutil/msgdialog.h"

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text)
#define EXPECT_LACKS(text, part) EXPECT_EQ((text).find(part), std::string::npos) << (text)

// One guest call as the runtime made it.
struct recorded_call {
  u32 opd;
  u64 a[8];
};

// Records every call made through g_guest_caller; an OPD may have an action that runs
// inside its call (queueing more work, pumping again).
struct call_recorder {
  std::mutex lock;
  std::vector<recorded_call> calls;
  std::map<u32, std::function<void(const recorded_call&)>> actions;

  static call_recorder& get() {
    static call_recorder r;
    return r;
  }
  static u64 thunk(u32 opd, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7, u64 a8) {
    call_recorder& r = get();
    const recorded_call c{opd, {a1, a2, a3, a4, a5, a6, a7, a8}};
    std::function<void(const recorded_call&)> action;
    {
      std::lock_guard<std::mutex> hold(r.lock);
      r.calls.push_back(c);
      auto it = r.actions.find(opd);
      if (it != r.actions.end()) action = it->second;
    }
    if (action) action(c);
    return 0;
  }
  std::vector<recorded_call> take() {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<recorded_call> out;
    out.swap(calls);
    return out;
  }
};

class SysutilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kit_guest_space();
    host_env_unset("PS3_LANG");
    host_env_unset("PS3_DISCGAME_BOOT");
    host_env_unset("MSGDIALOG_NOBUTTON_WAITS");
    host_env_unset("MSGDIALOG_ANSWER");
    host_env_unset("MSGDIALOG_AUTODISMISS_MS");
    sysutil_reset();
    msgdialog_reset();
    g_sysutil_hooks = {};
    call_recorder::get().take();
    call_recorder::get().actions.clear();
    saved_caller_ = g_guest_caller;
    g_guest_caller = call_recorder::thunk;
  }
  void TearDown() override {
    g_guest_caller = saved_caller_;
    call_recorder::get().actions.clear();
    sysutil_reset();
    msgdialog_reset();
    g_sysutil_hooks = {};
  }
  static std::vector<recorded_call> calls() { return call_recorder::get().take(); }
  // Runs fn with standard output captured; its text.
  template <typename F>
  static std::string output_of(F fn) {
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    fn();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  }

 private:
  guest_caller_fn saved_caller_ = nullptr;
};
