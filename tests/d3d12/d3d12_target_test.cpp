// The render-target tables on the stand-in device: find-or-create of colour targets with
// their filter, hint and LRU victim, initial guest content and its byte conversions,
// depth-target lookups for texture units, mip chains and composite invalidation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "d3d12/d3d12_standin_device.h"
#include "d3d12/d3d12_state.h"
#include "d3d12/d3d12_target.h"
#include "gcm/gcm.h"
#include "guest_kit.h"
#include "host/host.h"

namespace {

constexpr u32 k_main_ea = 0x23000000;  // 3 MiB of main memory at IO offset 0x100000
constexpr u32 k_io = 0x00100000;

struct D3d12Targets : ::testing::Test {
  void SetUp() override {
    kit_guest_space();
    d3d12_standin_install({});
    d3d12_state_reset();
    d3d12_targets_reset();
    // Drops the switch values taken from the environment earlier, so that one test's setting
    // cannot reach the next.
    d3d12_target_switches_test_reset();
    gcm_test_reset();
    ASSERT_EQ(cellGcm_io_map_range(k_main_ea, k_io, 0x300000), 0u);
    d3d12_backend_state& s = g_d3d12;
    s.device = 1;
    s.list = 20;
    s.offscreen_rtv_heap = 30;
    s.srv_heap = 31;
    s.guest_width = 1280;
    s.guest_height = 720;
    s.present_serial = 1;
    s.render_count = 5;
  }
  void TearDown() override {
    d3d12_release_deferred_all();
    d3d12_targets_reset();
    d3d12_state_reset();
    gcm_test_reset();
  }
  // Refers to the live table entry, so it shows what later calls change. The index is not checked:
  // assert that it is not negative before using it.
  static colour_target_entry& C(i32 n) { return g_d3d12_targets.colour[n]; }
  // Looks through the live part of each deferred list. A resource found there is no longer in the
  // table but has not been released yet.
  static bool is_deferred(d3d12_handle h) {
    for (const d3d12_deferred_list& l : g_d3d12.deferred_release_lists)
      for (u32 i = 0; i < l.resource_count; ++i)
        if (l.resources[i] == h) return true;
    return false;
  }
  // Sum over both deferred lists, so a test need not know which of them the current frame fills.
  static u32 deferred() {
    return g_d3d12.deferred_release_lists[0].resource_count + g_d3d12.deferred_release_lists[1].resource_count;
  }
};

// A target is identified by offset and location together, since local and main memory each have
// their own offset 0x200000. Offset 0 stands for no target and creates nothing.
TEST_F(D3d12Targets, LocalAndMainAtOneOffsetAreDifferentTargets) {
  const i32 local = d3d12_offscreen_rt_create(0x200000, 64, 64, 0x108, D3D12_LOC_LOCAL, false);
  const i32 main = d3d12_offscreen_rt_create(0x200000, 64, 64, 0x108, D3D12_LOC_MAIN, false);
  ASSERT_GE(local, 0);
  ASSERT_GE(main, 0);
  EXPECT_NE(local, main);
  EXPECT_EQ(d3d12_colour_target_find(0x200000, D3D12_LOC_LOCAL), local);
  EXPECT_EQ(d3d12_colour_target_find(0x200000, D3D12_LOC_MAIN), main);
  EXPECT_EQ(d3d12_colour_target_find(0x300000, D3D12_LOC_MAIN), -1);
  EXPECT_EQ(d3d12_offscreen_rt_create(0x200000, 64, 64, 0x108, D3D12_LOC_MAIN, false), main) << "found again";
  EXPECT_EQ(d3d12_offscreen_rt_create(0, 64, 64, 0x108, D3D12_LOC_MAIN, false), -1);
  const colour_target_entry& e = C(main);
  EXPECT_EQ(e.state, D3D12_ST_PIXEL_SHADER_RESOURCE);
  EXPECT_EQ(d3d12_standin_state(e.resource), D3D12_ST_PIXEL_SHADER_RESOURCE);
  EXPECT_EQ(e.byte_size, 64u * 64 * 4);
  EXPECT_NE(e.content_version, 0u);
}

// The low byte of the surface format picks the texture format and with it the byte size: a 16x8
// target takes 16 * 8 * 8 = 1024 bytes with 0x10B and 2048 with 0x10C. 0x105 and 0x108 share one
// texture format.
TEST_F(D3d12Targets, FormatsSizesAndViews) {
  struct row {
    u32 surface_format, format, bpp;
  } rows[] = {{0x10B, D3D12_FMT_R16G16B16A16_FLOAT, 8}, {0x10C, D3D12_FMT_R32G32B32A32_FLOAT, 16},
              {0x10D, D3D12_FMT_R32_FLOAT, 4}, {0x108, D3D12_FMT_R8G8B8A8_UNORM, 4}, {0x105, D3D12_FMT_R8G8B8A8_UNORM, 4}};
  u32 offset = 0x100000;
  for (const row& r : rows) {
    // Emptied for each row, so the first logged call is the creation of this row's texture.
    d3d12_standin_clear_calls();
    const i32 n = d3d12_offscreen_rt_create(offset, 16, 8, r.surface_format, D3D12_LOC_LOCAL, false);
    ASSERT_GE(n, 0);
    EXPECT_EQ(C(n).format, r.format);
    EXPECT_EQ(C(n).byte_size, 16u * 8 * r.bpp);
    const std::vector<std::string>& calls = d3d12_standin_calls();
    const std::string create = "CreateCommittedResource(heap=1, texture 16x8, format=" + std::to_string(r.format) +
                               ", flags=1, state=0x400, slices=1, mips=1, clear=1)";
    EXPECT_EQ(calls.front(), create);
    const std::string srv_prefix = "CreateShaderResourceView(";
    bool rtv = false, srv = false;
    for (const std::string& c : calls) {
      // The slots follow from the table index alone: target n has RTV slot n in heap 30 and an SRV
      // slot five further on.
      if (c.find("CreateRenderTargetView") == 0 && c.find("heap=30, slot=" + std::to_string(n) + ")") != std::string::npos)
        rtv = true;
      if (c.find(srv_prefix) == 0 && c.find("slot=" + std::to_string(n + 5)) != std::string::npos) srv = true;
    }
    EXPECT_TRUE(rtv) << "RTV slot n";
    EXPECT_TRUE(srv) << "SRV slot n + 5";
    // A new offset for each row, otherwise the call would find the previous target instead of
    // creating one.
    offset += 0x100000;
  }
}

TEST_F(D3d12Targets, ForceRgba8) {
  host_env_set("RT_FORCE_RGBA8", "1");
  // The switch is remembered once read, so the remembered value has to be dropped after setting
  // the variable and again after removing it. Both are undone before the first assertion, so a
  // failure cannot leave the switch on for later tests.
  d3d12_target_switches_test_reset();
  // 0x10C would give the four-channel 32-bit float format without the switch.
  const i32 n = d3d12_offscreen_rt_create(0x100000, 16, 16, 0x10C, D3D12_LOC_LOCAL, false);
  host_env_unset("RT_FORCE_RGBA8");
  d3d12_target_switches_test_reset();
  ASSERT_GE(n, 0);
  EXPECT_EQ(C(n).format, D3D12_FMT_R8G8B8A8_UNORM);
}

// With a scale of 3/2, 1280x720 becomes 1920x1080. 16x16 and 64x31 keep their guest size, because
// a target with one side below 32 is not scaled in either direction.
TEST_F(D3d12Targets, ResolutionScaleAppliesFrom32) {
  g_d3d12.scale = {3, 2};
  const i32 big = d3d12_offscreen_rt_create(0x100000, 1280, 720, 0x108, D3D12_LOC_LOCAL, false);
  const i32 small = d3d12_offscreen_rt_create(0x800000, 16, 16, 0x108, D3D12_LOC_LOCAL, false);
  const i32 thin = d3d12_offscreen_rt_create(0x900000, 64, 31, 0x108, D3D12_LOC_LOCAL, false);
  ASSERT_GE(big, 0);
  ASSERT_GE(small, 0);
  ASSERT_GE(thin, 0);
  EXPECT_EQ(C(big).host_width, 1920u);
  EXPECT_EQ(C(big).host_height, 1080u);
  EXPECT_EQ(C(small).host_width, 16u);
  EXPECT_EQ(C(thin).host_width, 64u) << "both sides must reach 32";
  const i32 zero = d3d12_offscreen_rt_create(0xA00000, 0, 0, 0x108, D3D12_LOC_LOCAL, false);
  ASSERT_GE(zero, 0);
  EXPECT_EQ(C(zero).guest_width, 1280u) << "0 is the guest display size";
  EXPECT_EQ(C(zero).guest_height, 720u);
}

// A target found at its offset with the right guest size is still replaced when the resolution
// scale changes its host size. Composites built from it then hold old content: the one at the same
// offset goes, and one that merely overlaps is marked for recopy.
TEST_F(D3d12Targets, AChangedHostSizeRecreatesInPlaceAndTouchesComposites) {
  const i32 n = d3d12_offscreen_rt_create(0x100000, 64, 64, 0x108, D3D12_LOC_LOCAL, false);
  ASSERT_GE(n, 0);
  const i32 at = d3d12_cube_composite_get(0x100000, D3D12_LOC_LOCAL, 64, 64, D3D12_FMT_R8G8B8A8_UNORM);
  // Starts 0x10000 below the target. By the extent rule used in CompositeOverlapByExtents a 64x64
  // cube covers 64 * 64 * 96 + 0x10000 = 0x70000 bytes, so it reaches 0x160000 and overlaps the
  // target at 0x100000.
  const i32 over = d3d12_cube_composite_get(0x0F0000, D3D12_LOC_LOCAL, 64, 64, D3D12_FMT_R8G8B8A8_UNORM);
  ASSERT_GE(at, 0);
  ASSERT_GE(over, 0);
  // A recognisable version, so that the all-ones value expected later must come from the
  // invalidation.
  for (u32& v : g_d3d12_targets.cubes[over].face_versions) v = 7;
  const u32 live_before = d3d12_standin_live_objects() + 1;  // the new texture
  g_d3d12_targets.cubes[at].used = 0;  // not used in this replay: removed
  g_d3d12_targets.cubes[over].used = 1;
  // Both handles are saved now, because the table entries are overwritten or cleared by the next
  // create.
  const d3d12_handle old = C(n).resource, old_cube = g_d3d12_targets.cubes[at].resource;
  // Only the scale changes. The guest size stays 64x64 while the host width goes from 64 to 128,
  // and that alone has to trigger the replacement.
  g_d3d12.scale = {2, 1};
  const i32 again = d3d12_offscreen_rt_create(0x100000, 64, 64, 0x108, D3D12_LOC_LOCAL, false);
  EXPECT_EQ(again, n) << "the same slot";
  EXPECT_NE(C(n).resource, old);
  EXPECT_EQ(C(n).host_width, 128u);
  EXPECT_EQ(g_d3d12_targets.cubes[at].resource, 0u) << "the composite at its offset is removed";
  EXPECT_NE(g_d3d12_targets.cubes[over].resource, 0u);
  EXPECT_EQ(g_d3d12_targets.cubes[over].face_versions[3], 0xFFFFFFFFu) << "an overlapping one is marked for recopy";
  EXPECT_TRUE(is_deferred(old)) << "the old texture waits for the GPU";
  EXPECT_TRUE(is_deferred(old_cube)) << "and so does the removed composite";
  EXPECT_EQ(d3d12_standin_live_objects(), live_before + 1) << "nothing released at once (one more upload buffer)";
  EXPECT_GE(g_d3d12_targets.srv_generation, 2u);
}

// Each create marks its target as used in this replay, so after the loop no entry may be given up.
// The extra request must fail without side effects: the live objects, the deferred lists and each
// entry's offset stay as they were.
TEST_F(D3d12Targets, AFullTableUsedInThisReplayCreatesNothingAndEvictsNothing) {
  for (u32 i = 0; i < D3D12_COLOUR_TARGETS; ++i)
    ASSERT_GE(d3d12_offscreen_rt_create(0x1000 * (i + 1), 4, 4, 0x108, D3D12_LOC_LOCAL, false), 0) << i;
  const u32 live = d3d12_standin_live_objects(), waiting = deferred();
  EXPECT_EQ(d3d12_offscreen_rt_create(0x2000000, 4, 4, 0x108, D3D12_LOC_LOCAL, false), -1);
  EXPECT_EQ(d3d12_standin_live_objects(), live);
  EXPECT_EQ(deferred(), waiting);
  for (u32 i = 0; i < D3D12_COLOUR_TARGETS; ++i) EXPECT_EQ(C(i).offset, 0x1000 * (i + 1));
}

// The victim is the entry with the smallest last_use among those not used in this replay. The loop
// clears the used flags and gives rising ages from 100, so the few entries changed afterwards
// decide the outcome.
TEST_F(D3d12Targets, TheLeastRecentlyUsedTargetIsTheVictim) {
  for (u32 i = 0; i < D3D12_COLOUR_TARGETS; ++i) {
    ASSERT_GE(d3d12_offscreen_rt_create(0x1000 * (i + 1), 4, 4, 0x108, D3D12_LOC_LOCAL, false), 0);
    C(i).used = 0;
    C(i).last_use = 100 + i;
  }
  // Entries 700 and 800 share the age 3. Entry 10 is older with 1, but its used flag protects it,
  // so the choice falls between these two and the lower index wins.
  C(700).last_use = 3;
  C(800).last_use = 3;  // a tie: the lower index goes
  C(10).last_use = 1;
  C(10).used = 1;  // used in this replay: never a victim
  const i32 n = d3d12_offscreen_rt_create(0x5000000, 4, 4, 0x108, D3D12_LOC_LOCAL, false);
  EXPECT_EQ(n, 700);
  EXPECT_EQ(d3d12_colour_target_find(0x5000000, D3D12_LOC_LOCAL), 700);
  // Entry i was created at 0x1000 * (i + 1), so the victim 700 had offset 0x1000 * 701. Its slot
  // now answers only to the new offset.
  EXPECT_EQ(d3d12_colour_target_find(0x1000 * 701, D3D12_LOC_LOCAL), -1) << "the victim's old offset is gone";
  EXPECT_EQ(d3d12_colour_target_find(0x1000 * 801, D3D12_LOC_LOCAL), 800);
}

// The three targets fill slots 0 to 2. a and b share an offset, and so a hash, and differ only in
// location; releasing a must therefore leave b reachable through the same hint and filter entries.
TEST_F(D3d12Targets, FilterAndHintAreRebuiltAfterARelease) {
  // Offsets 0x100 apart share the hint word (w >> 20) only when their hashes agree in
  // the top 12 bits; find two that do and check the later one stays reachable.
  const i32 a = d3d12_offscreen_rt_create(0x100000, 4, 4, 0x108, D3D12_LOC_LOCAL, false);
  const i32 b = d3d12_offscreen_rt_create(0x100000, 4, 4, 0x108, D3D12_LOC_MAIN, false);
  const i32 c = d3d12_offscreen_rt_create(0x400000, 4, 4, 0x108, D3D12_LOC_LOCAL, false);
  ASSERT_EQ(g_d3d12_targets.colour_count, 3u);
  // c sits in the highest slot, so the count drops from 3 to 2. The release of a below empties
  // slot 0 while b lives in slot 1, and the count stays at 2.
  d3d12_colour_target_release(static_cast<u32>(c));
  EXPECT_EQ(g_d3d12_targets.colour_count, 2u) << "the count follows the highest live entry";
  EXPECT_EQ(d3d12_colour_target_find(0x400000, D3D12_LOC_LOCAL), -1);
  d3d12_colour_target_release(static_cast<u32>(a));
  EXPECT_EQ(g_d3d12_targets.colour_count, 2u);
  EXPECT_EQ(d3d12_colour_target_find(0x100000, D3D12_LOC_LOCAL), -1);
  EXPECT_EQ(d3d12_colour_target_find(0x100000, D3D12_LOC_MAIN), b) << "the hint now names the survivor";
  const u32 w = d3d12_target_offset_hash(0x100000);
  // The hint table is indexed by the top 12 bits of the hash and stores the slot number plus one:
  // b in slot 1 is stored as 2.
  EXPECT_EQ(g_d3d12_targets.colour_hint[w >> 20], static_cast<u32>(b) + 1);
  const u32 w4 = d3d12_target_offset_hash(0x400000);
  // The top 5 bits of the hash choose a filter word and the next 6 bits a bit within its 64. If
  // both offsets fall on the same bit, the surviving b keeps it set, so the check for a cleared
  // bit makes sense only when they differ.
  const bool same_bit = (w4 >> 27) == (w >> 27) && ((w4 >> 21) & 63) == ((w >> 21) & 63);
  if (!same_bit) {
    EXPECT_EQ(g_d3d12_targets.colour_filter[w4 >> 27] >> ((w4 >> 21) & 63) & 1, 0u) << "the filter lost the bit";
  }
  d3d12_colour_target_release(5000);  // ignored
  // c was released above, so this second release meets an empty slot and must pass quietly.
  d3d12_colour_target_release(static_cast<u32>(c));
}

// Guest bytes of a 2x2 target and the texels they become, per format.
TEST_F(D3d12Targets, InitialContentComesFromGuestMemoryConverted) {
  // Guest bytes are big-endian. For 0x108 the guest order A, R, G, B becomes R, G, B, A, so A0 10
  // 20 30 turns into 10 20 30 A0. The 16-bit channels of 0x10B have their two bytes swapped, and
  // the 32-bit channels of 0x10C and 0x10D have all four reversed.
  struct row {
    u32 surface_format;
    std::vector<u8> guest, host;
  } rows[] = {
      {0x108, {0xA0, 0x10, 0x20, 0x30, 0xA1, 0x11, 0x21, 0x31}, {0x10, 0x20, 0x30, 0xA0, 0x11, 0x21, 0x31, 0xA1}},
      {0x10B, {1, 2, 3, 4, 5, 6, 7, 8}, {2, 1, 4, 3, 6, 5, 8, 7}},
      {0x10D, {1, 2, 3, 4, 5, 6, 7, 8}, {4, 3, 2, 1, 8, 7, 6, 5}},
      {0x10C, {1, 2, 3, 4, 5, 6, 7, 8}, {4, 3, 2, 1, 8, 7, 6, 5}},
  };
  u32 offset = 0x10000;
  for (const row& r : rows) {
    SCOPED_TRACE(r.surface_format);
    // The guest bytes have to be in memory before the create, which reads them once as the initial
    // content of the texture.
    kit_write_bytes(k_main_ea + offset, r.guest.data(), static_cast<u32>(r.guest.size()));
    const u32 width = static_cast<u32>(r.guest.size()) / d3d12_target_bytes_per_pixel(d3d12_target_format_of(r.surface_format));
    const i32 n = d3d12_offscreen_rt_create(k_io + offset, width, 1, r.surface_format, D3D12_LOC_MAIN, false);
    ASSERT_GE(n, 0);
    const u8* t = d3d12_standin_memory(C(n).resource);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::vector<u8>(t, t + r.host.size()), r.host);
    offset += 0x1000;
  }
  // Local memory: the same conversion from the located address.
  const u32 local = cellGcmResolveLocated(1, 0x300000);
  // Lies in guest memory as FF 10 20 30, so the alpha byte comes first and ends up last in the
  // texel.
  kit_write32(local, 0xFF102030);
  const i32 n = d3d12_offscreen_rt_create(0x300000, 1, 1, 0x108, D3D12_LOC_LOCAL, false);
  ASSERT_GE(n, 0);
  const u8* t = d3d12_standin_memory(C(n).resource);
  EXPECT_EQ(std::vector<u8>(t, t + 4), (std::vector<u8>{0x10, 0x20, 0x30, 0xFF}));
}

