// The music decode, music decode 2 and music export libraries and the voice chat
// library as a game drives them: initialised flags and their codes, ExportStart's
// callback, the voice ports with their parameter copies, the microphone reported
// absent, and the print-once lines.
#include "media_test_util.h"

namespace {

using Music = Media;
using Voice = Media;

// One table is run three times: before Init, after Init and after the end. That is why each row
// holds its call as a lambda. Two answers per row are enough, because the state after the end must
// answer like the state before Init.
TEST_F(Music, FlagsAndCodesOfTheThreeLibraries) {
  testing::internal::CaptureStdout();
  // {name, call} before and after Init: both answers.
  const struct {
    // The third pass searches this text for "null" and "Read" to decide whether a write is
    // expected, so renaming a row can change what is tested.
    const char* name;
    std::function<u32()> run;
    u32 before, after;
  } rows[] = {
      {"Decode SetDecodeCommand", [] { return cellMusicDecodeSetDecodeCommand(); }, 0x80310D01, 0x80310D04},
      {"Decode GetSelectionContext", [] { return cellMusicDecodeGetSelectionContext(); }, 0x80310D01, 0x80310D04},
      {"Decode SetSelectionContext", [] { return cellMusicDecodeSetSelectionContext(); }, 0x80310D01, 0x80310D04},
      {"Decode GetDecodeStatus", [] { return cellMusicDecodeGetDecodeStatus(MEDIA_VARS); }, 0x80310D01, 0},
      {"Decode GetDecodeStatus null", [] { return cellMusicDecodeGetDecodeStatus(0); }, 0x80310D01, 0x80310D03},
      {"Decode Read", [] { return cellMusicDecodeRead(0, MEDIA_VARS); }, 0x80310D01, 0x80310D04},
      {"Decode Read null", [] { return cellMusicDecodeRead(0, 0); }, 0x80310D01, 0x80310D04},
      {"Decode2 SetDecodeCommand", [] { return cellMusicDecode2SetDecodeCommand(); }, 0x80310D11, 0x80310D14},
      {"Decode2 GetSelectionContext", [] { return cellMusicDecode2GetSelectionContext(); }, 0x80310D11, 0x80310D14},
      {"Decode2 SetSelectionContext", [] { return cellMusicDecode2SetSelectionContext(); }, 0x80310D11, 0x80310D14},
      {"Decode2 GetDecodeStatus", [] { return cellMusicDecode2GetDecodeStatus(MEDIA_VARS); }, 0x80310D11, 0},
      {"Decode2 GetDecodeStatus null", [] { return cellMusicDecode2GetDecodeStatus(0); }, 0x80310D11, 0x80310D13},
      {"Decode2 Read", [] { return cellMusicDecode2Read(0, MEDIA_VARS); }, 0x80310D11, 0x80310D14},
      {"Decode2 Read null", [] { return cellMusicDecode2Read(0, 0); }, 0x80310D11, 0x80310D14},
      {"Decode2 GetInfo", [] { return cellMusicDecode2GetInfo(MEDIA_VARS); }, 0x80310D11, 0x80310D14},
      {"Decode2 GetInfo null", [] { return cellMusicDecode2GetInfo(0); }, 0x80310D11, 0x80310D13},
      {"Export GetProgress", [] { return cellMusicExportGetProgress(MEDIA_VARS); }, 0x80610601, 0},
      {"Export GetProgress null", [] { return cellMusicExportGetProgress(0); }, 0x80610601, 0x80610603},
      {"Export Start", [] { return cellMusicExportStart(0, 0, 0); }, 0x80610601, 0x80610605},
  };
  // The marker is put back before each row, so a write by one call can't be hidden by, or blamed
  // on, another.
  for (const auto& r : rows) {
    kit_write32(MEDIA_VARS, 0xDEAD);
    EXPECT_EQ(r.run(), r.before) << r.name;
    EXPECT_EQ(kit_read32(MEDIA_VARS), 0xDEADu) << r.name << " wrote before Init";
  }
  // These are ASSERTs because the "after" column has no meaning if one of the three libraries
  // failed to start.
  ASSERT_EQ(cellMusicDecodeInit(), 0u);
  ASSERT_EQ(cellMusicDecode2Init(), 0u);
  ASSERT_EQ(cellMusicExportInit(), 0u);
  // A second Init is refused with a code of the library's own: 0x80310D02, 0x80310D12 and
  // 0x80610602.
  EXPECT_EQ(cellMusicDecodeInit(), 0x80310D02u);
  EXPECT_EQ(cellMusicDecode2Init(), 0x80310D12u);
  EXPECT_EQ(cellMusicExportInit(), 0x80610602u);
  for (const auto& r : rows) {
    kit_write32(MEDIA_VARS, 0xDEAD);
    EXPECT_EQ(r.run(), r.after) << r.name;
    // A write is expected when the row passes a real address and either succeeds or is one of the
    // Read calls. "Decode Read" answers 0x80310D04 and still puts 0 at MEDIA_VARS, while "Decode2
    // GetInfo" fails with 0x80310D14 and must leave 0xDEAD. "Export GetProgress" answers 0 and
    // writes 0.
    const bool writes = std::string(r.name).find("null") == std::string::npos &&
                        (r.after == 0 || std::string(r.name).find("Read") != std::string::npos);
    EXPECT_EQ(kit_read32(MEDIA_VARS), writes ? 0u : 0xDEADu) << r.name;
  }
  EXPECT_EQ(cellMusicDecodeFinish(), 0u);
  EXPECT_EQ(cellMusicDecode2Finalize(), 0u);
  EXPECT_EQ(cellMusicExportEnd(), 0u);
  // Only the codes are compared in this pass; MEDIA_VARS is not refilled or read again.
  for (const auto& r : rows) EXPECT_EQ(r.run(), r.before) << r.name << " after the end";
  // This leaves the decode library initialised, which is fine because TearDown resets it before
  // the next case.
  EXPECT_EQ(cellMusicDecodeInit(), 0u) << "Init again after the end";
  const std::string out = testing::internal::GetCapturedStdout();
  // These are substring checks on all three passes together: they prove that a line was printed,
  // not how often or in which pass.
  for (const char* line : {"[cellMusicDecode] Init()\n", "[cellMusicDecode] Finish()\n", "[cellMusicDecode2] Init()\n",
                           "[cellMusicDecode2] Finalize()\n", "[cellMusicExport] Init()\n", "[cellMusicExport] End()\n",
                           "[cellMusicExport] Start() - not supported\n"}) {
    EXPECT_HAS(out, line);
  }
}

// The callback address is never executed as guest code. The fixture's recorder stands in as the
// guest caller and stores the address with r3..r7, so the test can read back what the game would
// have received.
TEST_F(Music, ExportStartRunsItsCallbackOnce) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(cellMusicExportInit(), 0u);
  // The refusal reaches the game twice: as the return value and as the callback's first argument.
  // The third argument comes back in r4 untouched.
  EXPECT_EQ(cellMusicExportStart(0, 0x00F00000, 0xABCD), CELL_MUSIC_EXPORT_ERROR_UNSUPPORTED);
  // The text is dropped here; the call is needed to end the capture that was started above.
  testing::internal::GetCapturedStdout();
  // This must stay an ASSERT, since the lines below index the first recorded call.
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].opd, 0x00F00000u);
  EXPECT_EQ(calls()[0].a[0], 0x80610605u);
  EXPECT_EQ(calls()[0].a[1], 0xABCDu);
}

