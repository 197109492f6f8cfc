// The PAMF reader on headers written by tools/fixtures/pamf_headers.py: slots keyed by
// the reader object, the header fields, stream selection by type and index, the codec
// records of each stream type, entry points, the messages, and headers whose stream
// tables or entry points lie outside the file.
#include "media_test_util.h"

namespace {

using Pamf = Media;

// Lies well beyond var(1) to var(3), so the 32 bytes of a record don't touch the small results.
constexpr u32 INFO = MEDIA_VARS + 0x200;  // GetStreamInfo's output

// A missing fixture is reported here and gives an empty vector, so Initialize is then called with
// size 0.
std::vector<u8> header(const char* name) {
  const std::vector<u8> bytes = kit_file_bytes(kit_test_data() + "/pamf/" + name + ".pam");
  EXPECT_FALSE(bytes.empty()) << "missing fixture pamf/" << name << ".pam (tools/fixtures/pamf_headers.py)";
  return bytes;
}

// Puts the file at MEDIA_FILE and initialises reader object `n` on it.
u32 init(const char* name, u32 n = 0) {
  // Every reader object is given the same file address, so a second init also replaces the bytes
  // an earlier reader was set up on. Check a reader after its own init and before the next one.
  const std::vector<u8> bytes = header(name);
  kit_write_bytes(MEDIA_FILE, bytes.data(), static_cast<u32>(bytes.size()));
  return cellPamfReaderInitialize(MEDIA_HANDLE + n * 0x100, MEDIA_FILE, static_cast<u32>(bytes.size()), 0);
}

// The getters are compared with the fixture's header fields, then the log lines with the same
// values in their printed form.
TEST_F(Pamf, HeaderFieldsOfTheMovie) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(init("movie"), 0u);
  const u32 r = handle(0);
  EXPECT_EQ(cellPamfReaderGetNumberOfStreams(r), 4u);
  // The same number appears in decimal in the log line below: 0x1A2B3C is 1715004.
  EXPECT_EQ(cellPamfReaderGetMuxRateBound(r), 0x1A2B3Cu);
  ASSERT_EQ(cellPamfReaderGetPresentationStartTime(r, var(1)), 0u);
  // Presentation times are 64-bit, so each takes 8 of the 16 bytes between two vars.
  EXPECT_EQ(kit_read64(var(1)), 3003u);
  ASSERT_EQ(cellPamfReaderGetPresentationEndTime(r, var(1)), 0u);
  EXPECT_EQ(kit_read64(var(1)), 900900u);
  ASSERT_EQ(cellPamfReaderGetNumberOfEp(r, var(2)), 0u);
  EXPECT_EQ(kit_read32(var(2)), 2u);
  ASSERT_EQ(cellPamfReaderGetEp(r, 1, var(3)), 0u);
  // An entry point comes back as two words, the second 4 bytes after the first. Index 1 is the
  // last of the two, and index 2 must be refused.
  EXPECT_EQ(kit_read32(var(3)), 0xBB80u);
  EXPECT_EQ(kit_read32(var(3) + 4), 0x10000u);
  EXPECT_EQ(cellPamfReaderGetEp(r, 2, var(3)), CELL_PAMF_ERROR_EP);
  // No stream has been selected yet: a fresh reader starts on stream 0.
  EXPECT_EQ(cellPamfReaderGetStreamIndex(r), 0u);
  // The movie has one stream each of types 0, 2, 3 and 4, which adds up to the four counted above.
  for (u32 type = 0; type <= 5; ++type) {
    EXPECT_EQ(cellPamfReaderGetNumberOfSpecificStreams(r, type), type == 1 || type == 5 ? 0u : 1u) << type;
  }
  EXPECT_EQ(cellPamfReaderGetNumberOfSpecificStreams(r, 0x102), 1u) << "the low byte of the type";
  const std::string out = testing::internal::GetCapturedStdout();
  // The size agrees with the next line: dataOffset 0x9C is 156, and 156 + 64 gives 220.
  EXPECT_HAS(out, "[cellPamf] ReaderInitialize(addr=0x10000000, size=220)\n");
  EXPECT_HAS(out, "[cellPamf] PAMF v30303431: 4 streams, dataOffset=0x9C, dataSize=64, streamTableOff=0x2C, "
                  "muxRate=1715004\n");
  // rawType is the number stored in the file, sdk the type number the calls take. They differ: raw
  // 5 is type 3, while raw 4 happens to be type 4.
  EXPECT_HAS(out, "[cellPamf]   stream[0]: rawType=1 (sdk=0) channel=0\n");
  EXPECT_HAS(out, "[cellPamf]   stream[2]: rawType=4 (sdk=4) channel=1\n");
  EXPECT_HAS(out, "[cellPamf]   stream[3]: rawType=5 (sdk=3) channel=2\n");
}