TEST_F(D3d12Targets, MainMemoryContentIsReadRowByRowThroughTheIoMap) {
  // A 64 x 8192 target from the last 16 rows of the mapped 3 MiB: rows past the mapping
  // stay zero and nothing outside the mapped pages is read.
  const u32 rows_mapped = 16, row_bytes = 256;
  // Start of the last mapped page: 0x300000 - 16 * 256 = 0x2FF000. A row is 64 texels of 4 bytes,
  // so 16 rows fill that page exactly.
  const u32 first = 0x300000 - rows_mapped * row_bytes;
  // Each texel holds its own coordinates, so a shifted row or column shows up. x = 5, y = 3 is
  // stored as 0x80000305 and must arrive as 0, 3, 5, 0x80.
  for (u32 y = 0; y < rows_mapped; ++y)
    for (u32 x = 0; x < 64; ++x) kit_write32(k_main_ea + first + y * row_bytes + 4 * x, 0x80000000u | (y << 8) | x);
  // 32 rows are requested, twice as many as are mapped, so rows 16 to 31 fall behind the mapping
  // and must read as zero.
  const i32 n = d3d12_offscreen_rt_create(k_io + first, 64, 32, 0x108, D3D12_LOC_MAIN, false);
  ASSERT_GE(n, 0);
  const u8* t = d3d12_standin_memory(C(n).resource);
  ASSERT_NE(t, nullptr);
  u32 wrong = 0;
  for (u32 y = 0; y < 32; ++y)
    for (u32 x = 0; x < 64; ++x) {
      const u8* px = t + (y * 64 + x) * 4;
      const std::vector<u8> want = y < rows_mapped ? std::vector<u8>{0, static_cast<u8>(y), static_cast<u8>(x), 0x80}
                                                   : std::vector<u8>{0, 0, 0, 0};
      // Counts each wrong texel but reports only the first three, so that one broken conversion
      // does not print up to 2048 failures.
      if (std::vector<u8>(px, px + 4) != want && ++wrong <= 3) ADD_FAILURE() << "texel " << x << ", " << y;
    }
  EXPECT_EQ(wrong, 0u);
  // An unmapped first page: no content is read (the target keeps its cleared texels).
  EXPECT_GE(d3d12_offscreen_rt_create(0x00800000, 64, 64, 0x108, D3D12_LOC_MAIN, false), 0);
}

