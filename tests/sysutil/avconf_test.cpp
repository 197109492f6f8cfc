// Video out, audio out, export, upload and post-processing, driven through guest memory
// as the game calls them; records and float words against python3's struct.
#include "sysutil_test_util.h"

#include "avconf_records.h"
#include "hle/hle_args.h"
#include "sysutil/avconf.h"

namespace {

// Calls the audio and video configuration, export, upload and post-processing handlers directly
// with guest addresses, then reads back the records they wrote. Most tests reuse the one buffer at
// OUT, so a check must read its result before the next call fills the buffer again. Whole records
// and gamma words are compared with the externally generated ones from avconf_records.h, and
// smaller answers with literals. The handlers keep their state between calls, so the fixture
// resets it around each test, and inside a test the order of calls is part of what is checked.
constexpr u32 OUT = 0x00210000;  // records the calls fill
constexpr u32 CB = 0x00218000;   // a finish callback's OPD

// Resets the library before and after each test, so a resolution, gamma or handle left by one test
// can't reach the next.
class Avconf : public SysutilTest {
 protected:
  void SetUp() override {
    SysutilTest::SetUp();
    host_env_unset("PS3_DISPLAY_GAMMA");
    avconf_reset();
    // Fills 512 bytes with a pattern no expected record is made of, so a field the call leaves
    // unwritten, or a write past the record's end, shows up.
    for (u32 i = 0; i < 512; i += 4) kit_write32(OUT + i, 0xEEEEEEEE);
  }
  void TearDown() override {
    avconf_reset();
    SysutilTest::TearDown();
  }
  // The override form with the gamma in f1, as a firmware call leaves it; r3.
  static u64 set_gamma(double f1) {
    // The zeroed context starts r3 at 0, the success code, so a 0 alone doesn't prove that the
    // setter answered; that is why several checks read the gamma back too.
    ppu_context ctx{};
    ctx.fpr[1] = f1;
    cellVideoOutSetGamma(&ctx);
    return ctx.gpr[3];
  }
  // Overwrites the first word at OUT, so read other results there first.
  static u32 gamma_word() {
    EXPECT_EQ(cellVideoOutGetGamma(0, OUT), 0);
    return kit_read32(OUT);
  }
};

// A record shorter than four bytes gives 0. avconf_record returns an empty one for an unknown
// name, after recording the failure, so this must not index blindly.
u32 be32_of(const std::vector<u8>& b) {
  return b.size() < 4 ? 0 : static_cast<u32>(b[0]) << 24 | static_cast<u32>(b[1]) << 16 | static_cast<u32>(b[2]) << 8 | b[3];
}

// Has to run on the freshly reset state: a Configure before these reads would change both records.
TEST_F(Avconf, BeforeConfigureTheStateIs720p) {
  EXPECT_EQ(cellVideoOutGetConfiguration(0, OUT), 0);
  EXPECT_EQ(guest_bytes(OUT, 16), avconf_record("videoout_config"));
  std::string out = output_of([] { EXPECT_EQ(cellVideoOutGetState(0, 0, OUT), 0); });
  EXPECT_EQ(out, "[cellVideoOut] GetState(videoOut=0, deviceIndex=0)\n");
  EXPECT_EQ(guest_bytes(OUT, 16), avconf_record("videoout_state"));
  // Output 1 exists but reports nothing; a missing address is reported before the output.
  EXPECT_EQ(cellVideoOutGetState(1, 0, OUT), 0);
  // OUT still held output 0's state, so sixteen zero bytes mean that the call cleared the record
  // rather than skipping it.
  EXPECT_EQ(guest_bytes(OUT, 16), std::vector<u8>(16, 0));
  // Both arguments are wrong here, and the address error wins. The next line mends just the
  // address and gets the output error.
  EXPECT_EQ(static_cast<u32>(cellVideoOutGetState(5, 0, 0)), VIDEOOUT_ERROR_NO_ADDRESS);
  EXPECT_EQ(static_cast<u32>(cellVideoOutGetState(5, 0, OUT)), VIDEOOUT_ERROR_UNSUPPORTED_OUTPUT);
  EXPECT_EQ(static_cast<u32>(cellVideoOutGetConfiguration(1, OUT)), VIDEOOUT_ERROR_UNSUPPORTED_OUTPUT);
  EXPECT_EQ(static_cast<u32>(cellVideoOutGetConfiguration(0, 0)), VIDEOOUT_ERROR_NO_ADDRESS);
}

// A pitch of 0 asks for the table's value, four bytes per pixel of width: id 1 is 1920 wide and
// gets 7680. The unknown id 200 is kept as given but takes the pitch of a 1280-wide mode, 5120. A
// non-zero pitch such as 4096 is stored unchanged.
TEST_F(Avconf, ConfigureStoresWhatGetConfigurationAndGetStateReport) {
  struct {
    u8 id;
    u32 pitch;
    u32 stored_pitch;
  } cases[] = {{1, 0, 7680}, {200, 0, 5120}, {4, 0, 2880}, {13, 0, 3840}, {5, 4096, 4096}};
  for (const auto& c : cases) {
    const u32 cfg = OUT + 0x100;
    // The record holds id, format and aspect in bytes 0 to 2 and the pitch big-endian in bytes 12
    // to 15, so 4096 is written as 0, 0, 0x10, 0.
    const u8 rec[16] = {c.id, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<u8>(c.pitch >> 24),
                        static_cast<u8>(c.pitch >> 16), static_cast<u8>(c.pitch >> 8), static_cast<u8>(c.pitch)};
    kit_write_bytes(cfg, rec, sizeof rec);
    std::string out = output_of([&] { EXPECT_EQ(cellVideoOutConfigure(0, cfg), 0); });
    EXPECT_HAS(out, "[cellVideoOut] Configure: resId=" + std::to_string(c.id) + ", format=3, aspect=1, pitch=" +
                        std::to_string(c.stored_pitch) + "\n");
    EXPECT_EQ(cellVideoOutGetConfiguration(0, OUT), 0);
    EXPECT_EQ(kit_read8(OUT), c.id);
    EXPECT_EQ(kit_read8(OUT + 1), 3u);
    EXPECT_EQ(kit_read8(OUT + 2), 1u);
    EXPECT_EQ(kit_read32(OUT + 12), c.stored_pitch) << int(c.id);
    EXPECT_EQ(cellVideoOutGetState(0, 0, OUT), 0);
    // The state record carries the id at offset 8, unlike the configuration record, which starts
    // with it.
    EXPECT_EQ(kit_read8(OUT + 8), c.id);
  }
  EXPECT_EQ(static_cast<u32>(cellVideoOutConfigure(0, 0)), VIDEOOUT_ERROR_NO_ADDRESS);
  EXPECT_EQ(static_cast<u32>(cellVideoOutConfigure(1, OUT)), VIDEOOUT_ERROR_UNSUPPORTED_OUTPUT);
  // The hook stores the id and its table pitch.
  EXPECT_EQ(cellVideoOut_set_resolution(1), 7680u);
  // Reads the library's own state, since the hook takes no guest address to report through.
  EXPECT_EQ(g_videoout.resolution_id, 1u);
  EXPECT_EQ(g_videoout.pitch, 7680u);
}

// The last row asks for id 0 and expects 1280x720, the same size as id 2.
TEST_F(Avconf, ResolutionsComeFromTheTable) {
  struct {
    u32 id;
    u16 w, h;
  } cases[] = {{1, 1920, 1080}, {2, 1280, 720}, {4, 720, 480}, {5, 720, 576}, {10, 1600, 1080},
               {11, 1440, 1080}, {12, 1280, 1080}, {13, 960, 1080}, {14, 1280, 720}, {0, 1280, 720}};
  for (const auto& c : cases) {
    std::string out = output_of([&] { EXPECT_EQ(cellVideoOutGetResolution(c.id, OUT), 0); });
    EXPECT_EQ(kit_read16(OUT), c.w) << c.id;
    EXPECT_EQ(kit_read16(OUT + 2), c.h) << c.id;
    EXPECT_EQ(out, "[cellVideoOut] GetResolution(id=" + std::to_string(c.id) + ") -> " + std::to_string(c.w) + "x" +
                       std::to_string(c.h) + "\n");
  }
  EXPECT_EQ(static_cast<u32>(cellVideoOutGetResolution(1, 0)), VIDEOOUT_ERROR_NO_ADDRESS);
  // 127 and 128 pin the edge of the accepted ids. Output 1 refuses even id 2, which output 0's
  // table knows.
  EXPECT_EQ(cellVideoOutGetResolutionAvailability(0, 127, 0, 0), 1);
  EXPECT_EQ(cellVideoOutGetResolutionAvailability(0, 128, 0, 0), 0);
  EXPECT_EQ(cellVideoOutGetResolutionAvailability(1, 2, 0, 0), 0);
  EXPECT_EQ(cellVideoOutGetNumberOfDevice(0), 1);
  EXPECT_EQ(cellVideoOutGetNumberOfDevice(1), 0);
}

TEST_F(Avconf, DeviceInfoAndAudioRecordsMatchTheirLayouts) {
  EXPECT_EQ(cellVideoOutGetDeviceInfo(0, 0, OUT), 0);
  EXPECT_EQ(guest_bytes(OUT, 268), avconf_record("videoout_device"));
  // This word still has the fixture's fill, which reaches offset 512, well past the 268-byte
  // record.
  EXPECT_EQ(kit_read32(OUT + 268), 0xEEEEEEEEu);  // nothing past the record
  EXPECT_EQ(static_cast<u32>(cellVideoOutGetDeviceInfo(1, 0, OUT)), VIDEOOUT_ERROR_UNSUPPORTED_OUTPUT);
  EXPECT_EQ(static_cast<u32>(cellVideoOutGetDeviceInfo(0, 0, 0)), VIDEOOUT_ERROR_NO_ADDRESS);

  EXPECT_EQ(cellAudioOutGetDeviceInfo(0, 0, OUT), 0);
  EXPECT_EQ(guest_bytes(OUT, 70), avconf_record("audioout_device"));
  EXPECT_EQ(cellAudioOutGetState(0, 0, OUT), 0);
  EXPECT_EQ(guest_bytes(OUT, 16), avconf_record("audioout_state"));
  // GetState has just written here, so the first word is spoiled again to show that
  // GetConfiguration writes it itself.
  kit_write32(OUT, 0xEEEEEEEE);
  EXPECT_EQ(cellAudioOutGetConfiguration(0, OUT), 0);
  EXPECT_EQ(guest_bytes(OUT, 16), (std::vector<u8>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The unary plus turns the lambdas into plain function pointers of one type; without it the list
  // would hold three unrelated types and not compile.
  for (auto* fn : {+[] { return cellAudioOutGetDeviceInfo(0, 0, 0); }, +[] { return cellAudioOutGetState(0, 0, 0); },
                   +[] { return cellAudioOutGetConfiguration(0, 0); }})
    EXPECT_EQ(static_cast<u32>(fn()), AVCONF_ERROR_NO_ADDRESS);
}

// The first call answers a channel count for a type and rate mask, the second a yes or no for one
// wanted count. With type 0 and rates 0x4 the count is 6, yet 2 channels are accepted and 4
// refused. The mask 0x5 has two bits set and gets the 6 of 0x4, not the 2 of 0x1.
TEST_F(Avconf, SoundAvailability) {
  struct {
    u32 type, rates, channels;
    i32 channels_answer, available2;
  } cases[] = {{0, 0x4, 2, 6, 1}, {0, 0x1, 2, 2, 0}, {0, 0x5, 8, 6, 1}, {0, 0x4, 4, 6, 0},
               {4, 0x1, 2, 6, 0}, {8, 0x4, 6, 6, 0}, {2, 0x4, 2, 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(cellAudioOutGetSoundAvailability(0, c.type, c.rates, 0), c.channels_answer) << c.type << " " << c.rates;
    EXPECT_EQ(cellAudioOutGetSoundAvailability2(0, c.type, c.rates, c.channels, 0), c.available2)
        << c.type << " " << c.rates << " " << c.channels;
  }
  EXPECT_EQ(cellAudioOutGetNumberOfDevice(0), 1);
  EXPECT_EQ(output_of([] { cellAudioOutConfigure(0, OUT); }), "[cellAvconfExt] AudioOutConfigure(audioOut=0) -> ok\n");
}

TEST_F(Avconf, GammaKeepsTheSinglePrecisionRange) {
  EXPECT_EQ(gamma_word(), be32_of(avconf_record("gamma_1.0")));
  std::string out = output_of([] { EXPECT_EQ(set_gamma(1.2), 0u); });
  EXPECT_EQ(out, "[cellAvconfExt] VideoOutSetGamma(1.20)\n");
  EXPECT_EQ(gamma_word(), be32_of(avconf_record("gamma_1.2")));
  // The 32-bit error has its top bit set, so widening it as a signed value to the 64-bit r3 fills
  // the upper half with ones.
  EXPECT_EQ(set_gamma(1.25), 0xFFFFFFFF8002B223ull);  // refused, sign-extended; the gamma stays
  EXPECT_EQ(gamma_word(), be32_of(avconf_record("gamma_1.2")));
  EXPECT_EQ(set_gamma(0.8), 0u);  // the lower bound is included
  EXPECT_EQ(gamma_word(), be32_of(avconf_record("gamma_0.8")));
  EXPECT_NE(set_gamma(0.79), 0u);
  // Floats near 1.2 lie about 1.19e-7 apart and 1.2f is about 1.20000005, so 1.2000001 rounds back
  // to it. A comparison made in double would refuse this value.
  EXPECT_EQ(set_gamma(1.2000001), 0u);  // rounds to the bound in single precision
  EXPECT_NE(set_gamma(1.2000003), 0u);  // the next float above it
  EXPECT_EQ(static_cast<u32>(cellVideoOutGetGamma(0, 0)), AVCONF_ERROR_NO_ADDRESS);

  // The main form reads the gamma from f2, with the same checks.
  ppu_context ctx{};
  // 3.0 would be refused, so success here means that f1 was not the register read.
  ctx.fpr[1] = 3.0;
  ctx.fpr[2] = 1.0;
  ppu_context* saved = host_thread()->current_ctx;
  // The typed call passes integers alone, so the handler has to find f2 through the host thread's
  // current context. It must be put back afterwards, because ctx is a local of this test.
  host_thread()->current_ctx = &ctx;
  EXPECT_EQ(hle_typed<cellVideoOutSetGamma_main>::call(0, 0, 0, 0, 0, 0, 0, 0), 0u);
  ctx.fpr[2] = 1.5;
  EXPECT_EQ(hle_typed<cellVideoOutSetGamma_main>::call(0, 0, 0, 0, 0, 0, 0, 0), 0xFFFFFFFF8002B223ull);
  host_thread()->current_ctx = saved;
  EXPECT_EQ(gamma_word(), be32_of(avconf_record("gamma_1.0")));
}

TEST_F(Avconf, DisplayGammaIsReadOnce) {
  set_gamma(1.2);
  EXPECT_FLOAT_EQ(cellAvconfExt_display_gamma(), 1.2f);  // unset: the video-out gamma
  // The variable changes after the first read and has no effect until avconf_reset forgets the
  // cached value. The 2.2 then returned lies above the setter's limit of 1.2, so that limit does
  // not apply to the variable.
  host_env_set("PS3_DISPLAY_GAMMA", "2.2");
  EXPECT_FLOAT_EQ(cellAvconfExt_display_gamma(), 1.2f);  // already read
  avconf_reset();
  EXPECT_FLOAT_EQ(cellAvconfExt_display_gamma(), 2.2f);
  host_env_set("PS3_DISPLAY_GAMMA", "0.5");
  EXPECT_FLOAT_EQ(cellAvconfExt_display_gamma(), 2.2f);
  // The environment belongs to the whole process and TearDown leaves this variable alone.
  host_env_unset("PS3_DISPLAY_GAMMA");
}

TEST_F(Avconf, VideoExportRunsItsCallbackBeforeReturning) {
  EXPECT_EQ(static_cast<u32>(cellVideoExportStart(0, 0, 0, CB, 0x55)), VIDEOEXPORT_ERROR_NOT_INITIALIZED);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(cellVideoExportInit(), 0);
  EXPECT_EQ(static_cast<u32>(cellVideoExportInit()), VIDEOEXPORT_ERROR_ALREADY_INITIALIZED);
  bool ran_inside = false;
  // The recorder runs this action when the callback at CB is called. The flag is checked straight
  // after Start returns, so a callback merely queued for later would fail the test.
  call_recorder::get().actions[CB] = [&](const recorded_call&) { ran_inside = true; };
  EXPECT_EQ(static_cast<u32>(cellVideoExportStart(0, 0, 0, CB, 0x55)), VIDEOEXPORT_ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(ran_inside);
  // calls() has to hand over the list and empty it, since the start without a callback below
  // expects no recorded calls.
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].opd, CB);
  EXPECT_EQ(c[0].a[0], VIDEOEXPORT_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(c[0].a[1], 0x55u);
  EXPECT_EQ(static_cast<u32>(cellVideoExportStart(0, 0, 0, 0, 0x55)), VIDEOEXPORT_ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(cellVideoExportAbort(), 0);
  EXPECT_EQ(static_cast<u32>(cellVideoExportGetProgress(0)), VIDEOEXPORT_ERROR_NO_ADDRESS);
  EXPECT_EQ(cellVideoExportGetProgress(OUT), 0);
  EXPECT_EQ(kit_read32(OUT), 0u);
  EXPECT_EQ(cellVideoExportEnd(), 0);
  EXPECT_EQ(static_cast<u32>(cellVideoExportAbort()), VIDEOEXPORT_ERROR_NOT_INITIALIZED);
}

TEST_F(Avconf, UploadAndPostProcessingCodes) {
  EXPECT_EQ(static_cast<u32>(cellVideoUploadStart()), VIDEOUPLOAD_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(static_cast<u32>(cellVideoUploadGetStatus(OUT)), VIDEOUPLOAD_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(cellVideoUploadInit(), 0);
  EXPECT_EQ(static_cast<u32>(cellVideoUploadInit()), VIDEOUPLOAD_ERROR_ALREADY_INITIALIZED);
  EXPECT_EQ(static_cast<u32>(cellVideoUploadStart()), VIDEOUPLOAD_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(cellVideoUploadCancel(), 0);
  EXPECT_EQ(static_cast<u32>(cellVideoUploadGetStatus(0)), VIDEOUPLOAD_ERROR_NO_ADDRESS);
  EXPECT_EQ(cellVideoUploadTerm(), 0);
  EXPECT_EQ(static_cast<u32>(cellVideoUploadCancel()), VIDEOUPLOAD_ERROR_NOT_INITIALIZED);

  EXPECT_EQ(cellVpostQuery(0, OUT), 0);
  EXPECT_EQ(kit_read32(OUT), 0x00100000u);
  EXPECT_EQ(static_cast<u32>(cellVpostQuery(0, 0)), VPOST_ERROR_ARG);
  const u32 cfg = OUT + 0x100, handle = OUT + 0x80;
  // Handles are given out from 0 upwards, and the four taken here are all there are.
  for (u32 i = 0; i < 4; i++) {
    EXPECT_EQ(cellVpostInit(cfg, 0, handle), 0);
    EXPECT_EQ(kit_read32(handle), i);
  }
  EXPECT_EQ(static_cast<u32>(cellVpostInit(cfg, 0, handle)), VPOST_ERROR_NO_HANDLE);
  // No handle is free at this point, yet the missing configuration is what gets reported, so
  // arguments are checked first.
  EXPECT_EQ(static_cast<u32>(cellVpostInit(0, 0, handle)), VPOST_ERROR_ARG);
  EXPECT_EQ(cellVpostExec(2, 0, cfg, 0, cfg), 0);
  EXPECT_EQ(static_cast<u32>(cellVpostExec(2, 0, 0, 0, cfg)), VPOST_ERROR_ARG);
  EXPECT_EQ(cellVpostEnd(1), 0);
  EXPECT_EQ(static_cast<u32>(cellVpostEnd(1)), VPOST_ERROR_BAD_HANDLE);
  // 4 is the first number past the valid handles 0 to 3.
  EXPECT_EQ(static_cast<u32>(cellVpostEnd(4)), VPOST_ERROR_BAD_HANDLE);
  EXPECT_EQ(static_cast<u32>(cellVpostExec(1, 0, cfg, 0, cfg)), VPOST_ERROR_BAD_HANDLE);
  EXPECT_EQ(cellVpostInit(cfg, 0, handle), 0);  // the freed handle is the first free again
  EXPECT_EQ(kit_read32(handle), 1u);
}

}  // namespace