// GetStreamInfo reports on the selected stream, so each row selects by index first and then
// compares the whole 32-byte buffer, written part and untouched rest.
TEST_F(Pamf, StreamInfoOfEachStreamType) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(init("movie"), 0u);
  const u32 r = handle(0);
  // Index, bytes the record holds (the rest of 32 keeps its 0xEE), and those bytes.
  const struct {
    u32 index;
    // The AVC record has 18 bytes: 05 00 is the width 1280 and 02 D0 the height 720. The audio
    // records have 8: the rate as a word (BB 80 is 48000, AC 44 is 44100), the channel count, then
    // the bits, which are filled in for LPCM alone.
    std::vector<u8> bytes;
  } rows[] = {
      {0, {100, 41, 0x05, 0x00, 0x02, 0xD0, 1, 2, 3, 4, 1, 0, 4, 1, 0x12, 0x34, 0x56, 0x78}},
      {1, {0x00, 0x00, 0xBB, 0x80, 2, 0, 0, 0}},
      {2, {0x00, 0x00, 0xBB, 0x80, 6, 0, 0, 0}},
      {3, {0x00, 0x00, 0xAC, 0x44, 2, 24, 0, 0}},
  };
  for (const auto& row : rows) {
    // Refilled for each row, since the longer AVC record would otherwise show through behind the
    // audio ones.
    std::vector<u8> junk(32, 0xEE);
    kit_write_bytes(INFO, junk.data(), 32);
    ASSERT_EQ(cellPamfReaderSetStreamWithIndex(r, row.index), 0u);
    ASSERT_EQ(cellPamfReaderGetStreamInfo(r, INFO, 32), 0u) << row.index;
    std::vector<u8> got(32);
    kit_read_bytes(INFO, got.data(), 32);
    std::vector<u8> want = row.bytes;
    want.resize(32, 0xEE);
    EXPECT_EQ(got, want) << "stream " << row.index;
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_HAS(out, "[cellPamf] AVC info: profile=100 level=41 1280x720 frameRate=4 aspect=1\n");
  EXPECT_HAS(out, "[cellPamf] ATRAC3+ info: 2 ch, 48000 Hz\n");
  EXPECT_HAS(out, "[cellPamf] AC3 info: 6 ch, 48000 Hz\n");
  EXPECT_HAS(out, "[cellPamf] LPCM info: 2 ch, 44100 Hz, 24 bits\n");
}

