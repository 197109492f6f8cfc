// The mixing thread's passes on the fake clock and the fake device: the block rhythm
// without a device, stalls, the device rules (dry, six queued, no free room, a failed
// padding query), the fold-down, gain and clamp, the withheld-port line, notify events,
// PS3_MUTE and AUDIO_WAV, the buffer duration rule, and Quit waiting for the thread.
#include "audio_test_util.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>


namespace {

struct pacer {
  audio_pacing p;
  pacer() { audio_pacing_begin(&p); }
  // Runs passes until the fake clock has moved `ns` on; the blocks mixed meanwhile.
  u64 run_for(u64 ns) {
    const u64 end = fake_audio::get().now + ns, before = p.mixed;
    while (fake_audio::get().now < end) audio_mix_pass(&p);
    return p.mixed - before;
  }
  // The time of the next block.
  u64 next_block_time() const { return p.base_ns + p.v * 16000000ull / 3; }
  // Passes until one mixes a block (at most 100); the passes that did not.
  u32 until_mixed() {
    for (u32 i = 0; i < 100; i++)
      if (audio_mix_pass(&p)) return i;
    ADD_FAILURE() << "no block mixed in 100 passes";
    return 100;
  }
};

TEST_F(Audio, WithoutADeviceTheClockAlonePaces187AndAHalfBlocksPerSecond) {
  init_without_thread();
  const u32 port = open(2, 8);
  ASSERT_EQ(cellAudioPortStart(port), 0u);
  for (u32 i = 0; i < 8; i++) write_sample(window(port) + i * 2048, 0.25f);
  pacer run;
  u64 seen_indices = 0;
  for (u32 b = 0; b < 10; b++) {
    run.until_mixed();
    seen_indices = seen_indices * 10 + read_index(port);
  }
  EXPECT_EQ(seen_indices, 1234567012ull);  // wraps at nBlock
  EXPECT_EQ(kit_read32(window(port)), 0u);  // consumed blocks read zero
  EXPECT_EQ(cellAudio_port_table[port].block_counter, 10u);
  const u64 blocks = run.run_for(2000000000ull);
  EXPECT_GE(blocks, 374u);
  EXPECT_LE(blocks, 376u);
  EXPECT_TRUE(fake_audio::get().writes.empty());
}

TEST_F(Audio, AStallOfSixBlocksReBasesAndOneOfThreeIsMadeUpBackToBack) {
  init_without_thread();
  pacer run;
  run.run_for(100000000ull);
  run.until_mixed();
  fake_audio& f = fake_audio::get();
  // The thread wakes 30 ms after the next block time: one block, then the rhythm
  // from the new base.
  f.now = run.next_block_time() + 30000000ull;
  EXPECT_EQ(run.until_mixed(), 0u);
  f.sleeps.clear();
  EXPECT_GE(run.until_mixed(), 1u);
  ASSERT_FALSE(f.sleeps.empty());
  EXPECT_EQ(f.sleeps.front(), 5u);
  // 15 ms late (under four blocks): the three overdue blocks on consecutive passes.
  run.until_mixed();
  f.now = run.next_block_time() + 15000000ull;
  f.sleeps.clear();
  for (int i = 0; i < 3; i++) EXPECT_EQ(run.until_mixed(), 0u) << "overdue block " << i;
  EXPECT_TRUE(f.sleeps.empty());
  EXPECT_GE(run.until_mixed(), 1u);  // then it sleeps to the next block time again
  EXPECT_FALSE(f.sleeps.empty());
  const u64 blocks = run.run_for(1000000000ull);
  EXPECT_GE(blocks, 187u);
  EXPECT_LE(blocks, 188u);
}

TEST_F(Audio, TheDeviceRulesDryFullNoRoomAndAFailedQuery) {
  init_without_thread();
  fake_audio& f = fake_audio::get();
  f.client = true;
  f.render = true;
  pacer run;
  struct row {
    const char* what;
    bool at_block_time;  // the pass comes at the next block time (else just after a block)
    u32 buffer, padding, padding_fail, write_fail;
    bool mixes;
    u32 writes, waits;
  } rows[] = {
      {"on time", true, 7200, 3 * 256, 0, 0, true, 1, 0},
      {"early", false, 7200, 3 * 256, 0, 0, false, 0, 0},
      {"early, device under two blocks", false, 7200, 256, 0, 0, true, 1, 0},
      {"six blocks queued", true, 7200, 6 * 256, 0, 0, false, 0, 0},
      {"255 frames free", true, 1024, 1024 - 255, 0, 0, false, 0, 1},
      {"padding query fails", true, 7200, 0, 0x88890004u, 0, true, 0, 0},
      {"the write's padding query fails", true, 7200, 3 * 256, 0, 0x88890004u, true, 0, 0},
  };
  testing::internal::CaptureStderr();
  for (const row& r : rows) {
    f.buffer_frames = 7200;
    f.padding = 3 * 256;
    f.padding_fail = f.write_padding_fail = 0;
    run.until_mixed();
    if (r.at_block_time) f.now += NS_PER_BLOCK;
    f.buffer_frames = r.buffer;
    f.padding = r.padding;
    f.padding_fail = r.padding_fail;
    f.write_padding_fail = r.write_fail;
    f.queries_in_pass = 0;
    f.writes.clear();
    f.waits = 0;
    EXPECT_EQ(audio_mix_pass(&run.p), r.mixes) << r.what;
    EXPECT_EQ(f.writes.size(), r.writes) << r.what;
    EXPECT_EQ(f.waits, r.waits) << r.what;
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[cellAudio] GetCurrentPadding failed 0x88890004 -- clock pacing\n"), std::string::npos) << err;
}

TEST_F(Audio, FoldDownGainAndClampReachTheDevice) {
  init_without_thread();
  fake_audio& f = fake_audio::get();
  f.client = true;
  f.render = true;
  f.padding = 3 * 256;
  const u32 eight = open(8, 8), two = open(2, 8);
  ASSERT_EQ(cellAudioPortStart(eight), 0u);
  ASSERT_EQ(cellAudioPortStart(two), 0u);
  // Block 0 of the eight-channel port: 1.0 everywhere in frame 0, channel k = 0.1 x k in frame 1.
  for (u32 ch = 0; ch < 8; ch++) {
    write_sample(window(eight) + ch * 4, 1.0f);
    write_sample(window(eight) + 32 + ch * 4, 0.1f * static_cast<f32>(ch));
  }
  // The stereo port alone decides frames 2..4: -2.5, NaN, and a plain value.
  write_sample(window(two) + 2 * 8, -2.5f);
  write_sample(window(two) + 2 * 8 + 4, 2.5f);
  write_sample(window(two) + 3 * 8, std::numeric_limits<f32>::quiet_NaN());
  write_sample(window(two) + 3 * 8 + 4, -std::numeric_limits<f32>::infinity());
  write_sample(window(two) + 4 * 8, 0.125f);
  write_sample(window(two) + 4 * 8 + 4, -0.375f);
  audio_device_view dev;
  dev.free = 7200 - 768;
  dev.paced = true;
  dev.queued = 3;
  audio_mix_one_block(dev, 0);
  ASSERT_EQ(f.writes.size(), 1u);
  const std::vector<f32>& w = f.writes[0].frames;
  ASSERT_EQ(w.size(), 512u);
  EXPECT_EQ(w[0], 1.0f);  // 3.007 before the clamp
  EXPECT_EQ(w[1], 1.0f);
  const f32 s[8] = {0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f};
  EXPECT_EQ(w[2], s[0] + 0.707f * s[2] + 0.5f * s[3] + 0.5f * s[4] + 0.3f * s[6]);
  EXPECT_EQ(w[3], s[1] + 0.707f * s[2] + 0.5f * s[3] + 0.5f * s[5] + 0.3f * s[7]);
  EXPECT_EQ(w[4], -1.0f);
  EXPECT_EQ(w[5], 1.0f);
  EXPECT_EQ(w[6], 0.0f);  // NaN
  EXPECT_EQ(w[7], -1.0f);
  EXPECT_EQ(w[8], 0.125f);
  EXPECT_EQ(w[9], -0.375f);
  EXPECT_FALSE(f.writes[0].silent);
  EXPECT_EQ(read_index(eight), 1u);
  EXPECT_EQ(read_index(two), 1u);
}

TEST_F(Audio, AWithheldPortWithDataIsReportedOnceAndNotConsumed) {
  init_without_thread();
  const u32 port = open(2, 8);
  write_sample(window(port) + 64 * 4 * 3, 0.5f);  // float 192: every 64th float is looked at
  testing::internal::CaptureStderr();
  pacer run;
  run.run_for(100000000ull);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string line = "[cellAudio] port 0 HAS DATA but never started -- game withheld PortStart\n";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find(line), err.rfind(line)) << err;
  EXPECT_EQ(read_index(port), 0u);
  EXPECT_EQ(cellAudio_port_table[port].block_counter, 0u);
}

TEST_F(Audio, EveryNotifyQueueGetsOneEventPerBlockAndAFullOneLosesThem) {
  init_without_thread();
  ASSERT_EQ(cellAudioCreateNotifyEventQueue(OUT, OUT + 8), 0u);
  const u32 drained = kit_read32(OUT);
  const u64 key = kit_read64(OUT + 8);
  ASSERT_EQ(cellAudioCreateNotifyEventQueue(OUT, OUT + 8), 0u);
  const u32 undrained = kit_read32(OUT);
  pacer run;
  u32 received = 0;
  for (u32 b = 0; b < 20; b++) {
    run.until_mixed();
    ppu_context c = kit_stack_context(0x0FE80000, {drained, OUT + 0x40, 0});
    c.gpr[11] = 131;  // try-receive: the array at r4, its size in r5, the count in r6
    c.gpr[5] = 4;
    c.gpr[6] = OUT + 0x80;
    lv2_syscall(&c);
    ASSERT_EQ(c.gpr[3], 0u);
    const u32 n = kit_read32(OUT + 0x80);
    EXPECT_EQ(n, 1u) << "block " << b;
    if (n == 1) {
      EXPECT_EQ(kit_read64(OUT + 0x40), key);
    }
    received += n;
  }
  EXPECT_EQ(received, 20u);
  // The undrained queue holds its eight and has lost the rest.
  for (u32 i = 0; i < 8; i++) EXPECT_EQ(event_queue_send(undrained, 1, 0, 0, 0), -1);
}

TEST_F(Audio, MuteReleasesSilentBuffersAndStillAdvancesReadIndices) {
  host_env_set("PS3_MUTE", "1");
  audio_switches_reload();
  init_without_thread();
  fake_audio& f = fake_audio::get();
  f.client = true;
  f.render = true;
  f.padding = 3 * 256;
  const u32 port = open(2, 8);
  ASSERT_EQ(cellAudioPortStart(port), 0u);
  pacer run;
  for (int i = 0; i < 3; i++) run.until_mixed();
  EXPECT_EQ(read_index(port), 3u);
  ASSERT_EQ(f.writes.size(), 3u);
  for (const auto& w : f.writes) EXPECT_TRUE(w.silent);
}

TEST_F(Audio, TheWavDumpHoldsEveryMixedBlockAsItIsWritten) {
  const std::string path = kit_test_dir() + "/dump.raw";
  host_env_set("AUDIO_WAV", path.c_str());
  audio_switches_reload();
  init_without_thread();
  const u32 port = open(2, 8);
  ASSERT_EQ(cellAudioPortStart(port), 0u);
  write_sample(window(port) + 2048 + 4, -0.5f);  // block 1, frame 0, right
  pacer run;
  for (int i = 0; i < 3; i++) run.until_mixed();
  // Flushed per block: the bytes are in the file while it is still open.
  const std::vector<u8> bytes = kit_file_bytes(path);
  ASSERT_GE(bytes.size(), 3u * 2048);
  EXPECT_EQ(bytes.size() % 2048, 0u);
  f32 right;
  std::memcpy(&right, &bytes[bytes.size() - 2 * 2048 + 4], 4);  // little-endian host
  EXPECT_EQ(right, -0.5f);
}

TEST_F(Audio, BufferDurationRule) {
  const struct {
    const char* text;
    u32 ms;
  } rows[] = {{"150", 150}, {"5", 60}, {"600", 60}, {"10", 10}, {"500", 500}, {"abc", 60}, {"", 60}, {nullptr, 60}};
  for (const auto& r : rows) EXPECT_EQ(audio_buffer_ms(r.text), r.ms) << (r.text ? r.text : "unset");
}

TEST_F(Audio, QuitWaitsForTheThreadBeforeReleasingTheStream) {
  g_audio_hooks = audio_hooks_default();
  g_audio_hooks.out_open = [](u32) { return false; };
  g_audio_hooks.out_close = [] { fake_audio::get().closed = true; };
  testing::internal::CaptureStdout();
  ASSERT_EQ(cellAudioInit(), 0u);
  host_sleep_ms(20);
  ASSERT_EQ(cellAudioQuit(), 0u);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[cellAudio] Mixing thread started\n"), std::string::npos) << out;
  const std::size_t stopped = out.find("[cellAudio] Mixing thread stopped\n");
  EXPECT_NE(stopped, std::string::npos) << out;
  EXPECT_EQ(g_audio.thread, nullptr);
  EXPECT_TRUE(fake_audio::get().closed);
}

}  // namespace

