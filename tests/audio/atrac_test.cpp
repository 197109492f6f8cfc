// ATRAC tracks as a game plays them through the handlers, on the python-written
// tracks of tools/fixtures/atrac_tracks.py: the header's derived values, the decode
// loop's counts, finish flag, end and loops, the information calls, every refusal,
// and headers crafted to wrap the chunk walk or reach past the guest space.
#include "media_test_util.h"

#include <algorithm>

namespace {

using AtracTrack = Media;

// Decodes handle 0 until it answers all-data-decoded (at most `limit` calls); the
// sample count of each successful call.
std::vector<u32> decode_all(u32 limit = 200) {
  std::vector<u32> counts;
  // The limit stops tracks that loop for ever and so never answer ALLDATA_DECODED. That final
  // answer is not counted.
  for (u32 i = 0; i < limit; ++i) {
    const u32 r = cellAtracDecode(MEDIA_HANDLE, MEDIA_OUT, MEDIA_VARS + 16, MEDIA_VARS + 32, MEDIA_VARS + 48);
    if (r == CELL_ATRAC_ERROR_ALLDATA_DECODED) break;
    EXPECT_EQ(r, 0u);
    counts.push_back(kit_read32(MEDIA_VARS + 16));
  }
  return counts;
}

TEST_F(AtracTrack, HeadersGiveTheirDerivedSampleValues) {
  // Positions count from the start of the decoded stream and the end is exclusive: ten frames of
  // 2048 give 20480, and playing starts 368 samples into frame 0. The fact track plays 10000
  // samples, so it ends at 368 + 10000 = 10368. Loop points carry the same shift, 1000 + 368 =
  // 1368, and -1 means no loop.
  const struct {
    const char* name;
    u32 channels;
    i32 first, end, loop_start, loop_end;
  } rows[] = {
      {"plain", 2, 368, 20480, -1, -1},
      {"fact", 2, 368, 10368, -1, -1},
      {"loop", 2, 368, 20480, 1368, 5368},
      {"mono", 1, 368, 8192, -1, -1},
      {"six_frames", 2, 368, 12288, 6400, 8704},
  };
  for (const auto& r : rows) {
    const std::vector<u8> bytes = media_track(r.name);
    cellAtrac_riff riff{};
    ASSERT_EQ(cellAtrac_parse_riff(bytes.data(), static_cast<u32>(bytes.size()), &riff), 0u) << r.name;
    EXPECT_EQ(riff.channels, r.channels) << r.name;
    EXPECT_EQ(riff.block_align, 0x2E8u) << r.name;
    EXPECT_EQ(riff.first_sample, r.first) << r.name;
    EXPECT_EQ(riff.end_sample, r.end) << r.name;
    EXPECT_EQ(riff.loop_start, r.loop_start) << r.name;
    EXPECT_EQ(riff.loop_end, r.loop_end) << r.name;
    EXPECT_EQ(u64{riff.data_offset} + riff.data_size, bytes.size()) << r.name << ": the data chunk ends the file";
  }
}

TEST_F(AtracTrack, BadHeadersAreRefusedWithTheirCodes) {
  const struct {
    const char* name;
    u32 code;
  } rows[] = {
      {"four_channels", CELL_ATRAC_ERROR_NODATA},
      {"not_atrac", CELL_ATRAC_ERROR_UNKNOWN_FORMAT},
      {"wrong_guid", CELL_ATRAC_ERROR_UNKNOWN_FORMAT},
      {"no_data", CELL_ATRAC_ERROR_NODATA},
      {"block_align_zero", CELL_ATRAC_ERROR_NODATA},
  };
  for (const auto& r : rows) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(set_track(media_track(r.name)), r.code) << r.name;
    const std::string err = testing::internal::GetCapturedStderr();
    char line[96];
    std::snprintf(line, sizeof line, "[cellAtrac] SetData: not an ATRAC3plus file (0x%08X)\n", r.code);
    EXPECT_HAS(err, line);
    EXPECT_EQ(cellAtracCreateDecoder(handle(0)), CELL_ATRAC_ERROR_UNSET_DATA) << r.name << ": no record was taken";
  }
  std::vector<u8> bytes = media_track("plain");
  bytes[0] = 'X';
  EXPECT_EQ(set_track(bytes), CELL_ATRAC_ERROR_UNKNOWN_FORMAT);
  // The last argument is the number of bytes said to be in memory. 19 is one short of the 12-byte
  // RIFF header plus the 8-byte header of a first chunk.
  EXPECT_EQ(set_track(media_track("plain"), 0, 19), CELL_ATRAC_ERROR_NODATA);
  EXPECT_EQ(cellAtracSetDataAndGetMemSize(0, MEDIA_FILE, 100, 0, 0), CELL_ATRAC_ERROR_API_FAIL);
  EXPECT_EQ(cellAtracSetDataAndGetMemSize(handle(0), 0, 100, 0, 0), CELL_ATRAC_ERROR_API_FAIL);
}

