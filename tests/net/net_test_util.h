// Shared pieces of the network tests: a fixture that starts every case offline with
// fresh library state, the start-up registrations wired as the product wires them, a
// recording guest caller, and the host services replaced by recorders.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

// host.h before the guest headers: its opaque thread handle shares a name with the
// contract's host_thread() accessor.
#include "host/host.h"
#include "boot/boot_wiring.h"
#include "guest_kit.h"
#include "hle/hle.h"
#include "hle/hle_test_util.h"
#include "lv2/lv2_overrides.h"
#include "net/net.h"
#include "net/qrrl.h"
#include "ppu/guest_call.h"
#include "sysutil/cellSysutil.h"

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text)
#define EXPECT_LACKS(text, part) EXPECT_EQ((text).find(part), std::string::npos) << (text)

inline constexpr u32 NET_TEST_MEM = 0x00300000;  // scratch guest memory of the cases
inline constexpr u32 NET_TEST_CB = 0x00310000;   // a callback OPD (only recorded, never run)

struct net_call {
  u32 opd;
  u64 a[8];
};

// What the fixture's recorders saw.
struct net_recorder {
  std::mutex lock;
  std::vector<net_call> calls;
  std::vector<u32> sleeps;
  bool random_fails = false;
  bool host_name_fails = false;
  bool lookup_fails = false;
  bool sleep_for_real = false;  // the recorded sleeps also sleep (waits on a real server)
  u64 seconds = 0;

  static net_recorder& get() {
    static net_recorder r;
    return r;
  }
  static u64 guest_call(u32 opd, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7, u64 a8) {
    std::lock_guard<std::mutex> hold(get().lock);
    get().calls.push_back({opd, {a1, a2, a3, a4, a5, a6, a7, a8}});
    return 0;
  }
  static void sleep_ms(u32 ms) {
    {
      std::lock_guard<std::mutex> hold(get().lock);
      get().sleeps.push_back(ms);
    }
    if (get().sleep_for_real) host_sleep_ms(ms);
  }
  static bool random_bytes(void* out, std::size_t size) {
    return get().random_fails ? false : host_random_bytes(out, size);
  }
  static bool host_name(char* out, std::size_t size) {
    if (get().host_name_fails) return false;
    std::snprintf(out, size, "%s", "velmora-host");
    return true;
  }
  static bool lookup(const char* name, u8 out[4]) {
    if (get().lookup_fails) return false;
    if (std::string(name) == "velmora-host") {
      const u8 a[4] = {10, 1, 2, 3};
      std::memcpy(out, a, 4);
      return true;
    }
    return host_net_lookup_ipv4(name, out);
  }
  static u64 unix_seconds() { return get().seconds; }
};

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kit_guest_space();
    for (const char* v : {"PS3_NET_ONLINE", "QRRL_SERVER", "PS3_NP_ONLINE_ID", "USERNAME", "PS3_NET_P2P_PORT",
                          "PS3_OPEN_PSID"})
      host_env_unset(v);
    wire();
    net_recorder& r = get();
    {
      std::lock_guard<std::mutex> hold(r.lock);
      r.calls.clear();
      r.sleeps.clear();
    }
    r.random_fails = r.host_name_fails = r.lookup_fails = r.sleep_for_real = false;
    r.seconds = 0;
    // The millisecond tick and the relay server's name lookup stay the host's own.
    g_net_host_hooks = {net_recorder::unix_seconds, net_recorder::host_name, net_recorder::lookup,
                        net_recorder::random_bytes, net_recorder::sleep_ms, nullptr, nullptr};
    saved_caller_ = g_guest_caller;
    g_guest_caller = net_recorder::guest_call;
    net_reset();
    sysutil_reset();
  }
  void TearDown() override {
    g_guest_caller = saved_caller_;
    g_net_host_hooks = {};
    sysutil_reset();
    net_reset();
    for (const char* v : {"PS3_NET_ONLINE", "QRRL_SERVER", "PS3_NP_ONLINE_ID", "USERNAME", "PS3_NET_P2P_PORT"})
      host_env_unset(v);
  }
  // Start-up's registrations with the product's wiring, as hle_script makes them.
  static void wire() {
    boot_wire_runtime();
    ppu_hle_reset();
    ppu_hle_init();
    ppu_hle_register_overrides();
    ppu_hle_register_stubs();
  }
  static net_recorder& get() { return net_recorder::get(); }
  // Switches set after the fixture's reset: the next use reads them.
  static void go_online(bool relay) {
    host_env_set("PS3_NET_ONLINE", "0");
    if (relay) host_env_set("QRRL_SERVER", "127.0.0.1:40000");
    net_reset();
  }
  static std::vector<net_call> calls() {
    std::lock_guard<std::mutex> hold(get().lock);
    std::vector<net_call> out;
    out.swap(get().calls);
    return out;
  }
  static std::vector<u32> sleeps() {
    std::lock_guard<std::mutex> hold(get().lock);
    std::vector<u32> out;
    out.swap(get().sleeps);
    return out;
  }
  template <typename F>
  static std::string output_of(F fn) {
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    fn();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  }
  // The "0xNNNNNNNN name" lines of a test-data file written by python3.
  static std::map<std::string, u32> oracle(const char* file) {
    std::map<std::string, u32> m;
    std::ifstream in(kit_fixture_path(file));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string hex, name;
      if (row >> hex >> name) m[name] = static_cast<u32>(std::stoul(hex, nullptr, 16));
    }
    return m;
  }

 private:
  guest_caller_fn saved_caller_ = nullptr;
};

// A CELL result's low word, the way the guest reads it.
inline u32 code(i32 r) { return static_cast<u32>(r); }