namespace {

TEST_F(Audio, PeakAndRateSwitchesPrintTheirLines) {
  host_env_set("AUDIO_PEAK", "1");
  host_env_set("AUDIO_RATE", "1");
  audio_switches_reload();
  init_without_thread();
  const u32 port = open(2, 8);
  ASSERT_EQ(cellAudioPortStart(port), 0u);
  testing::internal::CaptureStderr();
  pacer run;
  // Every block has data, except one in each ring of 8 from block 104 on: a hole per ring,
  // 105 of them in the first 5 s.
  for (u32 b = 0; b < 1000; b++) {
    if (b < 100 || b % 8 != 0) write_sample(window(port) + (b % 8) * 2048, 0.25f);
    run.until_mixed();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[audio-peak] block#1 peak=0.2500\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[audio-peak] block#200 peak="), std::string::npos) << err;
  EXPECT_NE(err.find("[audio-ring] port 0 ridx=399 blk=7 ring=["), std::string::npos) << err;
  // 1000 blocks take 5.33 s: one report of the first 5 s.
  const std::size_t rate = err.find("[audio-rate] 18");
  ASSERT_NE(rate, std::string::npos) << err;
  EXPECT_NE(err.find("blocks/s (real time 187.5), silent ", rate), std::string::npos) << err;
  EXPECT_NE(err.find("device buf 0, holes 105+0\n", rate), std::string::npos) << err;
}

}  // namespace