// Preparing a colour target at an offset where a depth target lives can release the depth target.
// What protects it is a write_serial equal to the current presented frame; last_use is set to 1
// while the replay number is 5, so use in this replay does not protect it here.
TEST_F(D3d12Targets, ADepthTargetWrittenInThisFrameSurvivesAColourPrepare) {
  depth_target_entry& d = g_d3d12_targets.depth[0];
  d.resource = 900;
  d.offset = 0x400000;
  d.location = D3D12_LOC_LOCAL;
  d.write_serial = g_d3d12.present_serial;
  d.last_use = 1;
  d3d12_depth_filter_rebuild();
  bool large = false;
  ASSERT_GE(d3d12_colour_target_prepare(0x400000, 64, 64, 0x108, D3D12_LOC_LOCAL, 256, true, &large), 0);
  EXPECT_EQ(d.resource, 900u) << "written in this presented frame: kept";
  // Makes the last write older than the current presented frame 1; the same call as before now
  // releases the entry.
  d.write_serial = 0;
  ASSERT_GE(d3d12_colour_target_prepare(0x400000, 64, 64, 0x108, D3D12_LOC_LOCAL, 256, true, &large), 0);
  EXPECT_EQ(d.resource, 0u) << "from an earlier frame and not used in this replay: released";
  EXPECT_EQ(d3d12_depth_target_find(0x400000, D3D12_LOC_LOCAL), -1);
}