// A port parameter block of `type` whose other bytes count up from `seed`.
std::vector<u8> params(u32 type, u8 seed) {
  std::vector<u8> p(VOICE_PARAM_BYTES);
  // Counting up makes each byte's place visible in a mismatch. With type 5 and seed 0x30 the block
  // is 00 00 00 05, then 34, 35 and so on up to 53 in byte 35.
  for (u32 i = 0; i < VOICE_PARAM_BYTES; ++i) p[i] = static_cast<u8>(seed + i);
  // The type is a big-endian word in bytes 0..3, and filling just the last byte limits it to 255.
  p[0] = p[1] = p[2] = 0;
  p[3] = static_cast<u8>(type);
  return p;
}

// Folds two answers into one number: the error code if the call fails, otherwise the port number
// the library wrote. Error codes start at 0x80310801, so they can't be mistaken for a port. A call
// that succeeds without writing shows up as 0xDEAD. Callers lose whatever they kept at MEDIA_VARS
// and in the block at MEDIA_VARS + 0x100.
u32 create(const std::vector<u8>& p) {
  kit_write_bytes(MEDIA_VARS + 0x100, p.data(), VOICE_PARAM_BYTES);
  kit_write32(MEDIA_VARS, 0xDEAD);
  const u32 r = cellVoiceCreatePort(MEDIA_VARS, MEDIA_VARS + 0x100);
  return r != 0 ? r : kit_read32(MEDIA_VARS);
}