// In this file stream 0 has type 0, and streams 1 and 2 both have type 2.
TEST_F(Pamf, SelectionByTypeAndShortInfoBuffers) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(init("three"), 0u);
  const u32 r = handle(0);
  EXPECT_EQ(cellPamfReaderGetNumberOfSpecificStreams(r, 2), 2u);
  // The last argument counts among streams of that type, from 0. Number 1 of type 2 is therefore
  // stream 2 of the file.
  ASSERT_EQ(cellPamfReaderSetStreamWithType(r, 2, 1), 0u);
  EXPECT_EQ(cellPamfReaderGetStreamIndex(r), 2u);
  // 8 bytes is exactly the size of an audio record, the smallest buffer that is still filled.
  ASSERT_EQ(cellPamfReaderGetStreamInfo(r, INFO, 8), 0u);
  EXPECT_EQ(kit_read32(INFO), 44100u);
  EXPECT_EQ(kit_read8(INFO + 4), 6u);
  // There is no third stream of type 2 and none at all of type 4. Both refusals must leave the
  // earlier selection in place.
  EXPECT_EQ(cellPamfReaderSetStreamWithType(r, 2, 2), CELL_PAMF_ERROR_STREAM);
  EXPECT_EQ(cellPamfReaderSetStreamWithType(r, 4, 0), CELL_PAMF_ERROR_STREAM);
  EXPECT_EQ(cellPamfReaderGetStreamIndex(r), 2u) << "a refused selection keeps the stream";
  ASSERT_EQ(cellPamfReaderSetStreamWithTypeAndChannel(r, 0, 0), 0u);
  EXPECT_EQ(cellPamfReaderGetStreamIndex(r), 0u);
  EXPECT_EQ(cellPamfReaderSetStreamWithIndex(r, 3), CELL_PAMF_ERROR_STREAM);
  // A buffer too small for the record: 0, nothing written.
  for (const auto& [index, size] : {std::pair<u32, u32>{0, 17}, {1, 7}}) {
    // Each size is one byte short: 17 for the 18-byte AVC record and 7 for the 8-byte audio
    // record.
    ASSERT_EQ(cellPamfReaderSetStreamWithIndex(r, index), 0u);
    kit_write32(INFO, 0xEEEEEEEE);
    EXPECT_EQ(cellPamfReaderGetStreamInfo(r, INFO, size), 0u) << index;
    EXPECT_EQ(kit_read32(INFO), 0xEEEEEEEEu) << index;
  }
  EXPECT_EQ(cellPamfReaderGetStreamInfo(r, 0, 32), CELL_PAMF_ERROR_ARG);
  // Goes back to the AVC stream on purpose. From 0xFFFFFFF8 its 18 bytes run 10 past the end,
  // whereas an 8-byte audio record would end exactly at 4 GiB.
  ASSERT_EQ(cellPamfReaderSetStreamWithIndex(r, 0), 0u);
  EXPECT_EQ(cellPamfReaderGetStreamInfo(r, 0xFFFFFFF8u, 32), CELL_PAMF_ERROR_ARG) << "an AVC record past 4 GiB";
  // Only the low byte of each number is kept: 0x102 gives 02 and 0x1E1 gives E1, joined as 0x02E1.
  ASSERT_EQ(cellPamfStreamTypeToEsFilterId(0x102, 0x1E1, INFO), 0u);
  EXPECT_EQ(kit_read16(INFO), 0x02E1u);
  EXPECT_EQ(cellPamfStreamTypeToEsFilterId(2, 1, 0), CELL_PAMF_ERROR_ARG);
  ASSERT_EQ(init("no_info"), 0u);
  for (u32 i = 0; i < 3; ++i) {
    // Streams without a codec record can still be selected; it is the query that fails.
    ASSERT_EQ(cellPamfReaderSetStreamWithIndex(r, i), 0u);
    EXPECT_EQ(cellPamfReaderGetStreamInfo(r, INFO, 32), CELL_PAMF_ERROR_NO_INFO) << i;
  }
  const std::string out = testing::internal::GetCapturedStdout();
  // Both lines come from "no_info", as streams 1 and 2 of "three" have type 2. A raw type with no
  // counterpart is printed as sdk -1 and doesn't stop the header from loading.
  EXPECT_HAS(out, "[cellPamf]   stream[2]: rawType=9 (sdk=-1) channel=0\n");
  EXPECT_HAS(out, "[cellPamf]   stream[1]: rawType=6 (sdk=5) channel=0\n");
}

