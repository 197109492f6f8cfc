// Shared pieces of the media library tests: fresh library state per case,
// the python-written tracks loaded into guest memory, big-endian sample read-back,
// and a recording guest caller that can act on a message.
#pragma once
#include <gtest/gtest.h>

// host.h before the guest headers: its opaque thread handle shares a name with the
// contract's host_thread() accessor.
#include "host/host.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "audio/atrac3p_glue.h"
#include "audio/cellAdec.h"
#include "audio/cellAtrac.h"
#include "audio/cellDmux.h"
#include "audio/cellMusic.h"
#include "audio/cellPamf.h"
#include "audio/cellSail.h"
#include "audio/cellVdec.h"
#include "audio/cellVoice.h"
#include "guest_endian.h"
#include "guest_kit.h"
#include "ppu/guest_call.h"
#include "ppu/store_protocol.h"
#include "ppu/vm.h"

inline constexpr u32 MEDIA_FILE = 0x10000000;    // the track file
inline constexpr u32 MEDIA_OUT = 0x11000000;     // decoded samples
inline constexpr u32 MEDIA_VARS = 0x12000000;    // small results, 16 bytes apart
inline constexpr u32 MEDIA_HANDLE = 0x12100000;  // the game's handle objects, 0x100 apart

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text)

inline std::vector<u8> media_track(const char* name) {
  const std::vector<u8> bytes = kit_file_bytes(kit_test_data() + "/atrac/" + name + ".at3");
  EXPECT_FALSE(bytes.empty()) << "missing fixture atrac/" << name << ".at3 (tools/fixtures/atrac_tracks.py)";
  return bytes;
}

// One callback of the recording guest caller.
struct media_call {
  u32 opd;
  u64 a[5];  // r3..r7
};
struct media_recorder {
  std::vector<media_call> calls;
  std::function<void(const media_call&)> on_call;  // runs inside the callback when set
  static media_recorder& get() {
    static media_recorder r;
    return r;
  }
  static u64 guest_call(u32 opd, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64, u64, u64) {
    get().calls.push_back({opd, {a1, a2, a3, a4, a5}});
    if (get().on_call) get().on_call(get().calls.back());
    return 0;
  }
};

class Media : public ::testing::Test {
 protected:
  void SetUp() override {
    kit_guest_space();
    reset_libraries();
    saved_caller_ = g_guest_caller;
    media_recorder::get().calls.clear();
    media_recorder::get().on_call = nullptr;
    g_guest_caller = media_recorder::guest_call;
  }
  void TearDown() override {
    g_guest_caller = saved_caller_;
    media_recorder::get().on_call = nullptr;
    reset_libraries();
  }
  static void reset_libraries() {
    cellAtrac_reset();
    cellAdec_reset();
    cellVdec_reset();
    cellDmux_reset();
    cellPamf_reset();
    cellSail_reset();
    cellMusic_reset();
    cellVoice_reset();
  }
  static std::vector<media_call>& calls() { return media_recorder::get().calls; }
  // Puts `bytes` at MEDIA_FILE and sets them on handle object `n`; returns its result.
  u32 set_track(const std::vector<u8>& bytes, u32 n = 0, u32 size = 0) {
    kit_write_bytes(MEDIA_FILE, bytes.data(), static_cast<u32>(bytes.size()));
    return cellAtracSetDataAndGetMemSize(handle(n), MEDIA_FILE, size ? size : static_cast<u32>(bytes.size()), 0,
                                         MEDIA_VARS);
  }
  static u32 handle(u32 n) { return MEDIA_HANDLE + n * 0x100; }
  static u32 var(u32 n) { return MEDIA_VARS + n * 16; }
  // One decode of handle 0: its result, and the count and finish flag it wrote.
  struct decoded {
    u32 result, count, finish;
  };
  static decoded decode(u32 out = MEDIA_OUT) {
    kit_write32(var(1), 0xDEAD);
    kit_write32(var(2), 0xDEAD);
    const u32 r = cellAtracDecode(handle(0), out, var(1), var(2), var(3));
    return {r, kit_read32(var(1)), kit_read32(var(2))};
  }
  // n big-endian f32 values at ea.
  static std::vector<f32> read_floats(u32 ea, u32 n) {
    std::vector<f32> v(n);
    for (u32 i = 0; i < n; ++i) {
      const u32 bits = kit_read32(ea + i * 4);
      std::memcpy(&v[i], &bits, 4);
    }
    return v;
  }

 private:
  guest_caller_fn saved_caller_ = nullptr;
};