// Write-back needs all of these at once: main memory, a record that writes colour, more than a
// single texel, and a format that supports it, which 0x10B does not. The large flag depends on
// write-back as well, so a 64x64 target that is not written back leaves it false.
TEST_F(D3d12Targets, PrepareSetsWriteBackSwizzleAndTheLargeFlag) {
  struct row {
    u32 w, h;
    u8 location;
    u32 surface_format;
    bool written, write_back, large;
  } rows[] = {
      {1, 1, D3D12_LOC_MAIN, 0x108, true, false, false},    {64, 1, D3D12_LOC_MAIN, 0x108, true, true, true},
      {32, 32, D3D12_LOC_MAIN, 0x108, true, true, false},   {64, 64, D3D12_LOC_LOCAL, 0x108, true, false, false},
      {64, 64, D3D12_LOC_MAIN, 0x10B, true, false, false},  {64, 64, D3D12_LOC_MAIN, 0x108, false, false, false},
  };
  u32 offset = 0x10000;
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.w << "x" << r.h << " loc " << int(r.location) << " fmt " << r.surface_format);
    bool large = false;
    // Keeps the low byte of the format and replaces 0x100 by 0x200, so 0x108 is passed as 0x208.
    // The low byte still picks the texture format, and the changed upper part is what sets
    // swizzled.
    const i32 n = d3d12_colour_target_prepare(offset, r.w, r.h, (r.surface_format & 0xFF) | 0x200, r.location, 512, r.written, &large);
    ASSERT_GE(n, 0);
    EXPECT_EQ(C(n).write_back != 0, r.write_back);
    EXPECT_EQ(large, r.large);
    EXPECT_EQ(C(n).swizzled, 1);
    EXPECT_EQ(C(n).pitch, 512u);
    offset += 0x10000;
  }
}