TEST_F(Pamf, SlotsAreKeyedByTheReaderAndNeverFreed) {
  testing::internal::CaptureStdout();
  // Takes all eight slots, so the cases below run against a full table.
  for (u32 n = 0; n < PAMF_READERS; ++n) ASSERT_EQ(init("three", n), 0u) << n;
  EXPECT_EQ(init("three", PAMF_READERS), CELL_PAMF_ERROR_ARG) << "a ninth reader object";
  EXPECT_EQ(cellPamfReaderGetNumberOfStreams(handle(PAMF_READERS)), CELL_PAMF_ERROR_ARG);
  // Works although no slot is free, because the reader object's address is found first. The count
  // of 4 shows that the new header replaced the old one.
  EXPECT_EQ(init("movie", 3), 0u) << "the same reader again reuses its slot";
  EXPECT_EQ(cellPamfReaderGetNumberOfStreams(handle(3)), 4u);
  // A bad magic leaves the slot claimed without a header until a good one comes.
  EXPECT_EQ(init("bad_magic", 5), CELL_PAMF_ERROR_MAGIC);
  EXPECT_EQ(cellPamfReaderGetNumberOfStreams(handle(5)), CELL_PAMF_ERROR_ARG);
  // This getter answers 0 for a reader without a header, where its neighbours return an error
  // code.
  EXPECT_EQ(cellPamfReaderGetMuxRateBound(handle(5)), 0u);
  EXPECT_EQ(cellPamfReaderGetStreamIndex(handle(5)), CELL_PAMF_ERROR_ARG);
  EXPECT_EQ(init("three", 5), 0u);
  EXPECT_EQ(cellPamfReaderGetNumberOfStreams(handle(5)), 3u);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_HAS(out, "[cellPamf] Invalid PAMF magic: 0x50414D47\n");
}

TEST_F(Pamf, RefusedArgumentsAndUnknownReaders) {
  testing::internal::CaptureStdout();
  const std::vector<u8> three = header("three");
  // The file is in place before the refusals, so each call below has just the one bad argument it
  // is meant to test.
  kit_write_bytes(MEDIA_FILE, three.data(), static_cast<u32>(three.size()));
  EXPECT_EQ(cellPamfReaderInitialize(0, MEDIA_FILE, 188, 0), CELL_PAMF_ERROR_ARG);
  EXPECT_EQ(cellPamfReaderInitialize(handle(0), 0, 188, 0), CELL_PAMF_ERROR_ARG);
  // 43 bytes end one short of 0x2C, the offset at which the movie's stream table starts.
  EXPECT_EQ(cellPamfReaderInitialize(handle(0), MEDIA_FILE, 43, 0), CELL_PAMF_ERROR_ARG);
  EXPECT_EQ(init("short"), CELL_PAMF_ERROR_ARG);
  // 0xFFFFFF80 + 188 is 0x10000003C, 60 bytes too far.
  EXPECT_EQ(cellPamfReaderInitialize(handle(0), 0xFFFFFF80u, 188, 0), CELL_PAMF_ERROR_ARG) << "a file past 4 GiB";
  // Cut to 32 bits, this address would be MEDIA_FILE and would look fine. The refusal shows that
  // the upper half is examined too.
  EXPECT_EQ(cellPamfReaderInitialize(handle(0), 0x100000000ull + MEDIA_FILE, 188, 0), CELL_PAMF_ERROR_ARG);
  const u32 r = handle(0);
  EXPECT_EQ(cellPamfReaderGetNumberOfStreams(r), CELL_PAMF_ERROR_ARG) << "claimed, no header";
  // With a good header loaded, the refusals below can come only from the zero output address.
  ASSERT_EQ(init("three"), 0u);
  EXPECT_EQ(cellPamfReaderGetPresentationStartTime(r, 0), CELL_PAMF_ERROR_ARG);
  EXPECT_EQ(cellPamfReaderGetNumberOfEp(r, 0), CELL_PAMF_ERROR_ARG);
  EXPECT_EQ(cellPamfReaderGetEp(r, 0, 0), CELL_PAMF_ERROR_ARG);
  // Zero and a reader object that was not initialised in this test get the same answer.
  for (u32 unknown : {0u, handle(6)}) {
    EXPECT_EQ(cellPamfReaderGetNumberOfStreams(unknown), CELL_PAMF_ERROR_ARG);
    EXPECT_EQ(cellPamfReaderGetNumberOfSpecificStreams(unknown, 2), CELL_PAMF_ERROR_ARG);
    EXPECT_EQ(cellPamfReaderSetStreamWithType(unknown, 2, 0), CELL_PAMF_ERROR_ARG);
    EXPECT_EQ(cellPamfReaderSetStreamWithIndex(unknown, 0), CELL_PAMF_ERROR_ARG);
    EXPECT_EQ(cellPamfReaderGetStreamInfo(unknown, INFO, 32), CELL_PAMF_ERROR_ARG);
    EXPECT_EQ(cellPamfReaderGetPresentationEndTime(unknown, var(1)), CELL_PAMF_ERROR_ARG);
    EXPECT_EQ(cellPamfReaderGetEp(unknown, 0, var(1)), CELL_PAMF_ERROR_ARG);
  }
  testing::internal::GetCapturedStdout();
}

