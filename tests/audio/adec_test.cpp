// The audio decoder library as a game drives it: handles in the driver area, the PCM
// sizes of AC-3 headers and of other codecs, the callback's messages and a callback
// that closes its handle, the ready flag between DecodeAu, GetPcmItem and GetPcm, the
// codec-level slots, and guest ranges that leave the space.
#include "media_test_util.h"

#include <fstream>

namespace {

using Adec = Media;

// Expected log lines spell these addresses out: MEDIA_VARS is 0x12000000, so CB prints as
// 0x12000110 and AU_INFO as 0x12000120. Moving a structure means changing that text too.
constexpr u32 TYPE = MEDIA_VARS + 0x100;      // the codec type structure
constexpr u32 CB = MEDIA_VARS + 0x110;        // the callback structure {function, argument}
// Word 0 is the AU's address and word 1 its size, both written by decode_au. It leaves the four
// words from +8 alone, so a test can set them beforehand and look for them in the item.
constexpr u32 AU_INFO = MEDIA_VARS + 0x120;   // AU information
constexpr u32 AU = MEDIA_VARS + 0x200;        // the AU bytes
constexpr u32 FN = 0x00F00000;                // the callback's function descriptor
constexpr u32 ARG = 0xCAFE0001;

u32 open(u32 codec, bool with_callback = true) {
  kit_write32(TYPE, codec);
  kit_write32(CB, FN);
  kit_write32(CB + 4, ARG);
  // A value no handle takes, so an open that left the handle word unwritten would show up in the
  // caller's comparison.
  kit_write32(MEDIA_VARS, 0xDEAD);
  const u32 r = cellAdecOpen(TYPE, 0, with_callback ? CB : 0, MEDIA_VARS);
  EXPECT_EQ(r, 0u);
  return kit_read32(MEDIA_VARS);
}

// Decodes one AU of `bytes`; returns the PCM length the item gives.
u32 decode_au(u32 h, const std::vector<u8>& bytes) {
  if (!bytes.empty()) kit_write_bytes(AU, bytes.data(), static_cast<u32>(bytes.size()));
  kit_write32(AU_INFO, AU);
  kit_write32(AU_INFO + 4, static_cast<u32>(bytes.size()));
  EXPECT_EQ(cellAdecDecodeAu(h, AU_INFO), 0u);
  // The handle indexes the table directly, and word 3 of the item is the length a game would see.
  // This read happens even when a callback has closed the handle meanwhile; the test that does so
  // ignores the value.
  return kit_read32(cellAdec_handles[h].item_addr + 0x0C);
}

TEST_F(Adec, HandlesTakeTheirAreasInTheDriverAreaAndAFifthIsRefused) {
  testing::internal::CaptureStdout();
  for (u32 i = 0; i < ADEC_HANDLES; ++i) EXPECT_EQ(open(i), i);
  kit_write32(TYPE, 2);
  EXPECT_EQ(cellAdecOpen(TYPE, 0, 0, MEDIA_VARS), CELL_ADEC_ERROR_BUSY);
  // The table is still full here, so these two calls also fix the order of the checks: a null
  // argument gets ARG before the search for a free handle could answer BUSY.
  EXPECT_EQ(cellAdecOpen(TYPE, 0, 0, 0), CELL_ADEC_ERROR_ARG);
  EXPECT_EQ(cellAdecOpen(0, 0, 0, MEDIA_VARS), CELL_ADEC_ERROR_ARG);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_HAS(out, "[cellAdec] Open(codecType=3, cb=0x12000110, handle=0x12000000)\n");
  EXPECT_HAS(out, "[cellAdec] Open -> handle=2 item=0x20048000 pcm=0x200A0000\n");
  EXPECT_HAS(out, "[cellAdec] Open(codecType=0, cb=0x00000000, handle=0x12000000)\n");
  EXPECT_EQ(cellAdecClose(1), 0u);
  EXPECT_EQ(open(2), 1u) << "the lowest free handle";
  EXPECT_EQ(cellAdecClose(4), CELL_ADEC_ERROR_ARG);
  EXPECT_EQ(cellAdecClose(1), 0u);
  EXPECT_EQ(cellAdecClose(1), CELL_ADEC_ERROR_ARG);
  ASSERT_EQ(cellAdecQueryAttr(TYPE, MEDIA_VARS + 0x40), 0u);
  EXPECT_EQ(kit_read32(MEDIA_VARS + 0x40), 0x40000u);
  EXPECT_EQ(kit_read32(MEDIA_VARS + 0x44), 0x10000u);
  EXPECT_EQ(kit_read32(MEDIA_VARS + 0x48), 0u);
  EXPECT_EQ(cellAdecQueryAttr(0, MEDIA_VARS + 0x40), CELL_ADEC_ERROR_ARG);
}

TEST_F(Adec, PcmLengthFollowsTheAc3HeaderOrTheCodec) {
  // The AC-3 size is 1536 samples * channels * 4 bytes. Byte 6 = 0xE1 is 111 00 00 1 in bits:
  // acmod 7 gives five channels and the last bit adds the LFE, so 1536 * 6 * 4 = 36864. Byte 6 =
  // 0x40 starts with 010 and has no LFE bit: two channels, 12288. Bsid is the top five bits of
  // byte 5, 8 for 0x40 and 11 for 0x58. The fallback 0x3000 is also 12288, the stereo size.
  const struct {
    u32 codec;
    std::vector<u8> au;
    u32 length;
  } rows[] = {
      {2, {0x0B, 0x77, 0x00, 0x00, 0x00, 0x40, 0xE1, 0x00}, 36864},  // acmod 7, cmixlev, surmixlev, lfeon
      {2, {0x0B, 0x77, 0x00, 0x00, 0x00, 0x40, 0x40, 0x00}, 12288},  // acmod 2 with dsurmod
      {2, {0x0B, 0x77, 0x00, 0x00, 0x00, 0x58, 0xE1, 0x00}, 0x3000}, // bsid above 10
      {2, {0x0B, 0x77, 0x00, 0x00, 0x00, 0x40, 0xE1}, 0x3000},       // shorter than 8 bytes
      {2, {0x0B, 0x78, 0x00, 0x00, 0x00, 0x40, 0xE1, 0x00}, 0x3000}, // no sync word
      {2, {}, 0x3000},
      {3, {0x0B, 0x77, 0x00, 0x00, 0x00, 0x40, 0xE1, 0x00}, 8192},   // not AC-3
  };
  for (const auto& r : rows) {
    // Frees the handle of the previous row; with seven rows and four handles the fifth open would
    // otherwise be refused.
    cellAdec_reset();
    const u32 h = open(r.codec, false);
    // Non-zero marks on the first and last word of the expected PCM and on the word right behind
    // it. The decode must clear the first two and keep the third, which pins the length from both
    // sides.
    kit_write32(cellAdec_handles[h].pcm_addr, 0x11111111);
    kit_write32(cellAdec_handles[h].pcm_addr + r.length - 4, 0x11111111);
    kit_write32(cellAdec_handles[h].pcm_addr + r.length, 0x22222222);
    EXPECT_EQ(decode_au(h, r.au), r.length) << r.codec << "/" << r.au.size();
    EXPECT_EQ(kit_read32(cellAdec_handles[h].pcm_addr), 0u);
    EXPECT_EQ(kit_read32(cellAdec_handles[h].pcm_addr + r.length - 4), 0u);
    EXPECT_EQ(kit_read32(cellAdec_handles[h].pcm_addr + r.length), 0x22222222u) << "only the length is zeroed";
  }
}

TEST_F(Adec, DecodeAuWritesTheItemAndSendsAuDoneThenPcmOut) {
  for (u32 i = 0; i < 3; ++i) open(2);
  const u32 h = 2;
  for (u32 i = 0; i < 4; ++i) kit_write32(AU_INFO + 8 + i * 4, 0xA0 + i);
  testing::internal::CaptureStdout();
  decode_au(h, {0x0B, 0x77, 0x00, 0x00, 0x00, 0x40, 0x40, 0x00});
  ASSERT_EQ(cellAdecStartSeq(h, 0), 0u);
  ASSERT_EQ(cellAdecEndSeq(h), 0u);
  decode_au(h, {1, 2, 3});
  const std::string out = testing::internal::GetCapturedStdout();
  const std::vector<media_call>& calls = media_recorder::get().calls;
  ASSERT_EQ(calls.size(), 5u);
  // Message and data of each call: a decode sends 0 with the address of the AU information and
  // then 1, EndSeq sends 3, StartSeq sends nothing. Two decodes around one EndSeq make 2 + 1 + 2 =
  // 5.
  const u64 want[5][3] = {{0, AU_INFO, 0}, {1, 0, 0}, {3, 0, 0}, {0, AU_INFO, 0}, {1, 0, 0}};
  for (u32 i = 0; i < 5; ++i) {
    EXPECT_EQ(calls[i].opd, FN);
    EXPECT_EQ(calls[i].a[0], h);
    EXPECT_EQ(calls[i].a[1], want[i][0]) << i;
    EXPECT_EQ(calls[i].a[2], want[i][1]) << i;
    EXPECT_EQ(calls[i].a[3], ARG);
  }
  EXPECT_HAS(out, "[cellAdec] notify h=2 msg=0 data=0x12000120 cb=0x00F00000 arg=0xCAFE0001 caller=1\n");
  EXPECT_HAS(out, "[cellAdec] notify h=2 msg=1 data=0x0 cb=0x00F00000 arg=0xCAFE0001 caller=1\n");
  u32 printed = 0;
  for (std::size_t at = out.find("[cellAdec] notify"); at != std::string::npos; at = out.find("[cellAdec] notify", at + 1))
    ++printed;
  EXPECT_EQ(printed, 4u) << "the first four messages of the process only";
  EXPECT_HAS(out, "[cellAdec] DecodeAu(handle=2, addr=0x12000200, size=8)\n");
  EXPECT_EQ(cellAdec_handles[h].au_count, 2u);

  const u32 item = cellAdec_handles[h].item_addr;
  // The item after the second decode, whose three bytes hold no AC-3 header: hence the length
  // 0x3000 and the AU size 3. Word 4 points to the information block at +0x40, and words 8 to 11
  // are the values put in AU_INFO above. Word 5 is not compared.
  const u32 words[] = {h, 0, cellAdec_handles[h].pcm_addr, 0x3000, item + 0x40, 0, AU, 3, 0xA0, 0xA1, 0xA2, 0xA3};
  for (u32 i = 0; i < 12; ++i) {
    if (i != 5) {
      EXPECT_EQ(kit_read32(item + i * 4), words[i]) << "item word " << i;
    }
  }
  for (u32 off = 0; off < 0x40; off += 4) EXPECT_EQ(kit_read32(item + 0x40 + off), off == 0x14 ? 0x3000u : 0u) << off;
}

TEST_F(Adec, CallbackThatClosesTheHandleDuringAuDoneGetsNoPcmOut) {
  const u32 h = open(2);
  // The close runs inside DecodeAu, between its two messages, so the handle has to be looked at
  // again before the second one goes out. DecodeAu itself still answers 0, which decode_au checks.
  media_recorder::get().on_call = [](const media_call& c) {
    if (c.a[1] == ADEC_MSG_AU_DONE) cellAdecClose(static_cast<u32>(c.a[0]));
  };
  decode_au(h, {0x0B, 0x77});
  ASSERT_EQ(media_recorder::get().calls.size(), 1u);
  EXPECT_EQ(media_recorder::get().calls[0].a[1], ADEC_MSG_AU_DONE);
  EXPECT_EQ(cellAdecGetPcm(h, 0), CELL_ADEC_ERROR_ARG);

  // Without a guest caller nothing runs, but the messages are still counted and printed.
  cellAdec_reset();
  media_recorder::get().calls.clear();
  g_guest_caller = nullptr;
  const u32 h2 = open(3);
  testing::internal::CaptureStdout();
  decode_au(h2, {1});
  EXPECT_HAS(testing::internal::GetCapturedStdout(), "caller=0\n");
  EXPECT_TRUE(media_recorder::get().calls.empty());
}

TEST_F(Adec, PcmIsReadyFromDecodeAuUntilGetPcm) {
  const u32 h = open(3, false);
  EXPECT_EQ(cellAdecGetPcm(h, MEDIA_OUT), CELL_ADEC_ERROR_EMPTY);
  EXPECT_EQ(cellAdecGetPcmItem(h, MEDIA_VARS), CELL_ADEC_ERROR_EMPTY);
  decode_au(h, {9});
  // The decode leaves zeros in the PCM area, so a non-zero word is needed to tell a real copy from
  // an output that was merely cleared.
  kit_write32(cellAdec_handles[h].pcm_addr + 100, 0x5A5A5A5A);  // the "decoded" bytes the game reads back
  // GetPcmItem only looks and can be repeated without taking the PCM. Clearing the word before
  // each call proves that each one writes it.
  for (int i = 0; i < 3; ++i) {
    kit_write32(MEDIA_VARS, 0);
    ASSERT_EQ(cellAdecGetPcmItem(h, MEDIA_VARS), 0u);
    EXPECT_EQ(kit_read32(MEDIA_VARS), cellAdec_handles[h].item_addr);
  }
  EXPECT_EQ(cellAdecGetPcmItem(h, 0), 0u) << "a null address: nothing written";
  kit_write32(MEDIA_OUT + 8192, 0x77777777);
  ASSERT_EQ(cellAdecGetPcm(h, MEDIA_OUT), 0u);
  EXPECT_EQ(kit_read32(MEDIA_OUT + 100), 0x5A5A5A5Au);
  EXPECT_EQ(kit_read32(MEDIA_OUT + 8192), 0x77777777u) << "exactly the PCM length is copied";
  EXPECT_EQ(cellAdecGetPcm(h, MEDIA_OUT), CELL_ADEC_ERROR_EMPTY);
  EXPECT_EQ(cellAdecGetPcmItem(h, MEDIA_VARS), CELL_ADEC_ERROR_EMPTY);
  // An output range past the guest space is refused and the PCM stays ready.
  decode_au(h, {9});
  EXPECT_EQ(cellAdecGetPcm(h, 0xFFFFF000u), CELL_ADEC_ERROR_ARG);
  EXPECT_EQ(cellAdecGetPcm(h, 0), 0u) << "a null output takes the PCM without copying";
  cellAdec_reset();  // the report budgets start again
  testing::internal::CaptureStdout();
  EXPECT_EQ(cellAdecGetPcmItem(7, MEDIA_VARS), CELL_ADEC_ERROR_ARG);
  EXPECT_EQ(cellAdecGetPcm(7, MEDIA_VARS), CELL_ADEC_ERROR_ARG);
  EXPECT_EQ(cellAdecDecodeAu(7, AU_INFO), CELL_ADEC_ERROR_ARG);
  EXPECT_EQ(cellAdecDecodeAu(h, 0), CELL_ADEC_ERROR_ARG);
  EXPECT_EQ(cellAdecStartSeq(7, 0), CELL_ADEC_ERROR_ARG);
  EXPECT_EQ(cellAdecEndSeq(7), CELL_ADEC_ERROR_ARG);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_HAS(out, "[cellAdec] GetPcmItem(handle=7 out=0x12000000 hasPcm=-1)\n");
}

TEST_F(Adec, EndSeqNamesItsCallerWithAdecWho) {
  const u32 h = open(2, false);
  host_env_set("ADEC_WHO", "1");
  cellAdec_reset();  // re-reads the switch
  ASSERT_EQ(open(2, false), h);
  ppu_context ctx{};
  ctx.lr = 0x10203040;
  ctx.thread_id = 7;
  host_thread()->current_ctx = &ctx;
  testing::internal::CaptureStdout();
  EXPECT_EQ(cellAdecEndSeq(h), 0u);
  // ctx is a local, so the thread must not keep pointing to it. Without a context the line is
  // still printed, with lr and tid as 0.
  host_thread()->current_ctx = nullptr;
  EXPECT_EQ(cellAdecEndSeq(h), 0u);
  const std::string out = testing::internal::GetCapturedStdout();
  // The switch is read at reset, so unsetting the variable alone would leave it on for later
  // tests; the reset has to follow.
  host_env_unset("ADEC_WHO");
  cellAdec_reset();
  EXPECT_HAS(out, "[cellAdec] EndSeq from guest lr=0x10203040 tid=7\n[cellAdec] EndSeq(handle=0)\n");
  EXPECT_HAS(out, "[cellAdec] EndSeq from guest lr=0x00000000 tid=0\n");
}

TEST_F(Adec, CodecSlotsGiveSilenceOfTheirSize) {
  testing::internal::CaptureStdout();
  kit_write32(MEDIA_VARS + 0x40, 2);
  kit_write32(MEDIA_VARS + 0x44, 44100);
  ASSERT_EQ(cellAdecAtrac3pOpen(MEDIA_VARS + 0x40, MEDIA_VARS), 0u);
  const u32 slot = kit_read32(MEDIA_VARS);
  // One frame is 2048 samples * 2 channels * 2 bytes = 8192, so a capacity of 8191 is one byte
  // short.
  EXPECT_EQ(cellAdecAtrac3pDecode(slot, 0, 0, MEDIA_OUT, 8191, 0), CELL_ADEC_ATRAC3P_ERROR_ARG);
  kit_write32(MEDIA_OUT + 8188, 1);
  kit_write32(MEDIA_OUT + 8192, 1);
  ASSERT_EQ(cellAdecAtrac3pDecode(slot, 0, 0, MEDIA_OUT, 8192, MEDIA_VARS + 0x60), 0u);
  EXPECT_EQ(kit_read32(MEDIA_OUT + 8188), 0u);
  EXPECT_EQ(kit_read32(MEDIA_OUT + 8192), 1u);
  const u32 info[] = {2, 44100, 2048, 16};
  for (u32 i = 0; i < 4; ++i) EXPECT_EQ(kit_read32(MEDIA_VARS + 0x60 + i * 4), info[i]);
  EXPECT_EQ(cellAdecAtrac3pDecode(slot, 0, 0, 0xFFFFF000u, 8192, 0), CELL_ADEC_ATRAC3P_ERROR_ARG)
      << "a PCM range past the guest space";
  // A game-given channel count whose size would wrap 32 bits.
  kit_write32(MEDIA_VARS + 0x40, 0x00100000);
  // 0x00100000 channels * 2048 samples * 2 bytes is exactly 2^32, which is 0 in 32 bits and would
  // fit any buffer. Computed wider, it is one byte more than the 0xFFFFFFFF offered below, so the
  // decode is refused.
  ASSERT_EQ(cellAdecAtrac3pOpen(MEDIA_VARS + 0x40, MEDIA_VARS), 0u);
  EXPECT_EQ(cellAdecAtrac3pDecode(kit_read32(MEDIA_VARS), 0, 0, MEDIA_OUT, 0xFFFFFFFFu, 0), CELL_ADEC_ATRAC3P_ERROR_ARG);
  ASSERT_EQ(cellAdecAtrac3pOpen(0, MEDIA_VARS), 0u);
  ASSERT_EQ(cellAdecAtrac3pGetPcmInfo(kit_read32(MEDIA_VARS), MEDIA_VARS + 0x60), 0u);
  EXPECT_EQ(kit_read32(MEDIA_VARS + 0x60), 2u);
  EXPECT_EQ(kit_read32(MEDIA_VARS + 0x64), 48000u);
  // Three slots are in use by now, the 44100 Hz one, the huge one and the default one, so filling
  // starts at 3.
  for (u32 i = 3; i < ADEC_CODEC_SLOTS; ++i) ASSERT_EQ(cellAdecAtrac3pOpen(0, MEDIA_VARS), 0u);
  EXPECT_EQ(cellAdecAtrac3pOpen(0, MEDIA_VARS), CELL_ADEC_ATRAC3P_ERROR_FULL);
  EXPECT_EQ(cellAdecAtrac3pOpen(0, 0), CELL_ADEC_ATRAC3P_ERROR_ARG);
  EXPECT_EQ(cellAdecAtrac3pReset(slot), 0u);
  EXPECT_EQ(cellAdecAtrac3pClose(slot), 0u);
  EXPECT_EQ(cellAdecAtrac3pReset(slot), CELL_ADEC_ATRAC3P_ERROR_ARG);
  EXPECT_EQ(cellAdecAtrac3pClose(slot), CELL_ADEC_ATRAC3P_ERROR_ARG);
  EXPECT_EQ(cellAdecAtrac3pGetPcmInfo(8, MEDIA_VARS), CELL_ADEC_ATRAC3P_ERROR_ARG);

  ASSERT_EQ(cellAdecCelp8Open(0, MEDIA_VARS), 0u);
  const u32 celp = kit_read32(MEDIA_VARS);
  // A CELP8 frame is 160 samples * 2 bytes = 320 bytes: the word at 316 is the last one cleared
  // and the one at 320 must stay.
  kit_write32(MEDIA_OUT + 316, 1);
  kit_write32(MEDIA_OUT + 320, 1);
  ASSERT_EQ(cellAdecCelp8Decode(celp, 0, 0, MEDIA_OUT, MEDIA_VARS + 0x70), 0u);
  EXPECT_EQ(kit_read32(MEDIA_OUT + 316), 0u);
  EXPECT_EQ(kit_read32(MEDIA_OUT + 320), 1u);
  EXPECT_EQ(kit_read32(MEDIA_VARS + 0x70), 160u);
  EXPECT_EQ(cellAdecCelp8Decode(celp, 0, 0, 0, 0), CELL_ADEC_CELP8_ERROR_ARG);
  EXPECT_EQ(cellAdecCelp8Reset(celp), 0u);
  EXPECT_EQ(cellAdecCelp8Close(celp), 0u);
  EXPECT_EQ(cellAdecCelp8Close(celp), CELL_ADEC_CELP8_ERROR_ARG);
  for (u32 i = 0; i < ADEC_CODEC_SLOTS; ++i) ASSERT_EQ(cellAdecCelp8Open(0, MEDIA_VARS), 0u);
  EXPECT_EQ(cellAdecCelp8Open(0, MEDIA_VARS), CELL_ADEC_CELP8_ERROR_FULL);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_HAS(out, "[cellAdecAtrac3p] Open()");
  EXPECT_HAS(out, "[cellAdecAtrac3p] Close(0)\n");
  EXPECT_HAS(out, "[cellAdecCelp8] Close(0)\n");
}

#ifdef VELMORA_AC3_FRAMES
// Real A/52 frames written by libavcodec's AC-3 encoder (tests/audio/ac3_frames.cpp).
TEST_F(Adec, RealAc3FramesSizeTheirPcm) {
  const struct {
    const char* file;
    u32 length;
  } rows[] = {{"ac3_1ch.ac3", 6144}, {"ac3_2ch.ac3", 12288}, {"ac3_6ch.ac3", 36864}};
  for (const auto& r : rows) {
    const std::vector<u8> frame = kit_file_bytes(kit_test_data() + "/adec/" + r.file);
    // A shorter frame would fall back to 0x3000, which equals the stereo size and would pass
    // unnoticed for that file.
    ASSERT_GE(frame.size(), 8u) << r.file;
    cellAdec_reset();
    EXPECT_EQ(decode_au(open(2, false), frame), r.length) << r.file;
  }
}
#endif

}  // namespace
