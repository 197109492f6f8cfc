// Readback of render targets into guest memory on the stand-in device, guest bytes
// compared one by one: the 1x1 path per parity, the main path scaled back to guest size,
// in Morton order against python3's (tools/fixtures/morton_order.py), across two IO
// pages, with TEX_RGBA and under the vm_bound write limit.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "d3d12/d3d12_readback.h"
#include "d3d12/d3d12_standin_device.h"
#include "d3d12/d3d12_state.h"
#include "d3d12/d3d12_target.h"
#include "d3d12/rsx_tex_format.h"
#include "gcm/gcm.h"
#include "guest_kit.h"
#include "host/host.h"
#include "ppu/vm.h"

namespace {

// An IO offset io in this window is guest address k_ea + (io - k_io), so a target at k_io +
// 0x10000 is read back at k_ea + 0x10000.
constexpr u32 k_ea = 0x25000000;  // 4 MiB at IO offset 0x100000
constexpr u32 k_io = 0x00100000;

struct D3d12Readback : ::testing::Test {
  void SetUp() override {
    kit_guest_space();
    d3d12_standin_install({});
    d3d12_state_reset();
    d3d12_targets_reset();
    d3d12_readback_test_reset();
    gcm_test_reset();
    // Mapped after gcm_test_reset, which drops the IO map; a target at an unmapped offset is not
    // read back.
    ASSERT_EQ(cellGcm_io_map_range(k_ea, k_io, 0x400000), 0u);
    d3d12_backend_state& s = g_d3d12;
    s.device = 1;
    s.list = 20;
    s.queue = 100;
    s.offscreen_rtv_heap = 30;
    s.srv_heap = 31;
    s.guest_width = 1280;
    s.guest_height = 720;
    s.present_serial = 1;
    s.render_count = 1;
    g_d3d12_device->create_fence(0, &s.fence);
    // The mapped window is cleared whole: the cases read back into it, and a case's
    // checks of untouched bytes must not see what an earlier case wrote.
    static const std::vector<u8> zeros(0x400000, 0);
    kit_write_bytes(k_ea, zeros.data(), 0x400000);
  }
  void TearDown() override {
    vm_bound = 0;
    d3d12_release_deferred_all();
    d3d12_targets_reset();
    d3d12_readback_test_reset();
    d3d12_state_reset();
    gcm_test_reset();
  }
  // A main-memory colour target written this frame, its host texel (x, y) = f(x, y).
  template <class F>
  static i32 target(u32 io, u32 w, u32 h, F f, u32 surface_format = 0x108, u32 pitch = 0) {
    bool large = false;
    const i32 n = d3d12_colour_target_prepare(io, w, h, surface_format, D3D12_LOC_MAIN, pitch, true, &large);
    EXPECT_GE(n, 0);
    if (n < 0) return n;
    if (large) g_d3d12_targets.frame_needs_main_readback = true;
    colour_target_entry& e = g_d3d12_targets.colour[n];
    u8* m = d3d12_standin_memory(e.resource);
    // Filled at host size, so f takes host coordinates, which on a scaled target are not the
    // guest's. A value reads as 0xRRGGBBAA, and rows follow one another without padding.
    for (u32 y = 0; y < e.host_height; ++y)
      for (u32 x = 0; x < e.host_width; ++x) {
        const u32 v = f(x, y);
        u8* p = m + (u64{y} * e.host_width + x) * 4;
        p[0] = static_cast<u8>(v >> 24);  // R
        p[1] = static_cast<u8>(v >> 16);  // G
        p[2] = static_cast<u8>(v >> 8);   // B
        p[3] = static_cast<u8>(v);        // A
      }
    return n;
  }
  // Records the copies, then writes the main-path targets to guest memory. A 1x1 target is not
  // finished by this: its bytes arrive when d3d12_readback_frame_begin next runs for the same
  // parity.
  static void frame() {
    d3d12_readback_copies(g_d3d12);
    d3d12_readback_main_write(g_d3d12);
  }
  // Guest bytes A, R, G, B of an RGBA value.
  static std::vector<u8> argb(u32 v) {
    // Guest order puts alpha first: 0x10203040 has R 10, G 20, B 30 and A 40 in hex and becomes
    // the bytes 40 10 20 30.
    return {static_cast<u8>(v), static_cast<u8>(v >> 24), static_cast<u8>(v >> 16), static_cast<u8>(v >> 8)};
  }
  static std::vector<u8> guest(u32 ea, u32 n) {
    std::vector<u8> out(n);
    for (u32 i = 0; i < n; ++i) out[i] = kit_read8(ea + i);
    return out;
  }
};

// Seven 1x1 targets meet the four slots of parity 0: five mapped, one outside the IO map and one
// in local memory. Only the first four mapped ones may arrive.
TEST_F(D3d12Readback, FiveOneByOneTargetsFourReadBack) {
  for (u32 i = 0; i < 5; ++i) target(k_io + 0x1000 * (i + 1), 1, 1, [i](u32, u32) { return 0x10203040u + i; });
  target(0x00900000, 1, 1, [](u32, u32) { return 0x11111111u; });  // no IO mapping
  const i32 local = d3d12_offscreen_rt_create(0x1000, 1, 1, 0x108, D3D12_LOC_LOCAL, false);
  ASSERT_GE(local, 0);
  d3d12_readback_copies(g_d3d12);
  EXPECT_EQ(g_d3d12_readback.slot_count[0], 4u);
  EXPECT_TRUE(g_d3d12_targets.colour[0].write_back == 0) << "1x1 targets never get the write-back flag";
  // Nothing reaches guest memory until the next replay of this parity begins.
  EXPECT_EQ(guest(k_ea + 0x1000, 4), (std::vector<u8>{0, 0, 0, 0}));
  g_d3d12.frame_index = 1;
  d3d12_readback_frame_begin(g_d3d12);
  EXPECT_EQ(guest(k_ea + 0x1000, 4), (std::vector<u8>{0, 0, 0, 0})) << "the other parity";
  g_d3d12.frame_index = 0;
  d3d12_readback_frame_begin(g_d3d12);
  for (u32 i = 0; i < 4; ++i) EXPECT_EQ(guest(k_ea + 0x1000 * (i + 1), 4), argb(0x10203040u + i)) << i;
  EXPECT_EQ(guest(k_ea + 0x5000, 4), (std::vector<u8>{0, 0, 0, 0})) << "the fifth is not read back";
  // Emptied once delivered, so a later replay of this parity does not write the same pixels again.
  EXPECT_EQ(g_d3d12_readback.slot_count[0], 0u);
  const u32 local_ea = cellGcmResolveIO(0x1000);
  EXPECT_EQ(local_ea, 0u) << "a local target's offset names no main memory";
}

TEST_F(D3d12Readback, AScaledTargetIsWrittenBackAtGuestSize) {
  g_d3d12.scale = {3, 2};
  // Red and green hold the low bytes of x and y, blue their high bits, so no two texels of the
  // 960x540 image are alike and a sample from a wrong place shows. x = 700 gives red 188 and 2 in
  // the low half of blue.
  auto f = [](u32 x, u32 y) { return (x & 255) << 24 | (y & 255) << 16 | ((x >> 8) | (y >> 8) << 4) << 8 | 0x80; };
  const i32 n = target(k_io, 640, 360, f);
  ASSERT_GE(n, 0);
  ASSERT_EQ(g_d3d12_targets.colour[n].host_width, 960u);
  ASSERT_TRUE(g_d3d12_targets.frame_needs_main_readback);
  frame();
  u32 wrong = 0;
  for (u32 y = 0; y < 360 && wrong < 4; ++y)
    for (u32 x = 0; x < 640; ++x) {
      // One host texel is taken for each guest pixel, its coordinates rounded down: guest x = 3
      // reads host x = 3 * 960 / 640 = 4.
      const std::vector<u8> want = argb(f(x * 960 / 640, y * 540 / 360));
      if (guest(k_ea + y * 640 * 4 + 4 * x, 4) != want && ++wrong <= 3) ADD_FAILURE() << "guest pixel " << x << ", " << y;
    }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(g_d3d12_targets.colour[n].write_back, 0) << "cleared once written";
  u32 a = 0, len = 0, h = 0;
  d3d12_target_content_hash(D3D12_LOC_MAIN, k_io, 640 * 360 * 4, &a, &len, &h);
  EXPECT_EQ(g_d3d12_targets.colour[n].content_hash, h) << "hashed again over what was written";
  bool waited = false;
  for (const std::string& c : d3d12_standin_calls()) waited = waited || c.rfind("Signal(", 0) == 0;
  EXPECT_TRUE(waited) << "the main path waits for the GPU";
}

// A line of the fixture is a width, a height and then the Morton index of each texel, row by row,
// so ls is read on inside the pixel loops in that same order.
TEST_F(D3d12Readback, SwizzledTargetsFollowPythonsMortonOrder) {
  std::ifstream in(kit_test_data() + "/morton_order.txt");
  ASSERT_TRUE(in);
  std::string line;
  u32 checked = 0;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    u32 w = 0, h = 0;
    ls >> w >> h;
    if (!(w == 256 && (h == 256 || h == 128))) continue;
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    // Both sizes use the same IO offset. The old entry and its bytes must go, or the second size
    // could pass on what the first wrote.
    d3d12_targets_reset();
    for (u32 i = 0; i < 0x40000; i += 8) kit_write64(k_ea + 0x200000 + i, 0);
    auto f = [](u32 x, u32 y) { return x << 24 | y << 16 | 0x5A00 | 0xC3; };
    const i32 n = target(k_io + 0x200000, w, h, f, 0x208);
    ASSERT_GE(n, 0);
    ASSERT_EQ(g_d3d12_targets.colour[n].swizzled, 1);
    frame();
    u32 wrong = 0;
    for (u32 y = 0; y < h; ++y)
      for (u32 x = 0; x < w; ++x) {
        u32 idx = 0;
        ls >> idx;
        const u32 ea = k_ea + 0x200000 + 4 * idx;
        const std::vector<u8> want = argb(f(x, y));
        for (u32 b = 0; b < 4; ++b)
          if (kit_read8(ea + b) != want[b] && ++wrong <= 3) ADD_FAILURE() << "texel " << x << ", " << y << " byte " << b;
      }
    EXPECT_EQ(wrong, 0u);
    ++checked;
  }
  // Guards against a fixture without these sizes, for which the loop would pass without checking a
  // texel.
  EXPECT_EQ(checked, 2u);
}

