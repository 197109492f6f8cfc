// A stand-in for the pad's host side: a fake XInput with four users, the keys held,
// whether the window is in front, and a millisecond clock that only the test moves.
#pragma once
#include <gtest/gtest.h>

#include "host/host.h"

#include <atomic>

#include "guest_kit.h"
#include "sysutil/pad.h"

struct pad_fake {
  static inline std::atomic<u64> now{1000};
  static inline bool present[PAD_HOST_PORTS] = {};
  static inline pad_xinput_gamepad state[PAD_HOST_PORTS] = {};
  static inline std::atomic<u32> asked[PAD_HOST_PORTS] = {};
  static inline bool has_xinput = true;
  static inline bool in_front = false;
  static inline bool keys[256] = {};
  static inline u32 vib_calls = 0, vib_user = 0, vib_left = 0, vib_right = 0;
  // Set by tests that want a state per call (the concurrency test).
  static inline u32 (*get_override)(u32 user, pad_xinput_gamepad* out) = nullptr;

  static u32 get(u32 user, pad_xinput_gamepad* out) {
    asked[user]++;
    if (get_override) return get_override(user, out);
    if (!present[user]) return 1167;  // ERROR_DEVICE_NOT_CONNECTED
    *out = state[user];
    return 0;
  }
  static u32 set(u32 user, u16 left, u16 right) {
    vib_calls++;
    vib_user = user;
    vib_left = left;
    vib_right = right;
    return 0;
  }
  static const char* open(pad_xinput_get_fn* g, pad_xinput_set_fn* s) {
    if (!has_xinput) return nullptr;
    *g = get;
    *s = set;
    return "fake_xinput.dll";
  }
  static bool front() { return in_front; }
  static bool key(u32 vk) { return vk < 256 && keys[vk]; }
  static u64 tick() { return now.load(); }
};

// Each pad test starts from a fresh process's library on the fake host, with the
// given switches set; they are unset again afterwards.
class PadTest : public testing::Test {
 protected:
  static constexpr u32 DATA = 0x00200000;  // a GetData record
  static constexpr u32 INFO = 0x00201000;  // information records

  void SetUp() override {
    kit_guest_space();
    saved_ = g_pad_host;
    g_pad_host.xinput_open = pad_fake::open;
    g_pad_host.window_in_front = pad_fake::front;
    g_pad_host.key_held = pad_fake::key;
    g_pad_host.tick_ms = pad_fake::tick;
    pad_fake::now = 1000;
    for (u32 i = 0; i < PAD_HOST_PORTS; i++) {
      pad_fake::present[i] = false;
      pad_fake::state[i] = {};
      pad_fake::asked[i] = 0;
    }
    pad_fake::has_xinput = true;
    pad_fake::in_front = false;
    for (bool& k : pad_fake::keys) k = false;
    pad_fake::vib_calls = 0;
    pad_fake::get_override = nullptr;
    pad_test_reset();
  }
  void TearDown() override {
    for (const char* name : set_) host_env_unset(name);
    pad_test_reset();
    g_pad_host = saved_;
  }
  // Sets a switch for this test (before the library reads its switches).
  void set_switch(const char* name, const char* value) {
    host_env_set(name, value);
    set_.push_back(name);
    pad_test_reset();
  }
  static void advance(u64 ms) { pad_fake::now += ms; }
  // button[k] of the record at DATA.
  static u16 word(u32 k) { return kit_read16(DATA + 4 + 2 * k); }
  static i32 len() { return static_cast<i32>(kit_read32(DATA)); }

 private:
  pad_host_ops saved_{};
  std::vector<const char*> set_;
};