// The two tables are checked at different times. A stream table outside the file makes Initialize
// fail, while an entry point outside it shows up when that entry is read.
TEST_F(Pamf, TablesOutsideTheFileAreRefused) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(init("table_past_end"), CELL_PAMF_ERROR_STREAM);
  EXPECT_EQ(cellPamfReaderGetNumberOfStreams(handle(0)), CELL_PAMF_ERROR_ARG) << "no header kept";
  EXPECT_EQ(init("table_offset_past_end"), CELL_PAMF_ERROR_STREAM);
  ASSERT_EQ(init("ep_past_end"), 0u);
  // The first entry still lies inside the file, so it is delivered as the words 5 and 6.
  ASSERT_EQ(cellPamfReaderGetEp(handle(0), 0, var(1)), 0u);
  EXPECT_EQ(kit_read32(var(1)), 5u);
  EXPECT_EQ(kit_read32(var(1) + 4), 6u);
  // Replaces the 5 just read, so the check after the refusal can tell whether anything was
  // written.
  kit_write32(var(1), 0xEEEEEEEE);
  EXPECT_EQ(cellPamfReaderGetEp(handle(0), 1, var(1)), CELL_PAMF_ERROR_EP) << "the entry passes the file end";
  EXPECT_EQ(kit_read32(var(1)), 0xEEEEEEEEu);
  ASSERT_EQ(init("ep_table_past_end"), 0u);
  EXPECT_EQ(cellPamfReaderGetEp(handle(0), 0, var(1)), CELL_PAMF_ERROR_EP);
  const std::string out = testing::internal::GetCapturedStdout();
  // The message names the offset, the stream count the header claims and the file's real size.
  EXPECT_HAS(out, "[cellPamf] stream table at 0x2C (200 streams) passes the file end 180\n");
}

// These helpers are plain functions of a code byte, so no reader is needed. Codes without a
// meaning of their own fall back to 2 channels, 48000 Hz and 16 bits.
TEST_F(Pamf, AudioCodes) {
  const u32 channels[] = {2, 1, 2, 2, 2, 2, 6, 2, 8, 2, 2};  // codes 0..10
  // Channel codes 1, 6 and 8 mean themselves; the rest up to 10 give 2. The plus sign makes gtest
  // print the u8 as a number and not as a character.
  for (u8 code = 0; code < std::size(channels); ++code) EXPECT_EQ(cellPamf_channels(code), channels[code]) << +code;
  EXPECT_EQ(cellPamf_rate(1), 44100u);
  for (u8 code : {0, 2, 255}) EXPECT_EQ(cellPamf_rate(code), 48000u);
  EXPECT_EQ(cellPamf_bits(2), 24u);
  for (u8 code : {0, 1, 3}) EXPECT_EQ(cellPamf_bits(code), 16u);
}

}  // namespace