TEST_F(D3d12Readback, APixelAcrossTwoIoPagesIsWrittenThroughBoth) {
  // IO page 0x500000 maps to 0x26000000 and 0x600000 to 0x27000000: not contiguous.
  ASSERT_EQ(cellGcm_io_map_range(0x26000000, 0x00500000, 0x100000), 0u);
  ASSERT_EQ(cellGcm_io_map_range(0x27000000, 0x00600000, 0x100000), 0u);
  kit_write64(0x260FFFF8, 0);
  for (u32 i = 0; i < 64; i += 8) kit_write64(0x27000000 + i, 0);
  // The first pixel starts six bytes before the page end, so it fits and the second is split two
  // and two. Were the guest range taken as contiguous, the second half would land at 0x26100000.
  const i32 n = target(0x005FFFFA, 4, 64, [](u32 x, u32 y) { return y == 0 ? 0xA1B2C3D4u + x : 0; });
  ASSERT_GE(n, 0);
  frame();
  // Pixel 0 at 0x5FFFFA..FD (inside), pixel 1 at 0x5FFFFE..0x600001 (across).
  EXPECT_EQ(guest(0x260FFFFA, 4), argb(0xA1B2C3D4u));
  const std::vector<u8> p1 = argb(0xA1B2C3D5u);
  EXPECT_EQ(guest(0x260FFFFE, 2), std::vector<u8>(p1.begin(), p1.begin() + 2));
  EXPECT_EQ(guest(0x27000000, 2), std::vector<u8>(p1.begin() + 2, p1.end()));
  EXPECT_EQ(guest(0x27000002, 4), argb(0xA1B2C3D6u));
}