// Sizes that wrap a 32-bit walk back onto the chunk itself or before it: the walk
// goes on past them (or stops) and the header still parses or is refused, at once.
TEST_F(AtracTrack, ChunkSizesThatWouldWrapTheWalkEndIt) {
  for (const char* name : {"size_wraps_to_self", "size_wraps_backwards"}) {
    const std::vector<u8> bytes = media_track(name);
    cellAtrac_riff riff{};
    // In 32 bits a chunk size of 0xFFFFFFF8, for example, plus the 8-byte chunk header comes to 0,
    // and a walk adding it would stand on the same chunk for ever. NODATA shows that the walk
    // ended without taking up the data chunk.
    EXPECT_EQ(cellAtrac_parse_riff(bytes.data(), static_cast<u32>(bytes.size()), &riff), CELL_ATRAC_ERROR_NODATA)
        << name << ": the data chunk lies beyond the huge chunk";
  }
}

TEST_F(AtracTrack, PlainTrackDecodes1680Then2048AndFinishesAt20480) {
  ASSERT_EQ(set_track(media_track("plain")), 0u);
  EXPECT_EQ(kit_read32(MEDIA_VARS), ATRAC_WORK_MEMORY);
  EXPECT_EQ(cellAtracDecode(handle(0), MEDIA_OUT, var(1), var(2), var(3)), CELL_ATRAC_ERROR_NO_DECODER);
  ASSERT_EQ(cellAtracCreateDecoder(handle(0)), 0u);
  u32 total = 0;
  for (u32 call = 0; call < 10; ++call) {
    const decoded d = decode();
    ASSERT_EQ(d.result, 0u) << call;
    // Frame 0 is entered at sample 368 and gives 2048 - 368 = 1680; the nine others are whole. The
    // finish flag comes with the last samples, not with the call after them.
    EXPECT_EQ(d.count, call == 0 ? 1680u : 2048u) << call;
    EXPECT_EQ(d.finish, call == 9 ? 1u : 0u) << call;
    EXPECT_EQ(kit_read32(var(3)), 0xFFFFFFFFu);
    total += d.count;
  }
  EXPECT_EQ(total, 20480u - 368u);
  const decoded after = decode();
  EXPECT_EQ(after.result, CELL_ATRAC_ERROR_ALLDATA_DECODED);
  EXPECT_EQ(after.count, 0u);
  EXPECT_EQ(after.finish, 1u);
  EXPECT_EQ(cellAtracGetNextDecodePosition(handle(0), var(4)), CELL_ATRAC_ERROR_ALLDATA_DECODED);
}

TEST_F(AtracTrack, FactChunkEndsTheTrackAt10368) {
  ASSERT_EQ(set_track(media_track("fact")), 0u);
  ASSERT_EQ(cellAtracCreateDecoder(handle(0)), 0u);
  const std::vector<u32> counts = decode_all();
  ASSERT_EQ(counts.size(), 6u);
  // The decodes start at 368, 2048, 4096, 6144, 8192 and 10240; the sixth stops inside its frame
  // at 10368 and gives 128 samples.
  EXPECT_EQ(counts.back(), 10368u - 5u * 2048u);
}