// Returns four bytes more than a parameter block, so a caller that filled MEDIA_OUT beforehand can
// see a write past the end. The check inside is an EXPECT because gtest's ASSERT can't be used in
// a function that returns a value.
std::vector<u8> port_info(u32 port) {
  std::vector<u8> got(VOICE_PARAM_BYTES + 4);
  EXPECT_EQ(cellVoiceGetPortInfo(port, MEDIA_OUT), 0u);
  kit_read_bytes(MEDIA_OUT, got.data(), static_cast<u32>(got.size()));
  return got;
}

// The steps build on each other: four ports are made, read, updated, then the table is filled, a
// hole is made and refilled, and finally End and Init are run. Moving a block changes the port
// numbers the later lines rely on.
TEST_F(Voice, PortsKeepTheirParameters) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(cellVoiceInit(), 0u);
  EXPECT_EQ(cellVoiceInit(), CELL_VOICE_ERROR_INIT_TWICE);
  const u32 types[] = {1, 2, 4, 5};
  // Ports are handed out from 0 upwards. The seeds 0x00, 0x10, 0x20 and 0x30 give each port a
  // different block, so mixed-up storage would show.
  for (u32 i = 0; i < 4; ++i) {
    const std::vector<u8> p = params(types[i], static_cast<u8>(0x10 * i));
    EXPECT_EQ(create(p), i);
    std::vector<u8> back(VOICE_PARAM_BYTES);
    kit_read_bytes(MEDIA_VARS + 0x100, back.data(), VOICE_PARAM_BYTES);
    EXPECT_EQ(back, p) << "the game's block stays as it was";
  }
  std::vector<u8> junk(VOICE_PARAM_BYTES + 4, 0xEE);
  kit_write_bytes(MEDIA_OUT, junk.data(), static_cast<u32>(junk.size()));
  std::vector<u8> want = params(5, 0x30);
  // The four bytes after the block must still hold the filler, which shows that GetPortInfo stops
  // at the block's end.
  want.resize(VOICE_PARAM_BYTES + 4, 0xEE);
  EXPECT_EQ(port_info(3), want) << "exactly the 36 bytes given";
  // UpdatePort takes bytes 0x04..0x0B, and 0x0C..0x0F for stored types 2 and 4.
  const std::vector<u8> update = params(9, 0xA0);
  // The update block claims type 9, yet the expected blocks below keep their own bytes 0..3: an
  // update must not change a port's type.
  kit_write_bytes(MEDIA_VARS + 0x200, update.data(), VOICE_PARAM_BYTES);
  for (u32 port = 0; port < 4; ++port) {
    ASSERT_EQ(cellVoiceUpdatePort(port, MEDIA_VARS + 0x200), 0u) << port;
    // Starts from the block given at creation, so every byte outside the updated range is checked
    // for having stayed.
    std::vector<u8> expect = params(types[port], static_cast<u8>(0x10 * port));
    // Port 1 has type 2, so its bytes 0x04..0x0F become A4..AF and byte 0x10 keeps 0x20. Port 0
    // has type 1, so it stops after AB at 0x0B and byte 0x0C keeps 0x0C.
    const u32 end = types[port] == 2 || types[port] == 4 ? 0x10 : 0x0C;
    for (u32 i = 4; i < end; ++i) expect[i] = update[i];
    std::vector<u8> got = port_info(port);
    // Drops the four guard bytes, which this loop doesn't refill or check.
    got.resize(VOICE_PARAM_BYTES);
    EXPECT_EQ(got, expect) << "port " << port << " of type " << types[port];
  }
  // Port 0 exists, so this refusal comes from the zero address, and it carries the same code as a
  // full port table.
  EXPECT_EQ(cellVoiceUpdatePort(0, 0), CELL_VOICE_ERROR_NO_PORT);
  EXPECT_EQ(cellVoiceUpdatePort(20, MEDIA_VARS + 0x200), CELL_VOICE_ERROR_PORT_STATE);
  // Fills the remaining ports, so that the next create has none left.
  for (u32 i = 4; i < VOICE_PORTS; ++i) EXPECT_EQ(create(params(1, 0)), i);
  EXPECT_EQ(create(params(1, 0)), CELL_VOICE_ERROR_NO_PORT);
  // Deleting opens a hole in a full table. The second delete must be refused, and the next create
  // must land in the hole.
  EXPECT_EQ(cellVoiceDeletePort(2), 0u);
  EXPECT_EQ(cellVoiceDeletePort(2), CELL_VOICE_ERROR_BAD_PORT);
  EXPECT_EQ(create(params(1, 0)), 2u) << "the lowest free port";
  EXPECT_EQ(cellVoiceCreatePort(0, MEDIA_VARS + 0x100), CELL_VOICE_ERROR_ARG);
  EXPECT_EQ(cellVoiceCreatePort(MEDIA_VARS, 0), CELL_VOICE_ERROR_ARG);
  EXPECT_EQ(cellVoiceGetPortInfo(0, 0), CELL_VOICE_ERROR_ARG);
  // 0xFFFFFFF0 + 36 is 0x100000014, so the block would run 20 bytes past the end.
  EXPECT_EQ(cellVoiceGetPortInfo(0, 0xFFFFFFF0u), CELL_VOICE_ERROR_ARG) << "36 bytes past 4 GiB";
  // End keeps the ports; the next Init clears them.
  EXPECT_EQ(cellVoiceEnd(), 0u);
  // Looks into the library's own table. Without this line the BAD_PORT answer further down would
  // pass just as well if End had done the clearing.
  EXPECT_EQ(cellVoice_ports[3].in_use, 1u);
  ASSERT_EQ(cellVoiceInit(), 0u);
  EXPECT_EQ(cellVoiceGetPortInfo(3, MEDIA_OUT), CELL_VOICE_ERROR_BAD_PORT);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_HAS(out, "[cellVoice] Init()\n");
  EXPECT_HAS(out, "[cellVoice] End()\n");
}

