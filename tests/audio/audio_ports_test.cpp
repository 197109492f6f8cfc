// The port tables as a game drives them through the handlers: opening up to eight
// ports and their guest windows, the channel and block checks, block tags and time
// stamps, port state through close and reopen, the configuration record and its
// capped line, the notify slots and keys, PS3_NO_AUDIO, and every call's refusals.
#include "audio_test_util.h"

#include <functional>
#include <string>

namespace {

// Counts occurrences of `part`, not lines: two on one line count twice. Each search starts one
// character past the last hit, so overlapping matches count too.
int count_lines(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// Opens the ports with mixed shapes, then checks that a refusal and a reuse depend only on which
// numbers are taken. The later opens must not disturb port 0, whose window is checked after the
// eighth.
TEST_F(Audio, EightPortsOpenInOrderWithZeroedWindowsAndTheNinthIsRefused) {
  init_without_thread();
  kit_write32(window(0), 0x3F800000);  // left over from an earlier run: open zeroes it
  kit_write64(window(0) + AUDIO_READ_INDEX_OFFSET, 5);
  // The two patterns run out of step, so the first six ports cover each pairing of 2 or 8 channels
  // with 8, 16 or 32 blocks: port 1 is 8x16, port 2 is 2x32, port 5 is 8x32.
  for (u32 i = 0; i < AUDIO_PORTS; i++) EXPECT_EQ(open(i % 2 ? 8 : 2, 8 << (i % 3)), i);
  EXPECT_EQ(kit_read32(window(0)), 0u);
  EXPECT_EQ(read_index(0), 0u);
  // A supported shape, written by hand because `open()` expects success. With 2x8 the refusal can
  // only come from the lack of a free port.
  kit_write64(PARAM, 2);
  kit_write64(PARAM + 8, 8);
  EXPECT_EQ(cellAudioPortOpen(PARAM, OUT), CELL_AUDIO_ERROR_PORT_FULL);
  // A closed number is the next one given out.
  EXPECT_EQ(cellAudioPortClose(3), 0u);
  // The other seven ports are still open, so 3 is the only number free. The new shape differs from
  // the 8x8 it had before.
  EXPECT_EQ(open(2, 8), 3u);
}

TEST_F(Audio, UnsupportedChannelOrBlockCountsAreRefusedAfterTheOpenLine) {
  init_without_thread();
  const struct {
    // {6, 8} and {1, 16} fail on channels alone, {2, 4} and {8, 64} on blocks alone, {0, 0} on
    // both.
    u64 channels, blocks;
  } rows[] = {{6, 8}, {2, 4}, {1, 16}, {8, 64}, {0, 0}};
  for (const auto& r : rows) {
    kit_write64(PARAM, r.channels);
    kit_write64(PARAM + 8, r.blocks);
    // Captured afresh for each row, so a line printed by an earlier row cannot satisfy this one.
    // The line appears although the call is refused, so printing comes before the shape check.
    testing::internal::CaptureStdout();
    EXPECT_EQ(cellAudioPortOpen(PARAM, OUT), CELL_AUDIO_ERROR_PARAM) << r.channels << "x" << r.blocks;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[cellAudio] PortOpen(nChannel=" + std::to_string(r.channels) +
                       ", nBlock=" + std::to_string(r.blocks) + ")\n"),
              std::string::npos)
        << out;
  }
  EXPECT_EQ(cellAudioPortOpen(0, OUT), CELL_AUDIO_ERROR_PARAM);
  EXPECT_EQ(cellAudioPortOpen(PARAM, 0), CELL_AUDIO_ERROR_PARAM);
}

TEST_F(Audio, BlockTagsAndTimeStampsFollowTheBlockCounter) {
  init_without_thread();
  const u32 port = open(2, 8);
  // Set directly, since no mixing pass runs here. Counter 10 in a ring of 8 stands at block 2.
  cellAudio_port_table[port].block_counter = 10;
  // The tag of block b is the first count from 10 on that leaves b when divided by 8: block 2
  // gives 10, block 7 gives 15, and blocks 0 and 1 have wrapped to 16 and 17.
  const u64 want[8] = {16, 17, 10, 11, 12, 13, 14, 15};
  for (u64 b = 0; b < 8; b++) {
    ASSERT_EQ(cellAudioGetPortBlockTag(port, b, OUT), 0u);
    EXPECT_EQ(kit_read64(OUT), want[b]) << "block " << b;
  }
  // The port has 8 blocks, so index 8 is the first one out of range.
  EXPECT_EQ(cellAudioGetPortBlockTag(port, 8, OUT), CELL_AUDIO_ERROR_PARAM);
  EXPECT_EQ(cellAudioGetPortBlockTag(port, 0, 0), CELL_AUDIO_ERROR_PARAM);
  ASSERT_EQ(cellAudioGetPortTimestamp(port, 3, OUT), 0u);
  // A block is 256 frames at 48000 Hz, so tag 3 lies 3 * 256 / 48000 s = 16000 us after the start.
  EXPECT_EQ(kit_read64(OUT), g_audio.start_us + 16000);
  ASSERT_EQ(cellAudioGetPortTimestamp(port, 10, OUT), 0u);
  // 53333 us after the start. Multiplying before dividing matters: ten blocks rounded down to 5333
  // us each would give 53330. Tag 10 equals the counter and is still accepted; 11 is the first one
  // refused.
  EXPECT_EQ(kit_read64(OUT), g_audio.start_us + 10 * 256000000ull / 48000);
  EXPECT_EQ(cellAudioGetPortTimestamp(port, 11, OUT), CELL_AUDIO_ERROR_TAG_NOT_FOUND);
  EXPECT_EQ(cellAudioGetPortTimestamp(port, 3, 0), CELL_AUDIO_ERROR_PARAM);
}

TEST_F(Audio, AClosedStartedPortReportsClosedAndReopensStopped) {
  init_without_thread();
  const u32 port = open(2, 16);
  EXPECT_EQ(cellAudioPortGetStatus(port, OUT), 0u);
  // Status values as read here: 0 closed, 1 open but stopped, 2 running.
  EXPECT_EQ(kit_read32(OUT), 1u);
  EXPECT_EQ(cellAudioPortStart(port), 0u);
  EXPECT_EQ(cellAudioPortStart(port), CELL_AUDIO_ERROR_PORT_ALREADY_RUN);
  EXPECT_EQ(cellAudioPortGetStatus(port, OUT), 0u);
  EXPECT_EQ(kit_read32(OUT), 2u);
  EXPECT_EQ(cellAudioPortClose(port), 0u);
  EXPECT_EQ(cellAudio_port_table[port].started.load(), 1u);  // close leaves it; the next open clears it
  // Status of a closed port is an answer, not an error, unlike Stop or a second Close. It reads 0
  // even though `started` is still 1, so the open flag has to be looked at first.
  EXPECT_EQ(cellAudioPortGetStatus(port, OUT), 0u);
  EXPECT_EQ(kit_read32(OUT), 0u);
  EXPECT_EQ(cellAudioPortClose(port), CELL_AUDIO_ERROR_PORT_NOT_OPEN);
  EXPECT_EQ(open(2, 8), port);
  EXPECT_EQ(cellAudioPortGetStatus(port, OUT), 0u);
  EXPECT_EQ(kit_read32(OUT), 1u);
  // Had the reopen kept the old `started` flag, this Stop would have succeeded.
  EXPECT_EQ(cellAudioPortStop(port), CELL_AUDIO_ERROR_PORT_NOT_RUN);
}

// The only case that calls GetPortConfig: its line is counted per process.
TEST_F(Audio, PortConfigRecordAndItsLineForTheFirst24Calls) {
  init_without_thread();
  const u32 port = open(8, 32);
  EXPECT_EQ(cellAudioPortStart(1), CELL_AUDIO_ERROR_PORT_NOT_OPEN);
  testing::internal::CaptureStderr();
  // Of the 30 calls, 0 to 9 see the port stopped and 10 to 29 see it running. The cap of 24 lines
  // therefore leaves 10 READY and 14 RUN, and the last six calls still succeed without a line.
  for (int i = 0; i < 30; i++) {
    if (i == 10) {
      EXPECT_EQ(cellAudioPortStart(port), 0u);
    }
    ASSERT_EQ(cellAudioGetPortConfig(port, CONFIG), 0u);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_lines(err, "[cellAudio] GetPortConfig("), 24) << err;
  EXPECT_EQ(count_lines(err, "[cellAudio] GetPortConfig(port=0) status=READY bufEA=0x58000000 ridxEA=0x58100000\n"), 10);
  EXPECT_EQ(count_lines(err, "status=RUN"), 14);
  // The record's layout: read index address, status, channels and blocks as 64-bit values, ring
  // size in bytes, ring address.
  EXPECT_EQ(kit_read32(CONFIG + 0x00), window(port) + AUDIO_READ_INDEX_OFFSET);
  EXPECT_EQ(kit_read32(CONFIG + 0x04), 2u);
  EXPECT_EQ(kit_read64(CONFIG + 0x08), 8u);
  EXPECT_EQ(kit_read64(CONFIG + 0x10), 32u);
  // A block of one channel is 256 floats, or 1024 bytes, so 8 channels by 32 blocks make 262144.
  EXPECT_EQ(kit_read32(CONFIG + 0x18), 8u * 32 * 1024);
  EXPECT_EQ(kit_read32(CONFIG + 0x1C), window(port));
  EXPECT_EQ(cellAudioGetPortConfig(1, CONFIG), CELL_AUDIO_ERROR_PORT_NOT_OPEN);
  // An out-of-range port is reported as not open here, whereas GetStatus, the block tag and the
  // time stamp answer PARAM for one.
  EXPECT_EQ(cellAudioGetPortConfig(9, CONFIG), CELL_AUDIO_ERROR_PORT_NOT_OPEN);
  EXPECT_EQ(cellAudioGetPortConfig(port, 0), CELL_AUDIO_ERROR_PARAM);
}

TEST_F(Audio, NotifyQueuesTakeKeysFromTheCounterAndSlotsRunOut) {
  init_without_thread();
  ASSERT_EQ(cellAudioCreateNotifyEventQueue(OUT, OUT + 8), 0u);
  const u32 id = kit_read32(OUT);
  const u64 key = kit_read64(OUT + 8);
  // Only a lower bound, so keys given out by earlier cases in the same process do no harm. The
  // later checks are relative to this key.
  EXPECT_GE(key, AUDIO_NOTIFY_KEY_FIRST);
  EXPECT_EQ(event_queue_find_by_key(key), id);
  ASSERT_EQ(cellAudioCreateNotifyEventQueue(OUT, OUT + 8), 0u);
  EXPECT_EQ(kit_read64(OUT + 8), key + 1);
  // Two created queues and these six keys fill the eight slots. No queue is made here under 0x100
  // to 0x105, so Set takes a key without one.
  for (u64 k = 0; k < 6; k++) EXPECT_EQ(cellAudioSetNotifyEventQueue(0x100 + k), 0u);
  EXPECT_EQ(cellAudioSetNotifyEventQueue(0x200), CELL_AUDIO_ERROR_PARAM);
  // With every slot taken the queue is still made, under the next key.
  EXPECT_EQ(cellAudioCreateNotifyEventQueue(OUT, OUT + 8), CELL_AUDIO_ERROR_PARAM);
  EXPECT_NE(event_queue_find_by_key(key + 2), 0u);
  EXPECT_EQ(cellAudioRemoveNotifyEventQueue(0x103), 0u);
  EXPECT_EQ(cellAudioRemoveNotifyEventQueue(0x103), CELL_AUDIO_ERROR_PARAM);
  // The same key was refused above; the slot freed by removing 0x103 now takes it.
  EXPECT_EQ(cellAudioSetNotifyEventQueue(0x200), 0u);
  EXPECT_EQ(cellAudioCreateNotifyEventQueue(0, OUT), CELL_AUDIO_ERROR_PARAM);
}

TEST_F(Audio, NoAudioPrintsItsLineOnlyAndEveryCallAnswersNotInitialised) {
  // The switch is picked up by the reload, so it must be set before that and before Init.
  host_env_set("PS3_NO_AUDIO", "1");
  audio_switches_reload();
  testing::internal::CaptureStdout();
  EXPECT_EQ(cellAudioInit(), CELL_AUDIO_ERROR_NOT_INIT);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[cellAudio] PS3_NO_AUDIO -- reporting audio unavailable\n");
  // The fake's open hook sets this flag, so false shows that Init gave up before reaching the
  // device.
  EXPECT_FALSE(fake_audio::get().opened);
  // A valid shape, so that PortOpen's refusal below cannot be put down to its parameters.
  kit_write64(PARAM, 2);
  kit_write64(PARAM + 8, 8);
  const std::function<u32()> calls[] = {
      [] { return cellAudioQuit(); },
      [] { return cellAudioPortOpen(PARAM, OUT); },
      [] { return cellAudioPortClose(0); },
      [] { return cellAudioPortStart(0); },
      [] { return cellAudioPortStop(0); },
      [] { return cellAudioGetPortBlockTag(0, 0, OUT); },
      [] { return cellAudioGetPortTimestamp(0, 0, OUT); },
      [] { return cellAudioCreateNotifyEventQueue(OUT, OUT + 8); },
      [] { return cellAudioSetNotifyEventQueue(1); },
      [] { return cellAudioRemoveNotifyEventQueue(1); },
      [] { return cellAudioGetPortConfig(0, CONFIG); },
      [] { return cellAudioPortGetStatus(0, OUT); },
  };
  for (const auto& call : calls) EXPECT_EQ(call(), CELL_AUDIO_ERROR_NOT_INIT);
  // The two personal device calls are the exception: they answer 0 without an initialised library.
  EXPECT_EQ(cellAudioSetPersonalDevice(1, 2), 0u);
  EXPECT_EQ(cellAudioUnsetPersonalDevice(1), 0u);
}

TEST_F(Audio, RefusalsOfAnInitialisedLibrary) {
  init_without_thread();
  EXPECT_EQ(cellAudioInit(), CELL_AUDIO_ERROR_ALREADY_INIT);
  const u32 port = open(2, 8);
  const struct {
    const char* what;
    // A `std::function` and not a plain function pointer, because two of the rows capture `port`.
    // In the 2^32 row, cutting the number to 32 bits would start port 0, which is open, and return
    // 0.
    std::function<u32()> call;
    u32 want;
  } rows[] = {
      {"close port 8", [] { return cellAudioPortClose(8); }, CELL_AUDIO_ERROR_PORT_NOT_OPEN},
      {"start port 2^32", [] { return cellAudioPortStart(1ull << 32); }, CELL_AUDIO_ERROR_PORT_NOT_OPEN},
      {"stop a closed port", [] { return cellAudioPortStop(5); }, CELL_AUDIO_ERROR_PORT_NOT_OPEN},
      {"stop a stopped port", [=] { return cellAudioPortStop(port); }, CELL_AUDIO_ERROR_PORT_NOT_RUN},
      {"tag of port 8", [] { return cellAudioGetPortBlockTag(8, 0, OUT); }, CELL_AUDIO_ERROR_PARAM},
      {"tag of a closed port", [] { return cellAudioGetPortBlockTag(5, 0, OUT); }, CELL_AUDIO_ERROR_PORT_NOT_OPEN},
      {"stamp of port 8", [] { return cellAudioGetPortTimestamp(8, 0, OUT); }, CELL_AUDIO_ERROR_PARAM},
      {"stamp of a closed port", [] { return cellAudioGetPortTimestamp(5, 0, OUT); }, CELL_AUDIO_ERROR_PORT_NOT_OPEN},
      {"status of port 8", [] { return cellAudioPortGetStatus(8, OUT); }, CELL_AUDIO_ERROR_PARAM},
      {"status to address 0", [=] { return cellAudioPortGetStatus(port, 0); }, CELL_AUDIO_ERROR_PARAM},
      {"remove a key never set", [] { return cellAudioRemoveNotifyEventQueue(0x77); }, CELL_AUDIO_ERROR_PARAM},
  };
  for (const auto& r : rows) EXPECT_EQ(r.call(), r.want) << r.what;
  // The port is still open at this point; Quit itself has to clear its open flag, as the last
  // check shows.
  EXPECT_EQ(cellAudioQuit(), 0u);
  EXPECT_TRUE(fake_audio::get().closed);
  EXPECT_EQ(cellAudioQuit(), CELL_AUDIO_ERROR_NOT_INIT);
  EXPECT_EQ(cellAudio_port_table[port].open.load(), 0u);
}

}  // namespace