TEST_F(D3d12Readback, TexRgbaChangesTheMainPathOnly) {
  host_env_set("TEX_RGBA", "1");
  // The reset makes the switch be read afresh, so it has to follow both the set and the unset.
  rsx_tex_format_test_reset();
  target(k_io + 0x10000, 64, 1, [](u32, u32) { return 0x11223344u; });
  target(k_io + 0x20000, 1, 1, [](u32, u32) { return 0x55667788u; });
  frame();
  host_env_unset("TEX_RGBA");
  rsx_tex_format_test_reset();
  d3d12_readback_frame_begin(g_d3d12);
  EXPECT_EQ(guest(k_ea + 0x10000, 4), (std::vector<u8>{0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(guest(k_ea + 0x20000, 4), argb(0x55667788u));
}

// Rows are 64 * 4 = 256 bytes, so the limit falls in the second row: pixel 1 ends exactly at it
// and is written, pixel 2 starts at it and must stay zero.
TEST_F(D3d12Readback, NothingIsWrittenAtOrPastTheWriteLimit) {
  for (u32 i = 0; i < 1024; i += 8) kit_write64(k_ea + 0x30000 + i, 0);
  const i32 n = target(k_io + 0x30000, 64, 2, [](u32, u32) { return 0xFFFFFFFFu; });
  ASSERT_GE(n, 0);
  vm_bound = k_ea + 0x30000 + 256 + 8;  // row 0 and two pixels of row 1 fit below it
  frame();
  vm_bound = 0;
  EXPECT_EQ(guest(k_ea + 0x30000 + 252, 4), (std::vector<u8>{255, 255, 255, 255}));
  EXPECT_EQ(guest(k_ea + 0x30000 + 256 + 4, 4), (std::vector<u8>{255, 255, 255, 255}));
  EXPECT_EQ(guest(k_ea + 0x30000 + 256 + 8, 4), (std::vector<u8>{0, 0, 0, 0}));
}

// 64 pixels make a 256-byte row, so the first target needs 64 * 256 = 16,384 bytes. The second
// adds 64 rows of 512 bytes; 16,384 is already a multiple of 512, so no gap is needed and the
// buffer grows to 49,152.
TEST_F(D3d12Readback, TheMainBufferGrowsAndTheOldOneIsDeferred) {
  target(k_io + 0x10000, 64, 64, [](u32, u32) { return 1; });
  frame();
  const d3d12_handle first = g_d3d12_readback.main;
  ASSERT_NE(first, 0u);
  EXPECT_EQ(g_d3d12_readback.main_capacity, 64u * 256);
  target(k_io + 0x10000, 64, 64, [](u32, u32) { return 2; });
  frame();
  EXPECT_EQ(g_d3d12_readback.main, first) << "large enough: reused";
  target(k_io + 0x10000, 64, 64, [](u32, u32) { return 3; });
  target(k_io + 0x80000, 128, 64, [](u32, u32) { return 4; });
  frame();
  EXPECT_NE(g_d3d12_readback.main, first);
  EXPECT_EQ(g_d3d12_readback.main_capacity, 64u * 256 + 64 * 512) << "the second at the next 512-byte boundary";
  // Commands already submitted may still refer to the old buffer, so it goes to a deferred list
  // instead of being freed at once. Which list it lands in is left open here.
  bool deferred = false;
  for (const d3d12_deferred_list& l : g_d3d12.deferred_release_lists)
    for (u32 i = 0; i < l.resource_count; ++i) deferred = deferred || l.resources[i] == first;
  EXPECT_TRUE(deferred);
  EXPECT_EQ(guest(k_ea + 0x80000, 4), argb(4));
}

TEST_F(D3d12Readback, AFailedMapKeepsTheWriteBackFlag) {
  const i32 n = target(k_io + 0x10000, 64, 64, [](u32, u32) { return 9; });
  d3d12_readback_copies(g_d3d12);
  // Injected between the two halves of frame(), so the copies are recorded and the failure hits
  // the mapping alone. The flag that stays set marks the target as still to be written.
  d3d12_standin_control_now().failures.push_back({"Map(", D3D12_E_FAIL});
  d3d12_readback_main_write(g_d3d12);
  EXPECT_EQ(g_d3d12_targets.colour[n].write_back, 1);
  EXPECT_EQ(guest(k_ea + 0x10000, 4), (std::vector<u8>{0, 0, 0, 0}));
}

}  // namespace