// The chain lookup has no list of levels: it derives the address and size of each next level from
// the previous one and looks for a target there. With 4 bytes per texel the levels lie at 0x10000,
// 0x10080, 0x100A0 and 0x100A8.
TEST_F(D3d12Targets, MipChainsHalveToOneByOne) {
  // 8x4 at 0x10000, then 4x2, 2x1, 1x1 packed after each other; a wrong level stops it.
  u32 at = 0x10000, w = 8, h = 4;
  std::vector<i32> made;
  for (int level = 0; level < 4; ++level) {
    made.push_back(d3d12_offscreen_rt_create(at, w, h, 0x108, D3D12_LOC_LOCAL, false));
    at += w * h * 4;
    // Sides of 1 and 2 both lead to 1, so 8x4 goes through 4x2 and 2x1 to 1x1 and never reaches 0.
    w = w < 3 ? 1 : w / 2;
    h = h < 3 ? 1 : h / 2;
  }
  d3d12_offscreen_rt_create(at, 1, 1, 0x108, D3D12_LOC_LOCAL, false);  // past 1x1: not taken
  i32 out[D3D12_MIP_CHAIN_LEVELS] = {};
  // A mip count of 0 sets no limit; the chain then ends by itself at 1x1.
  ASSERT_EQ(d3d12_colour_target_mip_chain(0x10000, 8, 4, D3D12_FMT_R8G8B8A8_UNORM, 0, D3D12_LOC_LOCAL, out), 4u);
  EXPECT_EQ(std::vector<i32>(out, out + 4), made);
  EXPECT_EQ(d3d12_colour_target_mip_chain(0x10000, 8, 4, D3D12_FMT_R8G8B8A8_UNORM, 2, D3D12_LOC_LOCAL, out), 2u)
      << "the mip count limits it";
  EXPECT_EQ(d3d12_colour_target_mip_chain(0x10000, 8, 8, D3D12_FMT_R8G8B8A8_UNORM, 0, D3D12_LOC_LOCAL, out), 0u)
      << "level 0 must have the size";
  // Takes out the 2x1 level. The 1x1 level behind it still exists but cannot be reached any more,
  // so only two levels remain.
  d3d12_colour_target_release(static_cast<u32>(made[2]));
  EXPECT_EQ(d3d12_colour_target_mip_chain(0x10000, 8, 4, D3D12_FMT_R8G8B8A8_UNORM, 0, D3D12_LOC_LOCAL, out), 2u)
      << "a missing level ends the chain";
}