// With loops for ever the position never finishes: after the first pass from 368 it
// cycles through [1368, 5368). A count of 1 plays the region once more and then runs
// on to the end.
TEST_F(AtracTrack, LoopRegionCyclesForEverOrThePlayedNumberOfTimes) {
  ASSERT_EQ(set_track(media_track("loop")), 0u);
  ASSERT_EQ(cellAtracCreateDecoder(handle(0)), 0u);
  ASSERT_EQ(cellAtracSetLoopNum(handle(0), -1), 0u);
  // The test's own model of the position, counted on the whole stream; the library reports it less
  // 368.
  u32 position = 368, wraps = 0;
  for (u32 call = 0; call < 40; ++call) {
    const decoded d = decode();
    ASSERT_EQ(d.result, 0u) << call;
    EXPECT_EQ(d.finish, 0u);
    // The jump back belongs to the start of the next decode, not to the end of the one that
    // reaches 5368: in between, GetNextDecodePosition still answers 5368 - 368 = 5000.
    if (position >= 5368) {
      position = 1368;
      ++wraps;
    }
    // A decode ends at the end of the frame or of the loop, whichever comes first. The first pass
    // gives 1680, 2048, 1272; each later one, from 1368, gives 680, 2048, 1272, together 4000.
    const u32 want = std::min(2048 - position % 2048, 5368 - position);
    ASSERT_EQ(d.count, want) << call << " at " << position;
    position += d.count;
    ASSERT_EQ(cellAtracGetNextDecodePosition(handle(0), var(4)), 0u);
    EXPECT_EQ(kit_read32(var(4)), position - 368);
  }
  EXPECT_GE(wraps, 5u);
  ASSERT_EQ(cellAtracGetLoopInfo(handle(0), var(4), var(5)), 0u);
  EXPECT_EQ(kit_read32(var(4)), 0xFFFFFFFFu);
  EXPECT_EQ(kit_read32(var(5)), 1u);

  ASSERT_EQ(set_track(media_track("loop")), 0u);  // the same key again resets the record
  ASSERT_EQ(cellAtracCreateDecoder(handle(0)), 0u);
  ASSERT_EQ(cellAtracSetLoopNum(handle(0), 1), 0u);
  u32 sum = 0;
  for (u32 c : decode_all()) sum += c;
  // The first pass up to the loop end gives 5000 samples; from the loop start through the region
  // again and on to the end come 19112 more, 24112 in all. The loop count left is then 0.
  EXPECT_EQ(sum, (5368u - 368u) + (20480u - 1368u));
  ASSERT_EQ(cellAtracGetLoopInfo(handle(0), var(4), var(5)), 0u);
  EXPECT_EQ(kit_read32(var(4)), 0u);
}

TEST_F(AtracTrack, InformationCallsAnswerFromTheHeaderAndPosition) {
  ASSERT_EQ(set_track(media_track("loop")), 0u);
  // No decoder is created in this test: SetData alone provides what these calls answer.
  ASSERT_EQ(cellAtracGetChannel(handle(0), var(0)), 0u);
  EXPECT_EQ(kit_read32(var(0)), 2u);
  ASSERT_EQ(cellAtracGetMaxSample(handle(0), var(0)), 0u);
  EXPECT_EQ(kit_read32(var(0)), 2048u);
  ASSERT_EQ(cellAtracGetNextSample(handle(0), var(0)), 0u);
  EXPECT_EQ(kit_read32(var(0)), 2048u - 368u);
  ASSERT_EQ(cellAtracGetBitrate(handle(0), var(0)), 0u);
  // A frame of 744 bytes holds 2048 samples, so at 48000 Hz the rate is 744 * 8 * 48000 / 2048 =
  // 139500 bit/s, cut down to 139 kbit/s.
  EXPECT_EQ(kit_read32(var(0)), 139u);
  ASSERT_EQ(cellAtracGetRemainFrame(handle(0), var(0)), 0u);
  EXPECT_EQ(kit_read32(var(0)), 0xFFFFFFFFu);
  ASSERT_EQ(cellAtracGetSoundInfo(handle(0), var(0), var(1), var(2)), 0u);
  // The answers are relative to the first sample and inclusive: the last sample is 20480 - 368 - 1
  // = 20111, and the loop runs from 1368 - 368 = 1000 to 5368 - 368 - 1 = 4999.
  EXPECT_EQ(kit_read32(var(0)), 20480u - 368u - 1u);
  EXPECT_EQ(kit_read32(var(1)), 1000u);
  EXPECT_EQ(kit_read32(var(2)), 4999u);
  ASSERT_EQ(cellAtracGetNextDecodePosition(handle(0), var(0)), 0u);
  EXPECT_EQ(kit_read32(var(0)), 0u);

  ASSERT_EQ(set_track(media_track("plain"), 1), 0u);
  ASSERT_EQ(cellAtracGetSoundInfo(handle(1), var(0), var(1), var(2)), 0u);
  EXPECT_EQ(kit_read32(var(1)), 0xFFFFFFFFu);
  EXPECT_EQ(kit_read32(var(2)), 0xFFFFFFFFu);
  // Without a loop region a count of 3 is refused but 0 is accepted, so a game can ask for no
  // looping on such a track too.
  EXPECT_EQ(cellAtracSetLoopNum(handle(1), 3), CELL_ATRAC_ERROR_NO_LOOP);
  EXPECT_EQ(cellAtracSetLoopNum(handle(1), 0), 0u);
  ASSERT_EQ(cellAtracGetLoopInfo(handle(1), var(0), var(1)), 0u);
  EXPECT_EQ(kit_read32(var(1)), 0u);
}

