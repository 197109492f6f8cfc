// RSX captures: the RSX_CAP schedule and the trigger file, the manifest of a frame of
// clears, fragment-program files, and texture dumps as 24-bit BMPs, on the stand-in device.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "d3d12/d3d12_record.h"
#include "d3d12/d3d12_standin_device.h"
#include "d3d12/d3d12_state.h"
#include "d3d12/d3d12_target.h"
#include "gcm/rsx_state.h"
#include "guest_kit.h"
#include "host/host.h"

namespace {

rsx_state g_state;
// Only offset 0 counts as a display buffer, so the colour offsets used by the cases are offscreen
// targets.
u32 display_at_0(u32 offset) { return offset == 0 ? 1 : 0; }

// A text file's lines joined by "\n" (the capture writes text files in text mode: CRLF
// on Windows).
std::string read_text(const std::string& path) {
  // A file that cannot be opened gives an empty string, so a missing capture shows up as a failed
  // comparison.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string t = ss.str();
  std::string out;
  for (char c : t)
    if (c != '\r') out += c;
  return out;
}
std::vector<u8> read_bytes(const std::string& path) { return kit_file_bytes(path); }
u32 le32(const std::vector<u8>& b, std::size_t at) {
  // The top byte is made unsigned before the shift; as an int, a value of 0x80 or more would reach
  // the sign bit. Reading byte by byte also needs no alignment.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<u32>(b[at + 3]) << 24);
}

struct D3d12Capture : ::testing::Test {
  void SetUp() override {
    d3d12_standin_install({});
    d3d12_state_reset();
    d3d12_targets_reset();  // the manifest lists every target another case left
    d3d12_capture_test_reset();
    d3d12_backend_state& s = g_d3d12;
    s.queue = 100;
    s.allocators[0] = 10;
    s.allocators[1] = 11;
    s.list = 20;
    g_d3d12_device->create_fence(0, &s.fence);
    g_d3d12_device->create_event(&s.fence_event);
    // This size appears as backbuffer=8x4 in the manifests.
    s.render_width = 8;
    s.render_height = 4;
    s.backend_ready = true;
    s.present_enable = true;
    dir = kit_test_dir();
    // Sends the capture directories into this case's own folder.
    host_env_set("RSX_CAP_DIR", dir.c_str());
    g_d3d12_capture_gcm.offset_is_display = display_at_0;
    rsx_state_reset(&g_state);
    g_state.surface.clip_width = 64;
    g_state.surface.clip_height = 32;
    g_state.surface.format = 0x148;
    // Comes back as ds=0x00800000 in the manifest lines.
    g_state.surface.zeta_offset = 0x800000;
    s.capture.rsx_state_ptr = &g_state;
  }
  void TearDown() override {
    // The variables go before the capture reset, so a schedule or trigger path does not carry over
    // to the next case.
    for (const char* v : {"RSX_CAP", "RSX_CAP_TRIG", "RSX_CAP_DIR"}) host_env_unset(v);
    d3d12_capture_test_reset();
    d3d12_state_reset();
  }
  // A texture of the stand-in holding bytes, in state.
  d3d12_handle texture(u32 w, u32 h, u32 format, const std::vector<u8>& bytes, d3d12_state state) {
    d3d12_handle t = 0;
    g_d3d12_device->create_resource(
        g_d3d12.device, {D3D12_HEAP_DEFAULT, true, w, h, static_cast<d3d12_format>(format), 0, state, false}, &t);
    std::memcpy(d3d12_standin_memory(t), bytes.data(), bytes.size());
    return t;
  }
  std::string dir;
};

TEST_F(D3d12Capture, ScheduleTakesFramesAtStartAndIntervals) {
  // Start frame, number of captures and interval: frames 300, 360 and 420.
  host_env_set("RSX_CAP", "300:3:60");
  d3d12_capture_switches_test_reset();
  std::vector<u64> taken;
  testing::internal::CaptureStdout();
  for (u64 n = 0; n < 500; ++n) {
    g_d3d12.render_count = n;
    // Frame 360 is empty, so its capture slips to 361. The next one is still due at 420, not 421,
    // because due frames are counted from the start frame and not from the last capture.
    const u32 records = n == 360 ? 0 : 1;  // a replay without records is not taken
    d3d12_capture_triggers(0, records);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  for (const char* line : {"[RSXCAP] frame 300 -> ", "[RSXCAP] frame 361 -> ", "[RSXCAP] frame 420 -> "})
    EXPECT_NE(out.find(line), std::string::npos) << out;
  // Directories are numbered by capture, not by frame. Only the start of the manifest is compared.
  EXPECT_EQ(read_text(dir + "/frame_00/manifest.txt").rfind("frame_count=300 draws=1 backbuffer=8x4\n", 0), 0u);
  EXPECT_EQ(read_text(dir + "/frame_01/manifest.txt").rfind("frame_count=361 ", 0), 0u);
  EXPECT_EQ(read_text(dir + "/frame_02/manifest.txt").rfind("frame_count=420 ", 0), 0u);
  // The loop runs past 480, so a fourth capture would have happened if the count of three were not
  // kept.
  EXPECT_FALSE(host_path_exists((dir + "/frame_03").c_str()));
}

TEST_F(D3d12Capture, TriggerFileTakesOneCaptureAndIsDeleted) {
  const std::string trig = dir + "/trigger";
  host_env_set("RSX_CAP_TRIG", trig.c_str());
  d3d12_capture_switches_test_reset();
  d3d12_capture_triggers(0, 50);  // no file: nothing
  EXPECT_FALSE(host_path_exists((dir + "/frame_00").c_str()));
  ASSERT_TRUE(kit_write_file(trig, {'x'}));
  // One record short of the 50 that a trigger needs. The file has to stay, so that the next large
  // enough replay can still take it.
  d3d12_capture_triggers(0, 49);  // too few records
  EXPECT_FALSE(host_path_exists((dir + "/frame_00").c_str()));
  testing::internal::CaptureStdout();
  d3d12_capture_triggers(0, 50);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(host_path_exists((dir + "/frame_00/manifest.txt").c_str()));
  EXPECT_FALSE(host_path_exists(trig.c_str()));
  // The same replay again, now without the file: a trigger gives one capture and no more.
  d3d12_capture_triggers(0, 50);
  EXPECT_FALSE(host_path_exists((dir + "/frame_01").c_str()));
}

TEST_F(D3d12Capture, ManifestOfClears) {
  g_state.surface.colour_offset[0] = 0x1000000;
  // The colour is packed as alpha, red, green, blue: 0x80, 0xFF, 0x40, 0x20. The manifest prints
  // red first and divides by 255, so 0x40 becomes 0.251 and 0x80 becomes 0.502.
  backend_clear(&g_d3d12, 0xF3, 0x80FF4020, 1.0f, 0);
  // With this value the extra offsets 1 and 2 are used and show up in the mrt field of the second
  // clear.
  g_state.surface.colour_target = 0x17;
  g_state.surface.colour_offset[1] = 0x1400000;
  g_state.surface.colour_offset[2] = 0x1800000;
  backend_clear(&g_d3d12, 0x10, 0xFF000000, 0.5f, 0);
  // No colour target: rt and all mrt fields print as 0 although the offsets are still set, and nc
  // becomes 1.
  g_state.surface.colour_target = 0;
  backend_clear(&g_d3d12, 0x03, 0, 0.25f, 7);
  g_d3d12.render_count = 12;
  testing::internal::CaptureStdout();
  // The last argument picks the directory, frame_04, while the frame number inside comes from
  // render_count.
  d3d12_rsx_capture(0, g_d3d12.record_count, 4);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[RSXCAP] frame 12 -> " + dir + "/frame_04 (3 ops)\n");
  EXPECT_EQ(read_text(dir + "/frame_04/manifest.txt"),
            "frame_count=12 draws=3 backbuffer=8x4\n"
            "--- ops ---\n"
            "op000 CLEAR rt=0x01000000 mrt=0x0/0x0/0x0 ds=0x00800000 nc=0 mask=0xF3 cz=1 "
            "cc=(1.000,0.251,0.125,0.502)\n"
            "op001 CLEAR rt=0x01000000 mrt=0x1400000/0x1800000/0x0 ds=0x00800000 nc=0 mask=0x10 cz=0.5 "
            "cc=(0.000,0.000,0.000,1.000)\n"
            "op002 CLEAR rt=0x00000000 mrt=0x0/0x0/0x0 ds=0x00800000 nc=1 mask=0x3 cz=0.25 "
            "cc=(0.000,0.000,0.000,0.000)\n");
}

TEST_F(D3d12Capture, FragmentProgramFilesSayTheTranslationFailed) {
  kit_guest_space();
  g_state.shader.program = 0x00123401;
  g_state.surface.colour_offset[0] = 0x1000000;
  // Two draws with the same program. The case does not raise record_count itself;
  // d3d12_state_snapshot has to, or op001 would be missing from the manifest.
  for (int i = 0; i < 2; ++i) {
    rsx_draw_record& r = g_d3d12.records[g_d3d12.record_count];
    r.vs_slot = -1;
    d3d12_state_snapshot(&r, false);
  }
  testing::internal::CaptureStdout();
  d3d12_rsx_capture(0, g_d3d12.record_count, 0);
  testing::internal::GetCapturedStdout();
  const std::string fp = read_text(dir + "/frame_00/fp_00123401.hlsl");
  // The file names op000, so the second draw with the same program does not replace what the first
  // one wrote. An instruction count of -1 goes with the failed translation.
  EXPECT_EQ(fp.rfind("/* op000 fp=0x00123401 ctrl=0x40 instrs=-1 ", 0), 0u) << fp;
  EXPECT_NE(fp.find(" */\n/* FAIL */\n"), std::string::npos) << fp;
  const std::string manifest = read_text(dir + "/frame_00/manifest.txt");
  EXPECT_NE(manifest.find("op001 DRAW  rt=0x01000000 "), std::string::npos) << manifest;
  EXPECT_NE(manifest.find(" fp=0x00123401 vs=-1 n=0 cmask=F blend=0 bk=0x0 "), std::string::npos) << manifest;
}

TEST_F(D3d12Capture, TextureDumpRowsArePaddedTo4Bytes) {
  std::vector<u8> px(5 * 2 * 4);
  for (u32 i = 0; i < 10; ++i) {
    // Red carries the texel's index times ten, so the order of rows and texels can be read from
    // the dump.
    px[4 * i] = static_cast<u8>(10 * i);  // red
    px[4 * i + 1] = 1;
    px[4 * i + 2] = 2;
    px[4 * i + 3] = 255;
  }
  const d3d12_handle t = texture(5, 2, D3D12_FMT_R8G8B8A8_UNORM, px, D3D12_ST_COPY_SOURCE);
  const std::string path = dir + "/five.bmp";
  d3d12_texture_dump_bmp(t, 5, 2, D3D12_FMT_R8G8B8A8_UNORM, D3D12_ST_COPY_SOURCE, 0, path.c_str());
  const std::vector<u8> bmp = read_bytes(path);
  // A 54-byte header, then two rows of 5 * 3 = 15 bytes, each padded to 16.
  ASSERT_EQ(bmp.size(), 54u + 16 * 2);
  // In a BMP header the width is at byte 18 and the size of the pixel data at byte 34.
  EXPECT_EQ(le32(bmp, 18), 5u);
  EXPECT_EQ(le32(bmp, 34), 32u);
  // The bottom row (texels 5-9) first: blue, green, red; then one zero byte.
  EXPECT_EQ((std::vector<u8>(bmp.begin() + 54, bmp.begin() + 70)),
            (std::vector<u8>{2, 1, 50, 2, 1, 60, 2, 1, 70, 2, 1, 80, 2, 1, 90, 0}));
  EXPECT_EQ(bmp[70 + 2], 0);  // the top row's first red
  // The dump has to leave the texture in the state it was given, without a wrong transition on the
  // way.
  EXPECT_EQ(d3d12_standin_state(t), D3D12_ST_COPY_SOURCE);
  EXPECT_EQ(d3d12_standin_state_errors(), 0u);
}

TEST_F(D3d12Capture, HalfFloatTargetsDumpTheirMagnitude) {
  // One texel: red -0.5, green 2.0 (clamped), blue -0.0, alpha 1.
  const u16 halves[4] = {0xB800, 0x4000, 0x8000, 0x3C00};
  std::vector<u8> px(8);
  std::memcpy(px.data(), halves, 8);
  constexpr u32 k_rgba16f = D3D12_FMT_R16G16B16A16_FLOAT;
  const d3d12_handle t = texture(1, 1, k_rgba16f, px, D3D12_ST_PIXEL_SHADER_RESOURCE);
  const std::string path = dir + "/half.bmp";
  d3d12_texture_dump_bmp(t, 1, 1, k_rgba16f, D3D12_ST_PIXEL_SHADER_RESOURCE, 1, path.c_str());
  const std::vector<u8> bmp = read_bytes(path);
  // One texel takes three bytes and is padded to four.
  ASSERT_EQ(bmp.size(), 54u + 4);
  // Blue, green, red, padding. The sign is dropped, so red -0.5 becomes 0.5 * 255 = 127.5, cut to
  // 127, and green 2.0 is held at 255.
  EXPECT_EQ((std::vector<u8>(bmp.begin() + 54, bmp.end())), (std::vector<u8>{0, 255, 127, 0}));
  // The copy needs another state than this one, so the texture has to be moved there and back.
  EXPECT_EQ(d3d12_standin_state(t), D3D12_ST_PIXEL_SHADER_RESOURCE);
  EXPECT_EQ(d3d12_standin_state_errors(), 0u);
}

}  // namespace

namespace {

// The key fields the capture lists for guest-shader draws, against a python3 reference
// of the key rules (tools/fixtures/render_keys.py) over states with blend, depth,
// stencil, cull, colour-mask, alpha-test and polygon-offset state.
TEST_F(D3d12Capture, ListedKeysMatchTheReference) {
  // Each line holds a word, 32 hex values, then two expected pieces of text, the parts separated
  // by " | ".
  std::ifstream in(kit_test_data() + "/render_keys.txt");
  ASSERT_TRUE(in) << "missing " << kit_test_data() << "/render_keys.txt";
  std::vector<std::string> expected;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream c(line);
    std::string word;
    c >> word;
    u32 v[32];
    // The order of the values is fixed by the assignments below, so it has to change together with
    // the reference file.
    for (u32& x : v) c >> std::hex >> x;
    // Every row starts from a reset state, so a field the row does not set cannot keep the
    // previous row's value.
    rsx_state_reset(&g_state);
    g_state.surface.colour_offset[0] = 0x1000000;
    g_state.cull = {v[0], v[1], v[2]};
    g_state.depth.zmin_max_control = v[3];
    g_state.depth.test_enable = v[4];
    g_state.depth.write_mask = v[5];
    g_state.depth.func = v[6];
    auto& st = g_state.stencil;
    st.test_enable = v[7];
    st.two_sided = v[8];
    st.func = v[9];
    st.ref = v[10];
    st.func_mask = v[11];
    st.write_mask = v[12];
    st.fail = v[13];
    st.zfail = v[14];
    st.zpass = v[15];
    st.back_func = v[16];
    st.back_fail = v[17];
    st.back_zfail = v[18];
    st.back_zpass = v[19];
    g_state.blend.enable = v[20];
    g_state.blend.sfactor = v[21];
    g_state.blend.dfactor = v[22];
    g_state.blend.equation = v[23];
    g_state.colour_mask.mask = v[24];
    g_state.alpha = {v[25], v[26], v[27], 0};
    g_state.polygon_offset.fill_enable = v[28];
    // The file gives these floats as raw bits; copying them keeps the exact value, where an
    // assignment would convert the integer.
    std::memcpy(&g_state.polygon_offset.bias, &v[29], 4);
    std::memcpy(&g_state.polygon_offset.scale_factor, &v[30], 4);
    g_state.surface.format = v[31];
    // All rows become draws of a single frame, and one capture after the loop lists them together.
    rsx_draw_record& r = g_d3d12.records[g_d3d12.record_count];
    r = {};
    r.vs_slot = -1;
    d3d12_state_snapshot(&r, false);
    // Drops the inputs and keeps both expected pieces with the separator between them.
    const std::size_t bar = line.find(" | ");
    expected.push_back(line.substr(bar + 3));
  }
  // Keeps the case from passing on an empty or cut-off reference file.
  ASSERT_GT(expected.size(), 100u);
  testing::internal::CaptureStdout();
  d3d12_rsx_capture(0, g_d3d12.record_count, 0);
  testing::internal::GetCapturedStdout();
  std::istringstream manifest(read_text(dir + "/frame_00/manifest.txt"));
  u32 i = 0;
  while (std::getline(manifest, line)) {
    // Skips the header lines and any operation that is not a draw, so i counts draws only.
    if (line.rfind("op", 0) != 0 || line.find(" DRAW ") == std::string::npos) continue;
    // Stops before the index below if the manifest lists more draws than there are rows.
    ASSERT_LT(i, expected.size());
    const std::string& want = expected[i];
    const std::size_t bar = want.find(" | ");
    // The two pieces are looked for separately because other fields may stand between them in the
    // manifest line.
    EXPECT_NE(line.find(want.substr(0, bar)), std::string::npos) << "op " << i << ": " << line << "\nwant " << want;
    EXPECT_NE(line.find(want.substr(bar + 3)), std::string::npos) << "op " << i << ": " << line << "\nwant " << want;
    ++i;
  }
  // Catches a manifest that ends early, which the loop alone would not notice.
  EXPECT_EQ(i, expected.size());
}

}  // namespace