TEST_F(D3d12Targets, CompositeOverlapByExtents) {
  // Cube at c = 0x100000 with 16x16 faces: E = 16*16*96 + 0x10000 = 0x16000.
  // Mip chain at 0x200000 host 16x16: E = 16*16*32 = 0x2000.
  struct row {
    // Start and length of the changed range. A length of 0 still touches the byte at the start,
    // which is why the rows that test the last byte of an extent can use it.
    u32 a, b;
    bool cube_marked, mip_marked;
  } rows[] = {
      {0x100000 + 0x15FFF, 0, true, false},  // inside the cube's extent from its start
      {0x100000 + 0x16000, 0, false, false}, // just past it
      {0x0FFF00, 0x100, false, false},       // ends right at the cube's start
      {0x0FFF00, 0x101, true, false},        // one byte into it
      {0x1FF000, 0x1000, false, false},      // ends at the chain's start
      {0x1FF000, 0x1001, false, true},
      {0x200000 + 0x1FFF, 0, false, true},
      {0x200000 + 0x2000, 0x10, false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << r.a << " + " << r.b);
    d3d12_targets_reset();
    const i32 cube = d3d12_cube_composite_get(0x100000, D3D12_LOC_LOCAL, 16, 16, D3D12_FMT_R8G8B8A8_UNORM);
    const i32 mip = d3d12_mip_chain_get(0x200000, D3D12_LOC_LOCAL, 16, 16, 16, 16, D3D12_FMT_R8G8B8A8_UNORM, 5);
    ASSERT_GE(cube, 0);
    ASSERT_GE(mip, 0);
    // Set to an ordinary version first, because fresh composites already start with all ones and
    // the marking could not be seen.
    for (u32& v : g_d3d12_targets.cubes[cube].face_versions) v = 1;
    for (u32& v : g_d3d12_targets.mips[mip].level_versions) v = 1;
    d3d12_cube_composite_invalidate(r.a, D3D12_LOC_LOCAL, r.b);
    d3d12_mip_chain_invalidate(r.a, D3D12_LOC_LOCAL, r.b);
    d3d12_cube_composite_invalidate(r.a, D3D12_LOC_MAIN, r.b);  // another location: untouched
    EXPECT_EQ(g_d3d12_targets.cubes[cube].face_versions[0] == 0xFFFFFFFFu, r.cube_marked);
    EXPECT_EQ(g_d3d12_targets.mips[mip].level_versions[0] == 0xFFFFFFFFu, r.mip_marked);
  }
}