TEST_F(AtracTrack, ResetPlayPositionMovesWithinTheTrackOnly) {
  ASSERT_EQ(set_track(media_track("plain")), 0u);
  ASSERT_EQ(cellAtracCreateDecoder(handle(0)), 0u);
  // The track plays 20112 samples, so 20112 is the first index past the end.
  EXPECT_EQ(cellAtracResetPlayPosition(handle(0), 20480 - 368), CELL_ATRAC_ERROR_BAD_POSITION);
  // In 32 bits 0xFFFFFFFF + 368 wraps to 367, which would look like a position inside the stream.
  EXPECT_EQ(cellAtracResetPlayPosition(handle(0), 0xFFFFFFFFu), CELL_ATRAC_ERROR_BAD_POSITION)
      << "a negative sample never moves the position before the first sample";
  // This is stream position 20380, in the last frame: the decode leaves out the 1948 samples
  // before it and finishes at once with the remaining 100.
  ASSERT_EQ(cellAtracResetPlayPosition(handle(0), 20480 - 368 - 100), 0u);
  const decoded d = decode();
  EXPECT_EQ(d.count, 100u);
  EXPECT_EQ(d.finish, 1u);
  ASSERT_EQ(cellAtracResetPlayPosition(handle(0), 0), 0u);
  EXPECT_EQ(decode().count, 1680u);
}

TEST_F(AtracTrack, HandlesAreKeyedUnknownOnesRefusedAndTheTableHoldsSixteen) {
  const std::vector<u8> bytes = media_track("plain");
  for (u32 n = 0; n < ATRAC_HANDLES; ++n) ASSERT_EQ(set_track(bytes, n), 0u) << n;
  EXPECT_EQ(set_track(bytes, ATRAC_HANDLES), CELL_ATRAC_ERROR_API_FAIL);
  EXPECT_EQ(set_track(bytes, 3), 0u) << "a known key takes its own record again";
  const u32 unknown = handle(ATRAC_HANDLES);
  // The calls run while the array is being built, so all of them are made before the first result
  // is compared.
  const struct {
    const char* what;
    u32 result;
  } rows[] = {
      {"CreateDecoder", cellAtracCreateDecoder(unknown)},
      {"DeleteDecoder", cellAtracDeleteDecoder(unknown)},
      {"Decode", cellAtracDecode(unknown, MEDIA_OUT, 0, 0, 0)},
      {"GetRemainFrame", cellAtracGetRemainFrame(unknown, var(0))},
      {"GetChannel", cellAtracGetChannel(unknown, var(0))},
      {"GetMaxSample", cellAtracGetMaxSample(unknown, var(0))},
      {"GetNextSample", cellAtracGetNextSample(unknown, var(0))},
      {"GetSoundInfo", cellAtracGetSoundInfo(unknown, var(0), var(1), var(2))},
      {"GetNextDecodePosition", cellAtracGetNextDecodePosition(unknown, var(0))},
      {"GetBitrate", cellAtracGetBitrate(unknown, var(0))},
      {"GetLoopInfo", cellAtracGetLoopInfo(unknown, var(0), var(1))},
      {"SetLoopNum", cellAtracSetLoopNum(unknown, 0)},
      {"ResetPlayPosition", cellAtracResetPlayPosition(unknown, 0)},
  };
  for (const auto& r : rows) EXPECT_EQ(r.result, CELL_ATRAC_ERROR_UNSET_DATA) << r.what;
  ASSERT_EQ(cellAtracCreateDecoder(handle(5)), 0u);
  EXPECT_EQ(cellAtracCreateDecoder(handle(5)), CELL_ATRAC_ERROR_DECODER_EXISTS);
  EXPECT_EQ(cellAtracDeleteDecoder(handle(5)), 0u);
  EXPECT_EQ(cellAtracGetChannel(handle(5), var(0)), CELL_ATRAC_ERROR_UNSET_DATA) << "deleting frees the record";
  EXPECT_EQ(set_track(bytes, ATRAC_HANDLES), 0u) << "the freed record is taken";
}

