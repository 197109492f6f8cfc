// The video decoder library as a game drives it: handles 1..4, the callback's three
// messages and a callback that closes its handle, one pending picture described by the
// last AU, the picture item in the driver area, the black pictures of the four formats
// byte for byte, outputs that would leave the guest space, the DivX slots, and the
// trace switch.
#include "media_test_util.h"

namespace {

using Vdec = Media;

// The blocks share one scratch area and must not overlap: the word at MEDIA_VARS takes returned
// handles and pointers, the tests use +0x40 and +0x80 for other structures, and AU_INFO fills 0x20
// bytes, from +0x120 up to +0x140, well short of FORMAT at +0x180.
constexpr u32 TYPE = MEDIA_VARS + 0x100;     // the codec type structure
constexpr u32 CB = MEDIA_VARS + 0x110;       // the callback structure {function, argument}
constexpr u32 AU_INFO = MEDIA_VARS + 0x120;  // AU information
constexpr u32 FORMAT = MEDIA_VARS + 0x180;   // picture format {type, .., alpha at +8}
constexpr u32 FN = 0x00F00000;
constexpr u32 ARG = 0xCAFE0002;

// Returns the handle the library wrote. The output word is set to 0xDEAD first, so an open that
// stores nothing gives that value and not a handle left over from an earlier call.
u32 open(u32 codec = 1, bool with_callback = true) {
  kit_write32(TYPE, codec);
  kit_write32(CB, FN);
  kit_write32(CB + 4, ARG);
  kit_write32(MEDIA_VARS, 0xDEAD);
  EXPECT_EQ(cellVdecOpen(TYPE, 0, with_callback ? CB : 0, MEDIA_VARS), 0u);
  return kit_read32(MEDIA_VARS);
}

// Fills the AU structure as two 32-bit words followed by three 64-bit values at +8, +0x10 and
// +0x18, then expects the decode to be accepted. Refused decodes have to call the library
// directly.
void decode_au(u32 h, u32 start, u32 size, u64 pts, u64 dts, u64 user) {
  kit_write32(AU_INFO, start);
  kit_write32(AU_INFO + 4, size);
  kit_write64(AU_INFO + 8, pts);
  kit_write64(AU_INFO + 0x10, dts);
  kit_write64(AU_INFO + 0x18, user);
  EXPECT_EQ(cellVdecDecodeAu(h, 0, AU_INFO), 0u);
}

// Hands back the library's code unchecked, because callers expect refusals as often as success.
// Only the type and the alpha byte are written; the rest of the structure keeps what it held.
u32 get_picture(u32 h, u32 format, u8 alpha, u32 out) {
  kit_write32(FORMAT, format);
  kit_write8(FORMAT + 8, alpha);
  return cellVdecGetPicture(h, FORMAT, out);
}

TEST_F(Vdec, HandlesAreOneToFourAndAFifthIsRefused) {
  testing::internal::CaptureStdout();
  // The codec types run from 11 to 14, so each open can be told apart in the trace: handle 3 goes
  // with codecType=13 below.
  for (u32 i = 1; i <= VDEC_HANDLES; ++i) EXPECT_EQ(open(i + 10), i);
  EXPECT_EQ(cellVdecOpen(TYPE, 0, 0, MEDIA_VARS), CELL_VDEC_ERROR_BUSY);
  // All four handles are taken at this point, yet a zero output or type address gives the argument
  // error and not BUSY, so arguments are checked before a free handle is looked for.
  EXPECT_EQ(cellVdecOpen(TYPE, 0, 0, 0), CELL_VDEC_ERROR_ARG);
  EXPECT_EQ(cellVdecOpen(0, 0, 0, MEDIA_VARS), CELL_VDEC_ERROR_ARG);
  EXPECT_EQ(cellVdecClose(2), 0u);
  EXPECT_EQ(cellVdecClose(2), CELL_VDEC_ERROR_ARG);
  EXPECT_EQ(open(), 2u) << "the lowest free handle";
  // 0 lies below the range, 5 just above it and 9 further out. A handle indexes the table as h -
  // 1, so 0 must be refused before that subtraction is used.
  for (u32 bad : {0u, 5u, 9u}) {
    EXPECT_EQ(cellVdecClose(bad), CELL_VDEC_ERROR_ARG) << bad;
    EXPECT_EQ(cellVdecStartSeq(bad), CELL_VDEC_ERROR_ARG) << bad;
    EXPECT_EQ(cellVdecEndSeq(bad), CELL_VDEC_ERROR_ARG) << bad;
    EXPECT_EQ(cellVdecSetFrameRate(bad, 3), CELL_VDEC_ERROR_ARG) << bad;
    EXPECT_EQ(cellVdecDecodeAu(bad, 0, AU_INFO), CELL_VDEC_ERROR_ARG) << bad;
    EXPECT_EQ(cellVdecGetPicItem(bad, MEDIA_VARS), CELL_VDEC_ERROR_ARG) << bad;
    EXPECT_EQ(get_picture(bad, 3, 0, MEDIA_OUT), CELL_VDEC_ERROR_ARG) << bad;
  }
  EXPECT_EQ(cellVdecSetFrameRate(1, 3), 0u);
  EXPECT_EQ(cellVdecGetPictureExt(9, 0, 0), 0u) << "answers 0 whatever it is given";
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_HAS(out, "[cellVdec] Open(codecType=13)\n[cellVdec] Open -> handle=3\n");
  // The open with a zero type address is the only one here that can print codec type 0, so the
  // line is traced even though that open is refused.
  EXPECT_HAS(out, "[cellVdec] Open(codecType=0)\n");
  EXPECT_HAS(out, "[cellVdec] Close(handle=2)\n");
  EXPECT_HAS(out, "[cellVdec] SetFrameRate(handle=1, code=3)\n");

  ASSERT_EQ(cellVdecQueryAttr(TYPE, MEDIA_VARS + 0x40), 0u);
  EXPECT_EQ(kit_read32(MEDIA_VARS + 0x40), 0x100000u);
  EXPECT_EQ(kit_read8(MEDIA_VARS + 0x44), 4u);
  EXPECT_EQ(kit_read32(MEDIA_VARS + 0x48), 0x10000u);
  EXPECT_EQ(kit_read32(MEDIA_VARS + 0x4C), 0u);
  EXPECT_EQ(cellVdecQueryAttr(0, MEDIA_VARS + 0x40), CELL_VDEC_ERROR_ARG);
  EXPECT_EQ(cellVdecQueryAttr(TYPE, 0), CELL_VDEC_ERROR_ARG);
}

TEST_F(Vdec, MessagesArriveInOrderAndAClosingCallbackStopsThem) {
  const u32 h = open();
  EXPECT_EQ(cellVdecStartSeq(h), 0u);
  decode_au(h, 0x1000, 64, 0, 0, 0);
  EXPECT_EQ(cellVdecEndSeq(h), 0u);
  // Three calls for start, decode and end together mean that StartSeq sends nothing itself.
  const u32 want[] = {VDEC_MSG_AU_DONE, VDEC_MSG_PICTURE_OUT, VDEC_MSG_SEQ_DONE};
  ASSERT_EQ(calls().size(), 3u);
  for (u32 i = 0; i < 3; ++i) {
    EXPECT_EQ(calls()[i].opd, FN);
    EXPECT_EQ(calls()[i].a[0], h);
    EXPECT_EQ(calls()[i].a[1], want[i]) << i;
    EXPECT_EQ(calls()[i].a[2], 0u);
    EXPECT_EQ(calls()[i].a[3], ARG);
  }
  // A callback that closes the handle at "AU done": no "picture out" follows, and the
  // picture was still recorded.
  calls().clear();
  // The close runs inside cellVdecDecodeAu, between its two messages, so the decoder has to look
  // at the handle again after the callback returns. Only the first message triggers it, and the
  // callback stays installed for the rest of the test.
  media_recorder::get().on_call = [](const media_call& c) {
    if (c.a[1] == VDEC_MSG_AU_DONE) cellVdecClose(static_cast<u32>(c.a[0]));
  };
  testing::internal::CaptureStdout();
  decode_au(h, 0x1000, 64, 0, 0, 0);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(calls().size(), 1u);
  // Read straight from the table, since h is closed and the entry points would answer with an
  // argument error.
  EXPECT_EQ(cellVdec_handles[h - 1].picture_pending, 1u);
  // Without a callback structure nothing is called.
  calls().clear();
  // This open gets the handle just closed, as that is again the lowest free one. Its earlier
  // callback must therefore be forgotten when the new open passes 0.
  const u32 quiet = open(1, false);
  decode_au(quiet, 0x1000, 64, 0, 0, 0);
  EXPECT_EQ(cellVdecEndSeq(quiet), 0u);
  EXPECT_TRUE(calls().empty());
}

TEST_F(Vdec, OnePictureIsPendingAndTheItemDescribesTheLastAu) {
  const u32 h = open(7, false);
  EXPECT_EQ(cellVdecGetPicItem(h, MEDIA_VARS), CELL_VDEC_ERROR_EMPTY);
  EXPECT_EQ(get_picture(h, 3, 0, 0), CELL_VDEC_ERROR_EMPTY);
  // Nothing fetches the first picture before the second decode, so its values 100, 90 and 1 must
  // all be replaced.
  decode_au(h, 0x1000, 64, 100, 90, 1);
  decode_au(h, 0x2000, 96, 0x123456789ull, 0xABCDEF012ull, 0x1122334455667788ull);
  kit_write32(MEDIA_VARS, 0);
  ASSERT_EQ(cellVdecGetPicItem(h, MEDIA_VARS), 0u);
  const u32 item = kit_read32(MEDIA_VARS);
  EXPECT_EQ(item, gcm_driver_area_base + VDEC_ITEM_OFFSET + (h - 1) * VDEC_ITEM_STRIDE);
  // 64-bit values are stored high word first: the pts 0x123456789 gives 1 at 0x10 and 0x23456789
  // at 0x14. The pair of words after each time stamp is all ones. The word at 0x48 points to the
  // picture information inside the same item, where the width and height are checked as 16-bit
  // values.
  const struct {
    u32 offset, value;
  } words[] = {{0x00, 7},          {0x04, 0x2000},     {0x08, 96},         {0x10, 0x1},        {0x14, 0x23456789},
               {0x18, 0xFFFFFFFF}, {0x1C, 0xFFFFFFFF}, {0x20, 0xA},        {0x24, 0xBCDEF012}, {0x28, 0xFFFFFFFF},
               {0x2C, 0xFFFFFFFF}, {0x30, 0x11223344}, {0x34, 0x55667788}, {0x40, 0},          {0x44, 0},
               {0x48, item + 0x80}};
  for (const auto& w : words) EXPECT_EQ(kit_read32(item + w.offset), w.value) << std::hex << w.offset;
  EXPECT_EQ(kit_read8(item + 0x0C), 1u);
  EXPECT_EQ(kit_read16(item + 0x80), 1280u);
  EXPECT_EQ(kit_read16(item + 0x82), 720u);
  const struct {
    u32 from, to;
  } zero[] = {{0x0D, 0x10}, {0x38, 0x40}, {0x4C, 0x80}, {0x84, 0x100}};
  // The ranges exclude their end. Together with the words, the byte at 0x0C and the two sizes they
  // cover all 0x100 bytes of the item, so a stray write anywhere in it shows up.
  for (const auto& z : zero) {
    for (u32 off = z.from; off < z.to; ++off) EXPECT_EQ(kit_read8(item + off), 0u) << std::hex << off;
  }
  // The item leaves the picture pending; GetPicture consumes it, once.
  ASSERT_EQ(cellVdecGetPicItem(h, MEDIA_VARS), 0u);
  EXPECT_EQ(get_picture(h, 3, 0, 0), 0u) << "an output of 0 consumes the picture without writing";
  EXPECT_EQ(get_picture(h, 3, 0, MEDIA_OUT), CELL_VDEC_ERROR_EMPTY);
  decode_au(h, 0x2000, 96, 0, 0, 0);
  EXPECT_EQ(get_picture(h, 3, 0, MEDIA_OUT), 0u);
  EXPECT_EQ(get_picture(h, 3, 0, MEDIA_OUT), CELL_VDEC_ERROR_EMPTY);
  // No picture is pending here, so these two results also show that a zero item or format address
  // is reported ahead of EMPTY.
  EXPECT_EQ(cellVdecGetPicItem(h, 0), CELL_VDEC_ERROR_ARG);
  EXPECT_EQ(cellVdecGetPicture(h, 0, MEDIA_OUT), CELL_VDEC_ERROR_ARG);
}

TEST_F(Vdec, BlackPicturesOfEachFormat) {
  const u32 h = open(1, false);
  // The bytes each format must leave, as a generator over the byte index.
  const struct {
    u32 format;
    u8 alpha;
    u32 bytes;
    // Formats 0 and 1 differ in where alpha sits, byte 0 or byte 3 of each four, and the 0x40 row
    // shows that format 1 takes it from the structure. Formats 3 and 9 expect the same picture:
    // 1280 * 720 = 921600 bytes of 0x10, then half as many of 0x80.
    std::function<u8(u32)> byte;
  } rows[] = {
      {0, 0xFF, 1280 * 720 * 4, [](u32 i) { return u8(i % 4 == 0 ? 0xFF : 0); }},
      {1, 0xFF, 1280 * 720 * 4, [](u32 i) { return u8(i % 4 == 3 ? 0xFF : 0); }},
      {1, 0x40, 1280 * 720 * 4, [](u32 i) { return u8(i % 4 == 3 ? 0x40 : 0); }},
      {2, 0xFF, 1280 * 720 * 2, [](u32 i) { return u8(i % 2 == 0 ? 0x80 : 0x10); }},
      {3, 0xFF, 921600 + 460800, [](u32 i) { return u8(i < 921600 ? 0x10 : 0x80); }},
      {9, 0x00, 921600 + 460800, [](u32 i) { return u8(i < 921600 ? 0x10 : 0x80); }},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(cellVdec_picture_bytes(r.format, 1280, 720), r.bytes) << r.format;
    // 0x5A occurs in none of the expected pictures, so a byte the library skips counts as wrong,
    // and the 16 extra bytes reveal a write past the end.
    std::vector<u8> junk(r.bytes + 16, 0x5A);
    kit_write_bytes(MEDIA_OUT, junk.data(), static_cast<u32>(junk.size()));
    // Each row needs its own decode because fetching the picture consumes it.
    decode_au(h, 0x1000, 64, 0, 0, 0);
    ASSERT_EQ(get_picture(h, r.format, r.alpha, MEDIA_OUT), 0u);
    std::vector<u8> got(r.bytes + 16);
    kit_read_bytes(MEDIA_OUT, got.data(), static_cast<u32>(got.size()));
    u32 wrong = 0, first_wrong = 0;
    for (u32 i = 0; i < r.bytes; ++i) {
      // Mismatches are counted and only the first position is kept, so a bad picture gives one
      // failure and not millions.
      if (got[i] != r.byte(i) && wrong++ == 0) first_wrong = i;
    }
    EXPECT_EQ(wrong, 0u) << "format " << r.format << ": first wrong byte at " << first_wrong;
    for (u32 i = r.bytes; i < r.bytes + 16; ++i) ASSERT_EQ(got[i], 0x5A) << "format " << r.format << " wrote past its end";
  }
}

TEST_F(Vdec, OutputsThatWouldLeaveTheGuestSpaceAreRefused) {
  const u32 h = open(1, false);
  decode_au(h, 0x1000, 64, 0, 0, 0);
  EXPECT_EQ(get_picture(h, 3, 0, 0xFFF00000u), CELL_VDEC_ERROR_ARG);
  EXPECT_EQ(cellVdec_handles[h - 1].picture_pending, 1u) << "a refused picture stays pending";
  EXPECT_EQ(get_picture(h, 0, 0, 0xFFD00000u), CELL_VDEC_ERROR_ARG) << "3.5 MiB of format 0 in the last 3 MiB";
  // Format 3 takes 1382400 bytes, 0x151800, and 0xFFEAE800 + 0x151800 is exactly 2^32. An end
  // address held in 32 bits would wrap to 0 here, so the limit check has to allow for that.
  EXPECT_EQ(get_picture(h, 3, 0, 0xFFEAE800u), 0u) << "ends exactly at 4 GiB";
  EXPECT_EQ(kit_read8(0xFFFFFFFFu), 0x80u);

  ASSERT_EQ(cellVdecDivxOpen(0, MEDIA_VARS), 0u);
  const u32 slot = kit_read32(MEDIA_VARS);
  EXPECT_EQ(cellVdecDivxDecode(slot, 0, 0, 0xFFFFFF00u, 0x200, 0), CELL_VDEC_DIVX_ERROR_ARG);
  // The output is 0 with size 0, so only the information block can cause the refusal: its eight
  // words need 32 bytes and 16 are left.
  EXPECT_EQ(cellVdecDivxDecode(slot, 0, 0, 0, 0, 0xFFFFFFF0u), CELL_VDEC_DIVX_ERROR_ARG);
}

TEST_F(Vdec, DivxSlotsGiveEmptyOutput) {
  testing::internal::CaptureStdout();
  kit_write32(MEDIA_VARS + 0x40 + 4, 640);
  kit_write32(MEDIA_VARS + 0x40 + 8, 480);
  ASSERT_EQ(cellVdecDivxOpen(MEDIA_VARS + 0x40, MEDIA_VARS), 0u);
  EXPECT_EQ(kit_read32(MEDIA_VARS), 0u);
  // Slots count from 0, unlike the decoder handles. These are opened without parameters and so
  // report the default 1920 by 1080 further down, while slot 0 keeps its 640 by 480.
  for (u32 i = 1; i < VDEC_DIVX_SLOTS; ++i) {
    ASSERT_EQ(cellVdecDivxOpen(0, MEDIA_VARS), 0u);
    EXPECT_EQ(kit_read32(MEDIA_VARS), i);
  }
  EXPECT_EQ(cellVdecDivxOpen(0, MEDIA_VARS), CELL_VDEC_DIVX_ERROR_FULL);
  EXPECT_EQ(cellVdecDivxOpen(0, 0), CELL_VDEC_DIVX_ERROR_ARG);

  std::vector<u8> junk(0x100, 0x77);
  kit_write_bytes(MEDIA_OUT, junk.data(), 0x100);
  std::vector<u8> info_junk(32, 0x77);
  kit_write_bytes(MEDIA_VARS + 0x80, info_junk.data(), 32);
  ASSERT_EQ(cellVdecDivxDecode(0, 0, 0, MEDIA_OUT, 0xF0, MEDIA_VARS + 0x80), 0u);
  // With a size of 0xF0 the last cleared word is at 0xEC, and the next one must still hold the
  // junk.
  EXPECT_EQ(kit_read32(MEDIA_OUT + 0xEC), 0u);
  EXPECT_EQ(kit_read32(MEDIA_OUT + 0xF0), 0x77777777u);
  const u32 info0[8] = {640, 480, 0, 0, 0, 0, 0, 0};
  for (u32 i = 0; i < 8; ++i) EXPECT_EQ(kit_read32(MEDIA_VARS + 0x80 + i * 4), info0[i]) << i;
  ASSERT_EQ(cellVdecDivxDecode(1, 0, 0, 0, 0, MEDIA_VARS + 0x80), 0u);
  EXPECT_EQ(kit_read32(MEDIA_VARS + 0x80), 1920u);
  EXPECT_EQ(kit_read32(MEDIA_VARS + 0x84), 1080u);

  EXPECT_EQ(cellVdecDivxReset(3), 0u);
  EXPECT_EQ(cellVdecDivxClose(3), 0u);
  // Slot 3 has just been closed and 4 is one past the last slot.
  for (u32 bad : {3u, 4u}) {
    EXPECT_EQ(cellVdecDivxClose(bad), CELL_VDEC_DIVX_ERROR_ARG) << bad;
    EXPECT_EQ(cellVdecDivxReset(bad), CELL_VDEC_DIVX_ERROR_ARG) << bad;
    EXPECT_EQ(cellVdecDivxDecode(bad, 0, 0, 0, 0, 0), CELL_VDEC_DIVX_ERROR_ARG) << bad;
  }
  EXPECT_EQ(cellVdecDivxOpen(0, MEDIA_VARS), 0u);
  EXPECT_EQ(kit_read32(MEDIA_VARS), 3u) << "the freed slot";
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_HAS(out, "[cellVdecDivx] Open()\n");
  EXPECT_HAS(out, "[cellVdecDivx] Close(3)\n");
}

TEST_F(Vdec, DecodeAuTraceFollowsItsSwitches) {
  const struct {
    const char* trace;
    const char* verbose;
    bool on;
  } rows[] = {
      {"1", nullptr, true},
      {"0", "0", true},  // VDEC_TRACE set to anything
      {nullptr, "1", true},
      {nullptr, "yes", true},
      {nullptr, "0", false},
      {nullptr, "0x", false},
  };
  for (const auto& r : rows) {
    r.trace ? host_env_set("VDEC_TRACE", r.trace) : host_env_unset("VDEC_TRACE");
    r.verbose ? host_env_set("PS3_VERBOSE", r.verbose) : host_env_unset("PS3_VERBOSE");
    // The switch is cached, so each row needs a reset to have it read again. The reset also frees
    // the handle of the row before, which keeps the handle=1 in the expected line true.
    cellVdec_reset();
    const u32 h = open(1, false);
    testing::internal::CaptureStdout();
    decode_au(h, 0x4000, 12, 3003, 0, 0);
    // Read once: a later change of the environment is not seen.
    host_env_set("VDEC_TRACE", "1");
    decode_au(h, 0x4000, 12, 6006, 0, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("[cellVdec] DecodeAu(handle=1, addr=0x4000, size=12, pts=3003)\n") != std::string::npos, r.on)
        << (r.trace ? r.trace : "-") << " " << (r.verbose ? r.verbose : "-") << ": " << out;
    EXPECT_EQ(out.find("pts=6006") != std::string::npos, r.on);
  }
  host_env_unset("VDEC_TRACE");
  host_env_unset("PS3_VERBOSE");
  cellVdec_reset();
}

}  // namespace