// A composite is looked up by offset and location. The same size gives the existing one back, and
// another size replaces its texture while the index stays the same.
TEST_F(D3d12Targets, CompositesAreFoundOrCreated) {
  const i32 a = d3d12_cube_composite_get(0x100000, D3D12_LOC_LOCAL, 32, 32, D3D12_FMT_R8G8B8A8_UNORM);
  ASSERT_GE(a, 0);
  d3d12_standin_clear_calls();
  EXPECT_EQ(d3d12_cube_composite_get(0x100000, D3D12_LOC_LOCAL, 32, 32, D3D12_FMT_R8G8B8A8_UNORM), a);
  EXPECT_TRUE(d3d12_standin_calls().empty()) << "found: nothing created";
  d3d12_standin_clear_calls();
  EXPECT_EQ(d3d12_cube_composite_get(0x100000, D3D12_LOC_LOCAL, 64, 64, D3D12_FMT_R8G8B8A8_UNORM), a) << "resized in place";
  EXPECT_EQ(d3d12_standin_calls().front(),
            "CreateCommittedResource(heap=1, texture 64x64, format=28, flags=0, state=0x80, slices=6, mips=1, clear=0)");
  d3d12_standin_clear_calls();
  const i32 m = d3d12_mip_chain_get(0x300000, D3D12_LOC_LOCAL, 64, 32, 64, 32, D3D12_FMT_R8G8B8A8_UNORM, 7);
  ASSERT_GE(m, 0);
  EXPECT_EQ(d3d12_standin_calls().front(),
            "CreateCommittedResource(heap=1, texture 64x32, format=28, flags=0, state=0x80, slices=1, mips=7, clear=0)");
  // All ones means that a level has not been copied yet. The whole array is set, including entry
  // 9, although this chain has only 7 levels, from 64 down to 1.
  EXPECT_EQ(g_d3d12_targets.mips[m].level_versions[9], 0xFFFFFFFFu);
  // A full composite table whose entries are all used in this replay gives none.
  for (u32 i = 0; i < D3D12_MIP_CHAINS; ++i) d3d12_mip_chain_get(0x1000000 + 0x10000 * i, D3D12_LOC_LOCAL, 4, 4, 4, 4, 28, 1);
  // The loop asks for as many chains as the table has slots while one slot already holds m, so the
  // table is full before this call and each entry in it was used in this replay.
  EXPECT_EQ(d3d12_mip_chain_get(0x9000000, D3D12_LOC_LOCAL, 4, 4, 4, 4, 28, 1), -1);
}

// First the depth target was written in the current presented frame, so its content counts as
// newer than guest memory and only the unit's format and cube flag decide. Later the write is made
// old, and then the memory behind it is compared with a stored hash.
TEST_F(D3d12Targets, DepthTargetsForTextureUnits) {
  depth_target_entry& d = g_d3d12_targets.depth[3];
  d.resource = 901;
  d.offset = 0x500000;
  d.location = D3D12_LOC_LOCAL;
  d.guest_width = d.guest_height = 64;
  d.write_serial = g_d3d12.present_serial;
  d.last_use = g_d3d12.render_count;
  d3d12_depth_filter_rebuild();
  rsx_draw_record r{};
  bound_texture_unit& u = r.textures[2];
  u.valid = 1;
  u.offset = 0x500000;
  u.location = D3D12_LOC_LOCAL;
  u.format = 0x92;  // a depth format
  EXPECT_EQ(d3d12_depth_target_for_unit(r, 2), 3);
  u.format = 0x85;
  EXPECT_EQ(d3d12_depth_target_for_unit(r, 2), 3) << "A8R8G8B8 reads the depth written in this frame";
  u.format = 0x81;
  EXPECT_EQ(d3d12_depth_target_for_unit(r, 2), -1) << "other formats never sample a fresh depth target";
  EXPECT_EQ(d.resource, 901u);
  // A cube unit never takes a depth target, even with the depth format that matched above.
  u.cube = 1;
  u.format = 0x92;
  EXPECT_EQ(d3d12_depth_target_for_unit(r, 2), -1);
  u.cube = 0;
  // From an earlier frame: the content hash decides.
  d.write_serial = 0;
  const u32 ea = cellGcmResolveLocated(1, 0x500000);
  kit_write32(ea, 0x11111111);
  // Stores the hash of the memory as it is now, over 64 * 64 * 4 = 16384 bytes, as the value later
  // lookups compare with.
  d3d12_target_content_hash(D3D12_LOC_LOCAL, 0x500000, 64 * 64 * 4, &d.hashed_address, &d.hashed_length, &d.content_hash);
  EXPECT_EQ(d3d12_depth_target_for_unit(r, 2), 3) << "unchanged memory: current";
  kit_write32(ea, 0x22222222);
  EXPECT_EQ(d3d12_depth_target_for_unit(r, 2), 3) << "validated once per presented frame";
  // A new presented frame makes the lookup check the hash again, and only now is the changed word
  // noticed.
  g_d3d12.present_serial = 2;
  // Differs from the replay number 5, so the stale entry may be released and not just refused.
  d.last_use = 0;
  EXPECT_EQ(d3d12_depth_target_for_unit(r, 2), -1) << "the game overwrote the memory: stale";
  EXPECT_EQ(d.resource, 0u) << "and released (not used in this replay)";
}