// A track only partly in memory draws the warning and decodes what guest memory holds.
TEST_F(AtracTrack, PartlyLoadedTrackWarnsAndStillDecodes) {
  const std::vector<u8> bytes = media_track("plain");
  testing::internal::CaptureStderr();
  ASSERT_EQ(set_track(bytes, 0, 1000), 0u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_HAS(err, "[cellAtrac] SetData: 1000 of " + std::to_string(bytes.size()) +
                      " bytes on memory -- STREAMING is not implemented; this track will decode garbage\n");
  EXPECT_HAS(err, "[cellAtrac] SetData handle=0x12100000 ch=2 frames=10 first=368 end=20480 loop=[-1,-1)\n");
  ASSERT_EQ(cellAtracCreateDecoder(handle(0)), 0u);
  EXPECT_EQ(decode().count, 1680u);
}

// A file placed so that its data runs past the top of the guest space: the header is
// read only up to 4 GiB, the frames beyond it decode as silence, and an output range
// past the space is refused before anything is written.
TEST_F(AtracTrack, FramesAndOutputBeyondTheGuestSpaceAreNeverTouched) {
  const std::vector<u8> bytes = media_track("plain");
  const u32 header = static_cast<u32>(bytes.size()) - 10 * 0x2E8;
  // Subtracted before narrowing to u32, because the size of the space, 4 GiB, does not fit in 32
  // bits. The header, frame 0 and 256 bytes of frame 1 then lie just below the top.
  const u32 file = static_cast<u32>(VM_GUEST_SPACE - header - 0x2E8 - 0x100);  // frame 0 and a bit of frame 1 fit
  kit_write_bytes(file, bytes.data(), header + 0x2E8 + 0x100);
  // The full file size is given, so the range named here runs past 4 GiB and is accepted all the
  // same.
  ASSERT_EQ(cellAtracSetDataAndGetMemSize(handle(0), file, static_cast<u32>(bytes.size()), 0, 0), 0u);
  ASSERT_EQ(cellAtracCreateDecoder(handle(0)), 0u);
  EXPECT_EQ(decode().count, 1680u);
  // A non-zero mark, so that the zeros expected below must have been written by this decode.
  kit_write32(MEDIA_OUT, 0x12345678);
  EXPECT_EQ(decode().count, 2048u) << "frame 1 crosses 4 GiB: silence";
  EXPECT_EQ(read_floats(MEDIA_OUT, 4096), std::vector<f32>(4096, 0.0f));
  // 2048 samples * 2 channels * 4 bytes are 16384 bytes, too many from 0xFFFFF000. The refusal
  // does not end the track: the next line decodes on.
  EXPECT_EQ(cellAtracDecode(handle(0), 0xFFFFF000u, var(1), var(2), var(3)), CELL_ATRAC_ERROR_API_FAIL);
  // These 16384 bytes end at 0xFFFFFFF0 and overwrite most of the track's own bytes at the top of
  // the space, so a step that reads the file again cannot follow this one.
  EXPECT_EQ(cellAtracDecode(handle(0), 0xFFFFFFF0u - 2048 * 8, var(1), var(2), var(3)), 0u) << "exactly fits";
}

}  // namespace
