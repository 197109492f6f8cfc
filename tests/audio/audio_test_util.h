// Shared pieces of the audio tests: a fake clock whose sleeps move time on, a fake
// device that records what it was given, and a fixture that initialises the library
// with them, then ends the mixing thread so that each case drives the passes itself.
#pragma once
#include <gtest/gtest.h>

// host.h before the guest headers: its opaque thread handle shares a name with the
// contract's host_thread() accessor.
#include "host/host.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "audio/audio_internal.h"
#include "audio/audio_out.h"
#include "audio/cellAudio.h"
#include "guest_kit.h"
#include "lv2/event.h"
#include "lv2/lv2.h"

struct fake_audio {
  // Touched by the mixing thread's first passes before the fixture stops it: atomic.
  std::atomic<u64> now{1000000000ull};
  std::atomic<bool> client{false};
  std::atomic<bool> render{false};
  std::atomic<bool> armed{false};  // records sleeps only once the thread has ended
  // Set by the cases once the thread has ended.
  u32 buffer_frames = 7200;
  u32 padding = 0;            // what the padding query answers
  u32 padding_fail = 0;       // non-zero: the padding query fails with this code
  u32 write_padding_fail = 0; // non-zero: only the write's query fails (after the pass's two)
  u32 queries_in_pass = 0;
  std::vector<u32> sleeps;   // each sleep_ms
  u32 waits = 0;
  struct write {
    std::vector<f32> frames;
    bool silent;
  };
  std::vector<write> writes;
  bool opened = false, closed = false;

  static fake_audio& get() {
    static fake_audio f;
    return f;
  }
  void clear() {
    client = false;
    render = false;
    buffer_frames = 7200;
    padding = padding_fail = write_padding_fail = queries_in_pass = 0;
    sleeps.clear();
    waits = 0;
    writes.clear();
    opened = closed = false;
    armed = true;
  }
  static audio_hooks hooks() {
    audio_hooks h = audio_hooks_default();
    h.now_ns = [] { return get().now.load(); };
    h.sleep_ms = [](u32 ms) {
      get().now += static_cast<u64>(ms) * 1000000ull;
      if (get().armed) get().sleeps.push_back(ms);
    };
    h.out_open = [](u32) { get().opened = true; return false; };
    h.out_close = [] { get().closed = true; };
    h.out_has_client = [] { return get().client.load(); };
    h.out_has_render = [] { return get().render.load(); };
    h.out_buffer_frames = [] { return get().client ? get().buffer_frames : 0u; };
    h.out_padding = [](u32* frames) -> u32 {
      fake_audio& f = get();
      *frames = f.padding;
      if (f.padding_fail != 0) return f.padding_fail;
      // The pass asks twice; the block's write asks a third time.
      if (f.write_padding_fail != 0 && ++f.queries_in_pass == 3) {
        f.queries_in_pass = 0;
        return f.write_padding_fail;
      }
      return 0u;
    };
    h.out_write = [](const f32* frames, u32 n, bool silent) {
      get().writes.push_back({std::vector<f32>(frames, frames + 2 * n), silent});
      return true;
    };
    h.out_wait = [](u32 ms) {
      get().waits++;
      get().now += static_cast<u64>(ms) * 1000000ull;
    };
    h.out_thread_enter = [] {};
    return h;
  }
};

inline constexpr u32 PARAM = 0x10000000, OUT = 0x10000100, CONFIG = 0x10000200;
inline constexpr u64 NS_PER_BLOCK = 16000000ull / 3;

class Audio : public ::testing::Test {
 protected:
  void SetUp() override {
    kit_guest_space();
    lv2_init();
    fake_audio::get().armed = false;
    g_audio_hooks = fake_audio::hooks();
    audio_switches_reload();
  }
  void TearDown() override {
    cellAudioQuit();
    g_audio_hooks = audio_hooks_default();
    for (const char* v : {"PS3_NO_AUDIO", "PS3_MUTE", "AUDIO_WAV", "AUDIO_PEAK", "AUDIO_RATE"}) host_env_unset(v);
    audio_switches_reload();
  }
  // cellAudioInit with the fakes, then the mixing thread ended: the case drives the passes.
  static void init_without_thread() {
    ASSERT_EQ(cellAudioInit(), 0u);
    audio_mix_thread_stop();
    audio_mix_reset();
    fake_audio::get().clear();
  }
  // Opens a port of `channels` x `blocks`; its number.
  static u32 open(u64 channels, u64 blocks) {
    kit_write64(PARAM, channels);
    kit_write64(PARAM + 8, blocks);
    EXPECT_EQ(cellAudioPortOpen(PARAM, OUT), 0u);
    return kit_read32(OUT);
  }
  static u32 window(u32 port) { return AUDIO_PORT_BASE + port * AUDIO_PORT_WINDOW; }
  static u64 read_index(u32 port) { return kit_read64(window(port) + AUDIO_READ_INDEX_OFFSET); }
  static void write_sample(u32 ea, f32 v) {
    u32 bits;
    std::memcpy(&bits, &v, 4);
    kit_write32(ea, bits);
  }
};