// A depth view lives in the colour table at the offset of its depth target and makes no sense
// without it. Releasing the depth target must therefore remove the view too, but leave the
// ordinary colour target at another offset alone.
TEST_F(D3d12Targets, ReleasingADepthTargetTakesItsDepthViewAlong) {
  depth_target_entry& d = g_d3d12_targets.depth[0];
  d.resource = 902;
  d.offset = 0x600000;
  d.location = D3D12_LOC_LOCAL;
  d3d12_depth_filter_rebuild();
  // The last argument asks for a depth view instead of an ordinary colour target.
  const i32 view = d3d12_offscreen_rt_create(0x600000, 64, 64, 8, D3D12_LOC_LOCAL, true);
  const i32 plain = d3d12_offscreen_rt_create(0x700000, 64, 64, 8, D3D12_LOC_LOCAL, false);
  ASSERT_GE(view, 0);
  EXPECT_EQ(C(view).depth_view, 1);
  EXPECT_EQ(C(view).hashed_length, 0u) << "a depth view has no content hash";
  d3d12_depth_target_release(0);
  EXPECT_EQ(d3d12_colour_target_find(0x600000, D3D12_LOC_LOCAL), -1);
  EXPECT_EQ(d3d12_colour_target_find(0x700000, D3D12_LOC_LOCAL), plain);
  EXPECT_EQ(g_d3d12_targets.depth_count, 0u);
}

// The hashed length is the requested one cut down by several limits: the cap of the memory kind,
// the end of the mapping and the end of local memory. The cases also cover ranges with nothing to
// hash, where address, length and hash are all 0.
TEST_F(D3d12Targets, ContentHashRangesOfTargets) {
  u32 a = 0, n = 0, h = 0;
  // Starts 4 KiB before a MiB boundary of the IO map. The next MiB follows directly in guest
  // memory, so the range may cross it, and the requested 0x20000 bytes are cut to the 0x10000 cap.
  d3d12_target_content_hash(D3D12_LOC_MAIN, k_io + 0xFF000, 0x20000, &a, &n, &h);
  EXPECT_EQ(a, k_main_ea + 0xFF000);
  EXPECT_EQ(n, 0x10000u) << "continues into the next page while it maps to the next MiB; 64 KiB at most";
  // Starts in the last page of the 3 MiB mapping, so only its 0x1000 bytes are left.
  d3d12_target_content_hash(D3D12_LOC_MAIN, k_io + 0x2FF000, 0x20000, &a, &n, &h);
  EXPECT_EQ(n, 0x1000u) << "the page after the mapping ends it";
  d3d12_target_content_hash(D3D12_LOC_MAIN, 0x00900000, 0x1000, &a, &n, &h);
  EXPECT_EQ(a + n + h, 0u) << "unmapped";
  // 0x10000000 - 0x0FFFFFF0 leaves 0x10 bytes.
  d3d12_target_content_hash(D3D12_LOC_LOCAL, 0x0FFFFFF0, 0x100000, &a, &n, &h);
  EXPECT_EQ(n, 0x10u) << "local memory ends at 256 MiB";
  d3d12_target_content_hash(D3D12_LOC_LOCAL, 0x1000, 0x100000, &a, &n, &h);
  EXPECT_EQ(n, 0x40000u) << "256 KiB at most";
  d3d12_target_content_hash(D3D12_LOC_LOCAL, 0x1000, 7, &a, &n, &h);
  EXPECT_EQ(a + n + h, 0u) << "below 8 bytes";
}

// The counter passes over 0 when it wraps: after 0xFFFFFFFF comes 2. A counter that is itself 0
// starts at 1, so no caller receives 0 in either case.
TEST_F(D3d12Targets, ContentVersionsAreNeverZero) {
  g_d3d12_targets.version_counter = 0xFFFFFFFFu;
  EXPECT_EQ(d3d12_next_content_version(), 0xFFFFFFFFu);
  EXPECT_EQ(d3d12_next_content_version(), 2u);
  g_d3d12_targets.version_counter = 0;
  EXPECT_EQ(d3d12_next_content_version(), 1u);
  EXPECT_EQ(d3d12_next_content_version(), 2u);
}

}  // namespace
