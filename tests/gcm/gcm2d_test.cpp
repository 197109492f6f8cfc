// The 2D engines driven by their methods, as the walker hands them over: blits against
// ImageMagick's own crop and sample of a source it made, a tiled main-memory source,
// swizzled placements, clipping, scaling, inline words, the refusals and the line
// coherence of the row copy.
#include <cstring>
#include <string>
#include <vector>

#include "gcm/gcm2d_internal.h"
#include "gcm/gcm_internal.h"
#include "gcm/gcm_reports.h"
#include "gcm/rsx_state.h"
#include "gcm_test_util.h"
#include "host/host.h"
#include "ppu/store_protocol.h"

namespace {

constexpr u32 IO_SIZE = 0x400000;         // IO offsets 0..4 MiB are GT_IO + offset
constexpr u32 SRC_IO = 0x100000;          // source image in main memory (IO offset)
constexpr u32 DST_IO = 0x200000;          // destination in main memory (IO offset)
constexpr u32 LOCAL_DST = 0x00400000;     // destination offset in local memory
constexpr u32 MAIN = 0xFEED0001, LOCAL = 0xFEED0000;

struct blit_args {
  u32 src_dma = MAIN, src_offset = SRC_IO, src_pitch = 256, in_w = 64, in_h = 48;
  u32 u = 0, v = 0;  // whole pixels (shifted to 12.4 here)
  u32 dst_dma = MAIN, dst_offset = DST_IO, dst_pitch = 0, surface_format = 0xA;
  u32 out_x = 0, out_y = 0, width = 0, height = 0;
  u32 ds = 0x100000, dt = 0x100000;
  u32 clip = 0, clip_size = 0;
  u32 format = 3;
};

class Gcm2d : public GcmTest {
 protected:
  void SetUp() override {
    GcmTest::SetUp();
    gcm2d_test_reset();
    ASSERT_EQ(cellGcmInit(GCM_MIN_COMMAND_SIZE, IO_SIZE, GT_IO), 0u);
  }
  void TearDown() override {
    spu_coherence_reset();
    gcm2d_test_reset();
    GcmTest::TearDown();
  }
  static void blit(const blit_args& a) {
    gcm2d_method(2, 0x0184, a.dst_dma);
    gcm2d_method(2, 0x0300, a.surface_format);
    gcm2d_method(2, 0x0304, a.dst_pitch << 16 | a.src_pitch);
    gcm2d_method(2, 0x030C, a.dst_offset);
    gcm2d_method(6, 0x0184, a.src_dma);
    gcm2d_method(6, 0x0300, a.format);
    gcm2d_method(6, 0x0308, a.clip);
    gcm2d_method(6, 0x030C, a.clip_size);
    gcm2d_method(6, 0x0310, a.out_y << 16 | a.out_x);
    gcm2d_method(6, 0x0314, a.height << 16 | a.width);
    gcm2d_method(6, 0x0318, a.ds);
    gcm2d_method(6, 0x031C, a.dt);
    gcm2d_method(6, 0x0400, a.in_h << 16 | a.in_w);
    gcm2d_method(6, 0x0404, a.src_pitch);
    gcm2d_method(6, 0x0408, a.src_offset);
    gcm2d_method(6, 0x040C, (a.v << 4) << 16 | (a.u << 4));
  }
  static std::vector<u8> fixture(const char* name) {
    return kit_file_bytes(kit_fixture_path((std::string("blit/") + name).c_str()));
  }
  static std::vector<u8> read_rows(u32 ea, u32 pitch, u32 row_bytes, u32 rows) {
    std::vector<u8> out(u64{row_bytes} * rows);
    for (u32 y = 0; y < rows; y++) kit_read_bytes(ea + y * pitch, out.data() + u64{y} * row_bytes, row_bytes);
    return out;
  }
  static void fill(u32 ea, u32 bytes, u8 value) {
    std::vector<u8> v(bytes, value);
    kit_write_bytes(ea, v.data(), bytes);
  }
  static u32 local(u32 offset) { return GCM_LOCAL_ADDRESS + offset; }
};

TEST_F(Gcm2d, BlitsEqualImageMagicksCropAndSample) {
  const std::vector<u8> src = fixture("src.rgba");
  ASSERT_EQ(src.size(), 64u * 48 * 4);
  kit_write_bytes(GT_IO + SRC_IO, src.data(), static_cast<u32>(src.size()));
  struct row {
    const char* what;
    const char* rowcopy;  // NV3089_ROWCOPY
    blit_args a;
    const char* oracle;
  } rows[] = {
      {"unscaled, row copy", "1", {}, "crop.rgba"},
      {"unscaled, per pixel", "0", {}, "crop.rgba"},
      {"2x", "1", {}, "sample2x.rgba"},
  };
  for (row& r : rows) {
    r.a.dst_pitch = 20 * 4;
    r.a.u = 5;
    r.a.v = 7;
    r.a.width = 20;
    r.a.height = 16;
  }
  rows[2].a.u = rows[2].a.v = 0;
  rows[2].a.width = 128;
  rows[2].a.height = 96;
  rows[2].a.dst_pitch = 128 * 4;
  rows[2].a.ds = rows[2].a.dt = 0x80000;
  for (const row& r : rows) {
    host_env_set("NV3089_ROWCOPY", r.rowcopy);
    gcm2d_test_reset();
    const std::vector<u8> expected = fixture(r.oracle);
    fill(GT_IO + DST_IO, static_cast<u32>(expected.size()), 0);
    const u32 gen = cellGcm_2d_write_gen();
    blit(r.a);
    EXPECT_EQ(read_rows(GT_IO + DST_IO, r.a.dst_pitch, r.a.width * 4, r.a.height), expected) << r.what;
    EXPECT_EQ(cellGcm_2d_write_gen(), gen + 1) << r.what;
  }
  host_env_unset("NV3089_ROWCOPY");
}

TEST_F(Gcm2d, TiledMainMemorySourceReadsBackLinear) {
  const std::vector<u8> src = fixture("src.rgba");
  const u32 pitch = 0x200;
  ASSERT_EQ(cellGcmSetTile(0, 1, SRC_IO, 0x10000, pitch, 0, 0, 0), 0u);
  ASSERT_EQ(cellGcmBindTile(0), 0u);
  for (u32 y = 0; y < 48; y++)
    ASSERT_TRUE(rsx_tile_write_rect(k_gcm2d_accessor, 1, SRC_IO + y * pitch, src.data() + y * 256, 256));
  ASSERT_NE(read_rows(GT_IO + SRC_IO, pitch, 256, 48), src);  // the tiling moved bytes
  blit_args a;
  a.src_pitch = pitch;
  a.dst_dma = LOCAL;
  a.dst_offset = LOCAL_DST;
  a.dst_pitch = 256;
  a.width = 64;
  a.height = 48;
  blit(a);
  EXPECT_EQ(read_rows(local(LOCAL_DST), 256, 256, 48), src);
  // Through the swizzled path too (64 x 64 target; rows past the source read as the tiled bytes).
  gcm2d_method(4, 0x0300, 6u << 24 | 6u << 16 | 0xA);
  gcm2d_method(4, 0x0304, LOCAL_DST);
  a.height = 64;
  a.in_h = 64;
  blit(a);
  // Source pixel (3, 5) lands at element interleave(3, 5) = 0b100111 = 39.
  EXPECT_EQ(kit_read32(local(LOCAL_DST) + 39 * 4), be_load32(src.data() + 5 * 256 + 3 * 4));
}

TEST_F(Gcm2d, SwizzledPlacements) {
  struct row {
    u32 log2_w, log2_h;
    u32 x, y, element;
  } rows[] = {
      {8, 8, 1, 0, 1}, {8, 8, 0, 1, 2}, {8, 8, 2, 2, 12}, {8, 8, 255, 255, 65535},
      {9, 8, 256, 0, 65536}, {9, 8, 257, 1, 65536 + 3}, {8, 9, 0, 256, 65536},
  };
  for (const row& r : rows) {
    gcm2d_test_reset();
    const u32 w = 1u << r.log2_w, h = 1u << r.log2_h;
    kit_write32(GT_IO + SRC_IO + r.y * w * 4 + r.x * 4, r.y << 16 | r.x);
    gcm2d_method(4, 0x0300, r.log2_h << 24 | r.log2_w << 16 | 0xA);
    gcm2d_method(4, 0x0304, LOCAL_DST);
    blit_args a;
    a.src_pitch = w * 4;
    a.in_w = w;
    a.in_h = h;
    a.dst_pitch = w * 4;
    a.width = w;
    a.height = h;
    blit(a);
    EXPECT_EQ(kit_read32(local(LOCAL_DST) + r.element * 4), r.y << 16 | r.x) << r.log2_w << "x" << r.log2_h << " " << r.x << "," << r.y;
  }
}

TEST_F(Gcm2d, SwizzledBlitRefusesHugeLog2AndTheTopOfTheGuestSpace) {
  kit_write32(GT_IO + SRC_IO, 0x11111111);
  struct row {
    u32 log2_w, log2_h, offset, probe;  // probe: an address that must keep its word
  } rows[] = {
      {13, 13, LOCAL_DST, local(LOCAL_DST)},
      {32, 0, LOCAL_DST, local(LOCAL_DST)},
      {8, 8, 0x3FFF0000, 0xFFFFFFFC},  // 256 KiB from 0xFFFF0000 passes 4 GiB
  };
  for (const row& r : rows) {
    gcm2d_test_reset();
    kit_write32(r.probe, 0xCAFEF00D);
    gcm2d_method(4, 0x0300, r.log2_h << 24 | r.log2_w << 16 | 0xA);
    gcm2d_method(4, 0x0304, r.offset);
    blit_args a;
    a.dst_dma = LOCAL;
    a.dst_offset = LOCAL_DST + 0x100000;
    a.dst_pitch = 4;
    a.width = r.log2_w < 32 ? 1u << r.log2_w : 1;  // x86 shifts by 32 mod 32: a width of 1 would pass
    a.height = 1u << r.log2_h;
    blit(a);
    EXPECT_EQ(kit_read32(r.probe), 0xCAFEF00Du) << r.log2_w << "x" << r.log2_h;
  }
}

TEST_F(Gcm2d, ClipAndScaleSelectColumns) {
  for (u32 x = 0; x < 32; x++) kit_write32(GT_IO + SRC_IO + x * 4, 0x100 + x);
  struct row {
    const char* what;
    u32 clip, clip_size, ds;
    std::vector<u32> expected;  // destination words 0..15 (0xEEEEEEEE untouched)
  } rows[] = {
      {"clip 0: whole row", 0, 0, 0x100000, {}},
      {"clip (10, 0, 5, 0): columns 10-14", 10, 5, 0x100000, {}},
      {"ds/dx 0.5: each column twice", 0, 0, 0x80000, {}},
  };
  for (u32 x = 0; x < 16; x++) {
    rows[0].expected.push_back(0x100 + x);
    rows[1].expected.push_back(x >= 10 && x < 15 ? 0x100 + x : 0xEEEEEEEE);
    rows[2].expected.push_back(0x100 + x / 2);
  }
  for (const row& r : rows) {
    fill(GT_IO + DST_IO, 64, 0xEE);
    blit_args a;
    a.in_w = 32;
    a.in_h = 1;
    a.dst_pitch = 64;
    a.width = 16;
    a.height = 1;
    a.clip = r.clip;
    a.clip_size = r.clip_size;
    a.ds = r.ds;
    blit(a);
    std::vector<u32> got;
    for (u32 x = 0; x < 16; x++) got.push_back(kit_read32(GT_IO + DST_IO + x * 4));
    EXPECT_EQ(got, r.expected) << r.what;
  }
}

TEST_F(Gcm2d, SmallerPixelFormatsAndSkippedFormats) {
  kit_write32(GT_IO + SRC_IO, 0xA1B2C3D4);
  struct row {
    u32 format, surface_format;
    u32 expected;  // the destination's first word after a 1 x 1 blit onto 0xEEEEEEEE
  } rows[] = {
      {7, 4, 0xA1B2EEEE},   // 2 bytes per pixel when the surface agrees
      {8, 1, 0xA1EEEEEE},   // 1 byte
      {7, 0xA, 0xA1B2C3D4}, // disagreeing surface: 4 bytes
      {13, 0xA, 0xA1B2C3D4},
      {5, 0xA, 0xEEEEEEEE}, // skipped: nothing written
  };
  for (const row& r : rows) {
    fill(GT_IO + DST_IO, 16, 0xEE);
    const u32 gen = cellGcm_2d_write_gen();
    blit_args a;
    a.format = r.format;
    a.surface_format = r.surface_format;
    a.dst_pitch = 16;
    a.width = 1;
    a.height = 1;
    a.ds = a.dt = 0x80000;  // per pixel
    blit(a);
    EXPECT_EQ(kit_read32(GT_IO + DST_IO), r.expected) << r.format;
    EXPECT_EQ(cellGcm_2d_write_gen(), gen + (r.format == 5 ? 0 : 1)) << r.format;
  }
}

TEST_F(Gcm2d, ZeroSizesDoNothing) {
  kit_write32(GT_IO + SRC_IO, 1);
  for (u32 which = 0; which < 4; which++) {
    kit_write32(GT_IO + DST_IO, 0xEEEEEEEE);
    blit_args a;
    a.dst_pitch = which == 0 ? 0 : 16;
    a.src_pitch = which == 1 ? 0 : 256;
    a.width = which == 2 ? 0 : 1;
    a.height = which == 3 ? 0 : 1;
    blit(a);
    EXPECT_EQ(kit_read32(GT_IO + DST_IO), 0xEEEEEEEEu) << which;
  }
}

TEST_F(Gcm2d, InlineWordsWrapAtTheOutputWidth) {
  gcm2d_method(2, 0x0184, LOCAL);
  gcm2d_method(2, 0x0188, MAIN);  // the later context wins
  EXPECT_EQ(g_gcm2d.surface.dma, MAIN);
  gcm2d_method(2, 0x0304, 64u << 16);
  gcm2d_method(2, 0x030C, DST_IO);
  gcm2d_method(4, 0x0304, 2u << 16 | 1);  // point (1, 2)
  gcm2d_method(4, 0x0308, 1u << 16 | 4);  // 4 wide
  const u32 gen = cellGcm_2d_write_gen();
  for (u32 i = 0; i < 5; i++) gcm2d_method(4, 0x0400 + 4 * i, 0x500 + i);
  EXPECT_EQ(kit_read32(GT_IO + DST_IO + 2 * 64 + 4), 0x500u);
  EXPECT_EQ(kit_read32(GT_IO + DST_IO + 2 * 64 + 16), 0x503u);
  EXPECT_EQ(kit_read32(GT_IO + DST_IO + 3 * 64 + 4), 0x504u);  // the fifth word starts the next row
  EXPECT_EQ(cellGcm_2d_write_gen(), gen + 5);
  // Once a swizzled format is set on subchannel 5, its 0x0304 is the swizzled offset.
  gcm2d_method(5, 0x0300, 0x00080008);
  gcm2d_method(5, 0x0304, 0x1234);
  gcm2d_method(4, 0x0304, 0x00070007);
  EXPECT_EQ(g_gcm2d.swizzle.offset, 0x1234u);
  EXPECT_EQ(g_gcm2d.inline_image.point, 0x00070007u);
}

TEST_F(Gcm2d, LocationsResolveAndRefuse) {
  EXPECT_EQ(gcm2d_location_to_host(true, SRC_IO, 4), vm_base + GT_IO + SRC_IO);
  EXPECT_EQ(gcm2d_location_to_host(true, 0x0F000000, 4), vm_base + GCM_LOCAL_ADDRESS + 0x0F000000);  // unmapped: local
  EXPECT_EQ(gcm2d_location_to_host(false, 0x10, 4), vm_base + GCM_LOCAL_ADDRESS + 0x10);
  EXPECT_EQ(gcm2d_location_to_host(false, 0x10, 0), nullptr);
  EXPECT_EQ(gcm2d_location_to_host(false, 0x3FFFFFF0, 0x20), nullptr);  // passes 4 GiB
}

// The row copy into watched lines: under the lock-line lock, one notification per
// watched line of the row, the data already in place when the watcher runs.
TEST_F(Gcm2d, RowCopyNotifiesEachWatchedLineOnce) {
  for (u32 x = 0; x < 64; x++) kit_write32(GT_IO + SRC_IO + x * 4, 0x900 + x);
  struct watch {
    spu_line_watcher record;
    u32 line;
    u32 calls = 0;
    u32 seen = 0;  // the first word of the line when notified
  } watches[3];
  const u32 lines[3] = {GT_IO + DST_IO + 0x80, GT_IO + DST_IO + 0x100, GT_IO + DST_IO + 0x400};  // the last is outside
  spu_lockline_lock();
  for (u32 i = 0; i < 3; i++) {
    watches[i].line = lines[i];
    spu_line_watch_add(&watches[i].record, lines[i], [](void* o) {
      watch* w = static_cast<watch*>(o);
      w->calls++;
      w->seen = kit_read32(w->line);
    }, &watches[i]);
  }
  spu_lockline_unlock();
  blit_args a;
  a.in_w = 64;
  a.in_h = 1;
  a.dst_pitch = 256;
  a.width = 64;  // 256 bytes: lines DST_IO + 0 and + 0x80 ... the row covers 0x000-0x0FF
  a.height = 2;  // the second row covers 0x100-0x1FF
  blit(a);
  EXPECT_EQ(watches[0].calls, 1u);
  EXPECT_EQ(watches[0].seen, 0x900u + 32);
  EXPECT_EQ(watches[1].calls, 1u);
  EXPECT_EQ(watches[2].calls, 0u);
  // The guest copy on its own: one notification per watched line.
  std::vector<u8> bytes(0x200, 0x5A);
  gcm2d_guest_copy(vm_base + GT_IO + DST_IO, bytes.data(), 0x181);
  EXPECT_EQ(watches[0].calls, 2u);
  EXPECT_EQ(watches[1].calls, 2u);
  EXPECT_EQ(watches[2].calls, 0u);
  EXPECT_EQ(kit_read8(GT_IO + DST_IO + 0x180), 0x5A);
  spu_lockline_lock();
  for (auto& w : watches) spu_line_watch_remove(&w.record);
  spu_lockline_unlock();
}

TEST_F(Gcm2d, SubchannelsZeroAndOneAreOnlyLogged) {
  const gcm2d_state before = g_gcm2d;
  gcm2d_method(0, 0x0184, 1);
  gcm2d_method(1, 0x040C, 1);
  EXPECT_EQ(std::memcmp(&before, &g_gcm2d, sizeof before), 0);
}

// The live-draw path sees each blit first (only with its switch on); the CPU blit runs
// in any case.
TEST_F(Gcm2d, LiveDrawIsOfferedEachBlitFirst) {
  static std::vector<std::string> offered;
  static i32 resolve_answer;
  const auto install = [] {
  g_rsx_live_hooks.blit = [](bool sm, u32 so, u32 sp, bool dm, u32 d, u32 dp, u32 w, u32 h) {
    offered.push_back("blit " + std::to_string(sm) + " " + std::to_string(so) + " " + std::to_string(sp) + " " +
                      std::to_string(dm) + " " + std::to_string(d) + " " + std::to_string(dp) + " " +
                      std::to_string(w) + "x" + std::to_string(h));
  };
  g_rsx_live_hooks.resolve = [](bool, u32, u32, u32 ds, u32, bool, u32, u32, u32 x, u32, u32 w, u32) {
    offered.push_back("resolve " + std::to_string(ds) + " " + std::to_string(x) + " " + std::to_string(w));
    return resolve_answer;
  };
  g_rsx_live_hooks.display_resolve = [](bool, u32 so, bool, u32 d) {
    offered.push_back("display " + std::to_string(so) + " " + std::to_string(d));
  };
  };
  kit_write32(GT_IO + SRC_IO + 2 * 256 + 3 * 4, 0x77);
  blit_args a;
  a.u = 3;
  a.v = 2;
  a.out_x = 1;
  a.out_y = 1;
  a.dst_pitch = 64;
  a.width = 4;
  a.height = 2;
  struct row {
    const char* live;
    u32 ds;
    i32 answer;
    std::vector<std::string> expected;
  } rows[] = {
      {"0", 0x100000, 0, {}},
      {"1", 0x100000, 0, {"blit 1 1049100 256 1 2097220 64 4x2"}},
      {"1", 0x80000, 1, {"resolve 524288 1 4"}},
      {"1", 0x80000, 0, {"resolve 524288 1 4"}},  // refused, but the point is not the origin
  };
  for (const row& r : rows) {
    host_env_set("RSX_LIVE_DRAW", r.live);
    rsx_method_test_reset();  // re-reads the switch (and forgets the hooks)
    install();
    offered.clear();
    resolve_answer = r.answer;
    kit_write32(GT_IO + DST_IO + 64 + 4, 0);
    a.ds = a.dt = r.ds;
    blit(a);
    EXPECT_EQ(offered, r.expected) << r.live << " " << r.ds;
    EXPECT_EQ(kit_read32(GT_IO + DST_IO + 64 + 4), 0x77u);  // the CPU blit ran
  }
  // A refused resolve from the origin goes on as a display-buffer resolve.
  offered.clear();
  a.u = a.v = a.out_x = a.out_y = 0;
  blit(a);
  EXPECT_EQ(offered, (std::vector<std::string>{"resolve 524288 0 4", "display 1048576 2097152"}));
  host_env_unset("RSX_LIVE_DRAW");
  g_rsx_live_hooks = rsx_live_hooks{};
  rsx_method_test_reset();
}

}  // namespace