// Each row is checked in four situations. The pass before Init also provokes the print-once lines
// examined at the end, so its place as the first set of calls matters.
TEST_F(Voice, AnswersOfEachCall) {
  testing::internal::CaptureStdout();
  // {name, call, before Init, on port 0 in use, on a free port 7, on port 20}.
  const struct {
    const char* name;
    // The last six rows ignore the port they are given, hence the same 0 in their three columns
    // after Init.
    std::function<u32(u32)> run;
    u32 before, in_use, free_port, beyond;
  } rows[] = {
      {"DeletePort", [](u32 p) { return cellVoiceDeletePort(p); }, 0x80310801, 0, 0x80310804, 0x80310804},
      {"SetMuteFlag", [](u32 p) { return cellVoiceSetMuteFlag(p); }, 0x80310801, 0, 0x80310804, 0x80310804},
      {"SetVolume", [](u32 p) { return cellVoiceSetVolume(p); }, 0x80310801, 0, 0x80310804, 0x80310804},
      {"WriteToIPort", [](u32 p) { return cellVoiceWriteToIPort(p, 0, MEDIA_VARS + 0x40); }, 0x80310801, 0, 0x80310804,
       0x80310804},
      {"ReadFromOPort", [](u32 p) { return cellVoiceReadFromOPort(p, 0, 0); }, 0x80310801, 0, 0x80310804, 0x80310804},
      {"ResetPort", [](u32 p) { return cellVoiceResetPort(p); }, 0x80310801, 0, 0x80310807, 0x80310807},
      {"GetSignalState", [](u32 p) { return cellVoiceGetSignalState(p, 1); }, 0x80310801, 0x80310812, 0x80310807,
       0x80310807},
      {"Connect", [](u32) { return cellVoiceConnectIPortToOPort(); }, 0x80310801, 0, 0, 0},
      {"Disconnect", [](u32) { return cellVoiceDisconnectIPortFromOPort(); }, 0x80310801, 0, 0, 0},
      {"SetNotifyEventType", [](u32) { return cellVoiceSetNotifyEventType(); }, 0x80310801, 0, 0, 0},
      {"SetCallback", [](u32) { return cellVoiceSetCallback(); }, 0x80310801, 0, 0, 0},
      {"Start", [](u32) { return cellVoiceStart(); }, 0x80310801, 0, 0, 0},
      {"Stop", [](u32) { return cellVoiceStop(); }, 0x80310801, 0, 0, 0},
  };
  // Port 0 is passed here, which is why the print-once lines checked at the end name port 0, even
  // though each of these calls is refused.
  for (const auto& r : rows) EXPECT_EQ(r.run(0), r.before) << r.name;
  EXPECT_EQ(create(params(1, 0)), CELL_VOICE_ERROR_NOT_INIT);
  ASSERT_EQ(cellVoiceInit(), 0u);
  for (const auto& r : rows) {
    // DeletePort would free port 0 itself, and the clean-up at the end of the loop would then
    // fail. It gets its own checks below.
    if (std::string(r.name) == "DeletePort") continue;
    // Each row starts with a fresh port, and the delete at the end makes 0 the lowest free number
    // again. Port 7 stays free throughout.
    ASSERT_EQ(create(params(1, 0)), 0u);
    kit_write32(MEDIA_VARS + 0x40, 0xDEAD);
    EXPECT_EQ(r.run(0), r.in_use) << r.name;
    EXPECT_EQ(r.run(7), r.free_port) << r.name;
    EXPECT_EQ(r.run(20), r.beyond) << r.name;
    ASSERT_EQ(cellVoiceDeletePort(0), 0u);
  }
  ASSERT_EQ(create(params(1, 0)), 0u);
  kit_write32(MEDIA_VARS + 0x40, 0xDEAD);
  // The word at the third argument is the size, and both data calls set it to 0: no bytes are
  // taken and none are delivered.
  ASSERT_EQ(cellVoiceWriteToIPort(0, 0, MEDIA_VARS + 0x40), 0u);
  EXPECT_EQ(kit_read32(MEDIA_VARS + 0x40), 0u) << "no data";
  kit_write32(MEDIA_VARS + 0x40, 0xDEAD);
  ASSERT_EQ(cellVoiceReadFromOPort(0, 0, MEDIA_VARS + 0x40), 0u);
  EXPECT_EQ(kit_read32(MEDIA_VARS + 0x40), 0u);
  // These three lines stand in for the row the loop skipped: a port in use, the same port once
  // freed, and port 20.
  EXPECT_EQ(cellVoiceDeletePort(0), 0u);
  EXPECT_EQ(cellVoiceDeletePort(0), CELL_VOICE_ERROR_BAD_PORT);
  EXPECT_EQ(cellVoiceDeletePort(20), CELL_VOICE_ERROR_BAD_PORT);
  const std::string out = testing::internal::GetCapturedStdout();
  // The three first-call lines, each once, from the calls before Init.
  for (const char* line : {"[cellVoice] ResetPort(0): no voice buffers to flush (stub)\n",
                           "[cellVoice] GetSignalState(0, attr=1): no microphone -> DEVICE_NOT_PRESENT\n"}) {
    // The second search starts one character after the first hit, so a repeat would be found. If
    // the line is missing, npos + 1 wraps to 0 and the second search finds nothing either, leaving
    // a single failure.
    const std::size_t at = out.find(line);
    EXPECT_NE(at, std::string::npos) << line;
    EXPECT_EQ(out.find(line, at + 1), std::string::npos) << line;
  }
  // Port 7 was reset in the loop above, after the line had already been printed for port 0.
  EXPECT_EQ(out.find("[cellVoice] ResetPort(7)"), std::string::npos) << "ResetPort prints once per process";
  EXPECT_HAS(out, "[cellVoice] Start()\n");
  EXPECT_HAS(out, "[cellVoice] Stop()\n");
}

// The first call is refused for want of Init and still prints, which uses up the one line. The
// second call names another port, so a repeat could be told apart.
TEST_F(Voice, UpdatePortPrintsOnce) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(cellVoiceUpdatePort(3, 0), CELL_VOICE_ERROR_NOT_INIT);
  ASSERT_EQ(cellVoiceInit(), 0u);
  // No port has been created since Init, so port 4 is free and the answer is PORT_STATE.
  EXPECT_EQ(cellVoiceUpdatePort(4, MEDIA_VARS), CELL_VOICE_ERROR_PORT_STATE);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_HAS(out, "[cellVoice] UpdatePort(3): parameters stored, no voice processing\n");
  EXPECT_EQ(out.find("UpdatePort(4)"), std::string::npos);
}

}  // namespace
