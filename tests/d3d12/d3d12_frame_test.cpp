// The frame end on the stand-in device: the scanned-out guest image on the back buffer,
// its bounds, and the TOLVANE dumps written from the back buffer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "d3d12/d3d12.h"
#include "d3d12/d3d12_standin_device.h"
#include "d3d12/d3d12_state.h"
#include "guest_kit.h"
#include "host/host.h"

namespace {

constexpr u32 k_local = 0xC0000000, k_local_size = 0x0F900000;

struct scanout_fake {
  bool set;
  u32 offset, pitch, width, height;
};
scanout_fake g_scan{};
bool fake_scanout(u32* offset, u32* pitch, u32* width, u32* height) {
  if (!g_scan.set) return false;
  *offset = g_scan.offset;
  *pitch = g_scan.pitch;
  *width = g_scan.width;
  *height = g_scan.height;
  return true;
}
void fake_window(u32* address, u32* size) {
  *address = k_local;
  *size = k_local_size;
}
u32 zero() { return 0; }
bool open_headless(u32, u32, const char*, u64* w) {
  *w = 7;
  return true;
}
void no_destroy() {}
void no_title(const char*) {}

// The pattern the demo's "scanout" scene draws: red x, green y, blue x XOR y.
void write_pattern(u32 offset, u32 pitch, u32 width, u32 height) {
  std::vector<u8> row(pitch);
  for (u32 y = 0; y < height; ++y) {
    for (u32 x = 0; x < width; ++x) {
      const u8 px[4] = {0, static_cast<u8>(x), static_cast<u8>(y), static_cast<u8>(x ^ y)};
      std::memcpy(&row[x * 4], px, 4);
    }
    if (k_local_size - offset - y * pitch >= width * 4) kit_write_bytes(k_local + offset + y * pitch, row.data(), width * 4);
  }
}

struct D3d12Frame : ::testing::Test {
  d3d12_window_ops saved_window{};
  d3d12_gcm_view saved_gcm{};
  void SetUp() override {
    kit_guest_space();
    saved_window = g_d3d12_window;
    saved_gcm = g_d3d12_gcm;
    g_d3d12_window = {open_headless, no_destroy, no_title};
    g_scan = {};
  }
  void TearDown() override {
    g_d3d12_window = saved_window;
    g_d3d12_gcm = saved_gcm;
    for (const char* e : {"TOLVANE_DUMP", "TOLVANE_DUMP_DIR", "TOLVANE_DUMP_SKIP", "TOLVANE_DUMP_EVERY", "SCANOUT_FB"})
      host_env_unset(e);
    d3d12_switches_test_reset();
    d3d12_state_reset();
  }
  void bring_up() {
    d3d12_standin_install({});
    d3d12_switches_test_reset();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(rsx_backend_init(1280, 720, "t"), 0);
    ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    g_d3d12_gcm = {zero, zero, nullptr, fake_scanout, fake_window};
  }
  // One presenting replay; the back buffer it drew.
  const u8* frame() {
    const d3d12_handle bb = g_d3d12.back_buffers[g_d3d12.frame_index & 1];
    render_frame();
    return d3d12_standin_memory(bb);
  }
  static std::vector<u8> pixel(const u8* bb, u32 x, u32 y) {
    const u8* p = bb + (static_cast<std::size_t>(y) * 1280 + x) * 4;
    return {p[0], p[1], p[2], p[3]};
  }
};

const std::vector<u8> k_clear = {0, 0, 26, 255};  // (0, 0, 0.1, 1) as bytes

TEST_F(D3d12Frame, ScanOutShowsTheGuestImageOnFramesWithoutRecords) {
  bring_up();
  write_pattern(0x100000, 512, 100, 40);
  g_scan = {true, 0x100000, 512, 100, 40};
  const u8* bb = frame();
  ASSERT_NE(bb, nullptr);
  for (u32 y : {0u, 1u, 39u})
    for (u32 x : {0u, 7u, 99u})
      EXPECT_EQ(pixel(bb, x, y), (std::vector<u8>{static_cast<u8>(x), static_cast<u8>(y), static_cast<u8>(x ^ y), 255}))
          << x << "," << y;
  EXPECT_EQ(pixel(bb, 100, 0), k_clear);  // beside the image: the frame's clear
  EXPECT_EQ(pixel(bb, 0, 40), k_clear);
  EXPECT_EQ(d3d12_standin_state(g_d3d12.back_buffers[0]), D3D12_ST_PRESENT);
  EXPECT_EQ(d3d12_standin_state_errors(), 0u);
}

TEST_F(D3d12Frame, NoScanOutWithRecordsWithoutABufferOrSwitchedOff) {
  struct row {
    const char* name;
    bool records, registered;
    const char* scanout_env;
  };
  for (const row& w : {row{"records", true, true, nullptr}, row{"no buffer", false, false, nullptr},
                       row{"SCANOUT_FB=0", false, true, "0"}}) {
    SCOPED_TRACE(w.name);
    if (w.scanout_env) host_env_set("SCANOUT_FB", w.scanout_env);
    bring_up();
    write_pattern(0, 512, 100, 40);
    g_scan = {w.registered, 0, 512, 100, 40};
    if (w.records) {
      rsx_draw_record& r = g_d3d12.records[g_d3d12.record_count++];
      r = {};
      r.guest_shaders = 1;  // an on-screen draw
    }
    const u8* bb = frame();
    ASSERT_NE(bb, nullptr);
    EXPECT_EQ(pixel(bb, 5, 5), k_clear);
    host_env_unset("SCANOUT_FB");
  }
}

TEST_F(D3d12Frame, ScanOutRowsOutsideLocalMemoryReadAsZero) {
  bring_up();
  // Rows from 2 on lie past the end of local memory (and wrap the 32-bit space).
  const u32 offset = k_local_size - 2 * 4096;
  write_pattern(offset, 4096, 64, 2);
  g_scan = {true, offset, 4096, 64, 600};
  const u8* bb = frame();
  ASSERT_NE(bb, nullptr);
  EXPECT_EQ(pixel(bb, 3, 1), (std::vector<u8>{3, 1, 2, 255}));
  EXPECT_EQ(pixel(bb, 3, 2), (std::vector<u8>{0, 0, 0, 255}));
  EXPECT_EQ(pixel(bb, 3, 599), (std::vector<u8>{0, 0, 0, 255}));
  // A pitch that wraps the address space past 4 GiB reads zeros too, never host memory.
  g_scan = {true, 0x1000, 0x80000000u, 64, 4};
  const u8* bb2 = frame();
  EXPECT_EQ(pixel(bb2, 0, 1), (std::vector<u8>{0, 0, 0, 255}));
}

// The atlas: uploaded when first bound, again only when marked dirty or resized (the
// old texture and upload buffer deferred, not released at once), its rows packed in
// guest memory; what lies past the 32-bit space reads as zeros.
TEST_F(D3d12Frame, AtlasUploadsWhenNewDirtyOrResized) {
  bring_up();
  const u32 ea = 0x00300000;
  const u8 rows[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  kit_write_bytes(ea, rows, sizeof rows);
  d3d12_atlas_texture& a = g_d3d12.capture.atlas;
  auto bind = [&](u32 address, u32 w, u32 h) {
    if (a.width != w || a.height != h) a.uploaded = false;
    a = {address, w, h, a.uploaded, true, true};
  };
  auto texels = [&](u32 n) {
    const u8* m = d3d12_standin_memory(g_d3d12.atlas_texture);
    return m ? std::vector<u8>(m, m + n) : std::vector<u8>{};
  };
  ::testing::internal::CaptureStdout();
  frame();  // nothing bound: no atlas
  EXPECT_EQ(g_d3d12.atlas_texture, 0u);
  bind(ea, 4, 3);
  frame();
  const d3d12_handle first = g_d3d12.atlas_texture;
  ASSERT_NE(first, 0u);
  EXPECT_EQ(texels(12), std::vector<u8>(rows, rows + 12));
  EXPECT_EQ(d3d12_standin_state(first), D3D12_ST_PIXEL_SHADER_RESOURCE);
  EXPECT_TRUE(a.uploaded);
  EXPECT_FALSE(a.dirty);
  frame();  // unchanged: kept
  EXPECT_EQ(g_d3d12.atlas_texture, first);
  struct rebind_case {
    const char* name;
    u32 width, height;
    std::vector<u8> expect;
  };
  for (const rebind_case& c : {rebind_case{"dirty again", 4, 3, std::vector<u8>(rows, rows + 12)},
                               rebind_case{"resized, one row", 6, 1, {1, 2, 3, 4, 5, 6}}}) {
    SCOPED_TRACE(c.name);
    const d3d12_handle before = g_d3d12.atlas_texture;
    const u32 live = d3d12_standin_live_objects();
    bind(ea, c.width, c.height);
    frame();
    EXPECT_NE(g_d3d12.atlas_texture, before);
    EXPECT_EQ(texels(c.width * c.height), c.expect);
    // The old pair waits in a deferred list: two objects more are alive than before.
    EXPECT_EQ(d3d12_standin_live_objects(), live + 2);
  }
  // A row that runs past 4 GiB: its guest bytes, then zeros.
  const u8 tail[] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
  kit_write_bytes(0xFFFFFFF8u, tail, sizeof tail);
  bind(0xFFFFFFF8u, 16, 1);
  frame();
  std::vector<u8> expect(tail, tail + 8);
  expect.resize(16, 0);
  EXPECT_EQ(texels(16), expect);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The first three uploads are logged, the fourth is not.
  EXPECT_NE(out.find("[D3D12] atlas uploaded (4x3 R8) -> textured\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[D3D12] atlas uploaded (6x1 R8) -> textured\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("(16x1 R8)"), std::string::npos) << out;
  EXPECT_EQ(d3d12_standin_state_errors(), 0u);
}

std::vector<u8> read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}
u32 le32(const std::vector<u8>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<u32>(b[at + 3]) << 24);
}

TEST_F(D3d12Frame, DumpsWriteTheBackBufferAsBottomUpBmp) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("d3d12_dump_" + std::to_string(host_perf_counter()));
  std::filesystem::create_directories(dir);
  host_env_set("TOLVANE_DUMP", "2");
  host_env_set("TOLVANE_DUMP_DIR", dir.string().c_str());
  host_env_set("TOLVANE_DUMP_EVERY", "3");
  bring_up();
  write_pattern(0, 512, 100, 40);
  g_scan = {true, 0, 512, 100, 40};
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 6; ++i) frame();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Frames 1 and 4 are dumped (every third), then the count of 2 is spent.
  EXPECT_NE(out.find("frame_000.bmp (1280x720)"), std::string::npos) << out;
  EXPECT_NE(out.find("frame_001.bmp (1280x720)"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "frame_002.bmp"));
  EXPECT_EQ(g_d3d12.dump.count, 0u);
  const std::vector<u8> bmp = read_file(dir / "frame_000.bmp");
  ASSERT_EQ(bmp.size(), 54u + 1280 * 3 * 720);
  EXPECT_EQ(bmp[0], 'B');
  EXPECT_EQ(bmp[1], 'M');
  EXPECT_EQ(le32(bmp, 2), bmp.size());
  EXPECT_EQ(le32(bmp, 10), 54u);
  EXPECT_EQ(le32(bmp, 18), 1280u);
  EXPECT_EQ(le32(bmp, 22), 720u);
  // The image's top row is the file's last; bytes blue, green, red.
  const std::size_t top = 54 + static_cast<std::size_t>(719) * 1280 * 3;
  const u32 x = 9;
  EXPECT_EQ(bmp[top + x * 3 + 0], 9 ^ 0);
  EXPECT_EQ(bmp[top + x * 3 + 1], 0);
  EXPECT_EQ(bmp[top + x * 3 + 2], 9);
  EXPECT_EQ(bmp[54 + 0], 26);  // bottom-left: the clear colour's blue
  std::filesystem::remove_all(dir);
}

}  // namespace
