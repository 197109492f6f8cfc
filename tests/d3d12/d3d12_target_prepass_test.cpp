// The replay's frame begin for targets on the stand-in device: surface invalidations
// dropping the targets they overlap, and the pre-pass creating colour, MRT and depth
// targets with their write-back flags, depth targets grown in place, and depth views for
// units that read a depth surface as colour.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "d3d12/d3d12_standin_device.h"
#include "d3d12/d3d12_state.h"
#include "d3d12/d3d12_target.h"
#include "d3d12/d3d12_target_prepass.h"
#include "gcm/gcm.h"
#include "guest_kit.h"

namespace {

// Guest address 0x24000000 is mapped at IO offset 0x100000 for 2 MiB, so main-memory offsets from
// 0x100000 to 0x2FFFFF are backed. The main-memory targets in these tests are placed at k_io plus
// something to stay inside that range.
constexpr u32 k_main_ea = 0x24000000;
constexpr u32 k_io = 0x00100000;

struct D3d12TargetPrepass : ::testing::Test {
  void SetUp() override {
    kit_guest_space();
    d3d12_standin_install({});
    d3d12_state_reset();
    d3d12_targets_reset();
    gcm_test_reset();
    ASSERT_EQ(cellGcm_io_map_range(k_main_ea, k_io, 0x200000), 0u);
    d3d12_backend_state& s = g_d3d12;
    s.device = 1;
    s.list = 20;
    s.offscreen_rtv_heap = 30;
    s.srv_heap = 31;
    s.guest_width = 1280;
    s.guest_height = 720;
    s.present_serial = 1;
    // Number of the current replay. A table entry whose last_use equals it counts as used in this
    // replay and must not be evicted.
    s.render_count = 3;
  }
  void TearDown() override {
    d3d12_release_deferred_all();
    d3d12_targets_reset();
    d3d12_state_reset();
    gcm_test_reset();
  }
  // Appends a record to the frame's list and returns a reference into it, so a test can go on
  // editing the record before it runs the pre-pass. The slot is cleared first because tests set
  // record_count back to 0 and reuse it.
  static rsx_draw_record& add(u32 colour_offset, u8 location, u32 w, u32 h) {
    rsx_draw_record& r = g_d3d12.records[g_d3d12.record_count++];
    r = {};
    r.guest_shaders = 1;
    r.colour_target_offset = colour_offset;
    r.colour_location = location;
    r.clip_width = w;
    r.clip_height = h;
    r.surface_format = 0x108;
    r.colour_write_mask = 0x01010101;
    // 0 is a valid target index, so "no target" has to be -1; the zeroes left by the clear would
    // name target 0.
    for (i32& t : r.unit_colour_target) t = -1;
    for (i32& t : r.unit_depth_target) t = -1;
    return r;
  }
};

// A 1x1 target in main memory is not written back at all. The larger ones are, but the frame asks
// for the main readback only when a side is long enough: 64x1 and 1x64 do, 32x32 does not.
TEST_F(D3d12TargetPrepass, WriteBackFlagsAndTheMainReadback) {
  struct row {
    u32 w, h;
    bool write_back, readback;
  } rows[] = {{1, 1, false, false}, {64, 1, true, true}, {32, 32, true, false}, {1, 64, true, true}};
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.w << "x" << r.h);
    // Each row uses the same offset, so the tables and the record list are emptied first;
    // otherwise the lookup could find the target of the row before.
    d3d12_targets_reset();
    g_d3d12.record_count = 0;
    add(k_io + 0x1000, D3D12_LOC_MAIN, r.w, r.h);
    d3d12_targets_frame_begin(g_d3d12);
    const i32 n = d3d12_colour_target_find(k_io + 0x1000, D3D12_LOC_MAIN);
    ASSERT_GE(n, 0);
    EXPECT_EQ(g_d3d12_targets.colour[n].write_back != 0, r.write_back);
    EXPECT_EQ(g_d3d12_targets.frame_needs_main_readback, r.readback);
  }
}

// One record with three colour targets. mrt_offsets[0] goes with the colour_b fields and
// mrt_offsets[1] with the colour_c fields, and the first colour target keeps its own location, so
// a mix of main and local memory has to be resolved per target.
TEST_F(D3d12TargetPrepass, MrtTargetsAreCreatedWithTheirOwnLocationAndPitch) {
  rsx_draw_record& r = add(0x100000, D3D12_LOC_LOCAL, 64, 64);
  r.mrt_offsets[0] = k_io + 0x40000;
  r.colour_b_location = D3D12_LOC_MAIN;
  r.colour_b_pitch = 512;
  r.mrt_offsets[1] = 0x200000;
  r.colour_c_location = D3D12_LOC_LOCAL;
  d3d12_target_prepass(g_d3d12);
  const i32 b = d3d12_colour_target_find(k_io + 0x40000, D3D12_LOC_MAIN);
  ASSERT_GE(b, 0);
  EXPECT_EQ(g_d3d12_targets.colour[b].pitch, 512u);
  EXPECT_EQ(g_d3d12_targets.colour[b].write_back, 1) << "an MRT target written in main memory";
  EXPECT_TRUE(g_d3d12_targets.frame_needs_main_readback);
  EXPECT_GE(d3d12_colour_target_find(0x200000, D3D12_LOC_LOCAL), 0);
  EXPECT_GE(d3d12_colour_target_find(0x100000, D3D12_LOC_LOCAL), 0);
}

// With a scale of 3/2 the 640x360 clip size becomes a 960x540 texture. The second half runs the
// pre-pass on the same record again, with a larger clip width, to see the entry replaced without
// changing its index.
TEST_F(D3d12TargetPrepass, DepthTargetsAreMadeGrownAndScaled) {
  g_d3d12.scale = {3, 2};
  rsx_draw_record& a = add(0x100000, D3D12_LOC_LOCAL, 640, 360);
  a.zeta_offset = 0x800000;
  a.zeta_location = D3D12_LOC_LOCAL;
  a.depth_stencil_key = 3;
  // The log starts empty here, so the heap, texture and views looked for below must come from this
  // pre-pass.
  d3d12_standin_clear_calls();
  d3d12_target_prepass(g_d3d12);
  const i32 d = d3d12_depth_target_find(0x800000, D3D12_LOC_LOCAL);
  ASSERT_GE(d, 0);
  depth_target_entry& e = g_d3d12_targets.depth[d];
  EXPECT_EQ(e.host_width, 960u);
  EXPECT_EQ(e.host_height, 540u);
  EXPECT_EQ(e.converted_count, 0xFFFFFFFFu);
  EXPECT_EQ(e.write_serial, g_d3d12.present_serial);
  const std::vector<std::string>& calls = d3d12_standin_calls();
  // Matches the start of a logged call, so an expectation may leave out the end of the line, as
  // the heap check does.
  auto has = [&](const std::string& c) {
    for (const std::string& x : calls)
      if (x.find(c) == 0) return true;
    return false;
  };
  EXPECT_TRUE(has("CreateDescriptorHeap(type=3, count=64")) << "the depth targets' DSV heap, once";
  EXPECT_TRUE(has("CreateCommittedResource(heap=1, texture 960x540, format=44, flags=2, state=0x10, slices=1, mips=1, clear=2)"));
  // A depth target has two neighbouring SRV slots, 1040 + 2 * d and 1041 + 2 * d: target 0 uses
  // 1040 and 1041, target 1 uses 1042 and 1043. The two views differ in format.
  EXPECT_TRUE(has("CreateShaderResourceView(resource=" + std::to_string(e.resource) + ", format=46, heap=31, slot=" +
                  std::to_string(1040 + 2 * d) + ")"));
  EXPECT_TRUE(has("CreateShaderResourceView(resource=" + std::to_string(e.resource) + ", format=49, heap=31, slot=" +
                  std::to_string(1041 + 2 * d) + ")"));
  // A later frame needs it at a larger clip size: re-created in place, not cleared yet.
  e.cleared = 1;
  // Non-zero on purpose, so that the 0 expected after the pre-pass proves a reset.
  e.write_count = 5;
  const d3d12_handle old = e.resource;
  g_d3d12.present_serial = 2;
  a.clip_width = 1280;
  // Lower than the 360 lines the target already has, while the width grows from 640 to 1280. The
  // new size is taken per dimension, giving 1280x360 and not 1280x200.
  a.clip_height = 200;
  d3d12_target_prepass(g_d3d12);
  EXPECT_EQ(d3d12_depth_target_find(0x800000, D3D12_LOC_LOCAL), d);
  EXPECT_NE(e.resource, old);
  EXPECT_EQ(e.guest_width, 1280u);
  EXPECT_EQ(e.guest_height, 360u) << "the larger of both in each dimension";
  EXPECT_EQ(e.cleared, 0u);
  EXPECT_EQ(e.write_count, 0u);
}

// A record gets a depth target when it takes the guest shader path and has a depth or stencil key,
// is a clear, or is depth only. A zeta offset equal to the colour offset rules it out, except for
// a depth-only record, where the colour offset does not count.
TEST_F(D3d12TargetPrepass, WhichRecordsGetADepthTarget) {
  struct row {
    const char* what;
    u32 zeta, colour, key, is_clear, depth_only, guest;
    bool made;
  } rows[] = {
      {"depth test", 0x800000, 0x100000, 1, 0, 0, 1, true},
      {"stencil test", 0x800000, 0x100000, 0x20, 0, 0, 1, true},
      {"a clear", 0x800000, 0x100000, 0, 1, 0, 1, true},
      {"no depth state", 0x800000, 0x100000, 0, 0, 0, 1, false},
      {"zeta at the colour offset", 0x100000, 0x100000, 3, 0, 0, 1, false},
      {"depth only", 0x100000, 0x100000, 0, 0, 1, 1, true},
      {"the basic path", 0x800000, 0x100000, 3, 0, 0, 0, false},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.what);
    d3d12_targets_reset();
    g_d3d12.record_count = 0;
    rsx_draw_record& r = add(w.colour, D3D12_LOC_LOCAL, 64, 64);
    r.zeta_offset = w.zeta;
    r.zeta_location = D3D12_LOC_LOCAL;
    r.depth_stencil_key = w.key;
    r.is_clear = w.is_clear;
    // Set in every row, also in those that are not clears, so a clear mask without is_clear must
    // not be enough to make a target.
    r.clear_mask = 1;
    r.depth_only = w.depth_only;
    r.guest_shaders = w.guest;
    d3d12_target_prepass(g_d3d12);
    EXPECT_EQ(d3d12_depth_target_find(w.zeta, D3D12_LOC_LOCAL) >= 0, w.made);
  }
}

// The table is filled by hand instead of through the pre-pass, so that each entry's age is known.
// Entry 9 is the oldest with last_use 1, the others have 2, and entry 2 carries the current replay
// number 3.
TEST_F(D3d12TargetPrepass, AFullDepthTableEvictsTheLeastRecentlyUsed) {
  for (u32 i = 0; i < D3D12_DEPTH_TARGETS; ++i) {
    depth_target_entry& e = g_d3d12_targets.depth[i];
    e.resource = 5000 + i;
    e.offset = 0x1000000 + 0x10000 * i;
    e.location = D3D12_LOC_LOCAL;
    e.guest_width = e.guest_height = 64;
    e.last_use = i == 9 ? 1 : (i == 2 ? g_d3d12.render_count : 2);  // 2 is used in this replay
  }
  g_d3d12_targets.depth[2].last_use = 0;  // but marked used below
  g_d3d12_targets.depth[2].last_use = g_d3d12.render_count;
  // Lookups go through a filter that direct writes to the table do not update, so it must be
  // rebuilt before the entries can be found.
  d3d12_depth_filter_rebuild();
  rsx_draw_record& r = add(0x100000, D3D12_LOC_LOCAL, 64, 64);
  r.zeta_offset = 0x900000;
  r.zeta_location = D3D12_LOC_LOCAL;
  r.depth_stencil_key = 1;
  EXPECT_EQ(d3d12_depth_target_prepare(r), 9);
  // The evicted entry must be unreachable under its old offset, 0x1090000, although slot 9 is in
  // use again.
  EXPECT_EQ(d3d12_depth_target_find(0x1000000 + 0x10000 * 9, D3D12_LOC_LOCAL), -1);
  EXPECT_EQ(d3d12_depth_target_find(0x900000, D3D12_LOC_LOCAL), 9);
  EXPECT_EQ(d3d12_depth_target_find(0x1000000 + 0x10000 * 63, D3D12_LOC_LOCAL), 63);
  // Every entry used in this replay: no depth target, nothing evicted.
  for (depth_target_entry& e : g_d3d12_targets.depth) e.last_use = g_d3d12.render_count;
  // A new offset, since the one used above would simply be found in slot 9 and need no free entry.
  r.zeta_offset = 0xA00000;
  EXPECT_EQ(d3d12_depth_target_prepare(r), -1);
}

// The target covers 64 * 64 * 4 = 0x4000 bytes, from 0x110000 to 0x113FFF. A range is half open:
// 0x10F000 with size 0x1000 ends at 0x110000 and misses it, and size 0x1001 reaches the first
// byte.
TEST_F(D3d12TargetPrepass, InvalidationsDropWhatTheyOverlap) {
  struct row {
    const char* what;
    u32 offset, size;
    bool dropped;
  } rows[] = {
      {"only the last byte", k_io + 0x10000 + 64 * 64 * 4 - 1, 1, true},
      {"just past the end", k_io + 0x10000 + 64 * 64 * 4, 0x1000, false},
      {"ending at the start", k_io + 0xF000, 0x1000, false},
      {"one byte into the start", k_io + 0xF000, 0x1001, true},
      {"size 0 pushes nothing", k_io + 0x10000, 0, false},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.what);
    d3d12_targets_reset();
    const i32 n = d3d12_offscreen_rt_create(k_io + 0x10000, 64, 64, 0x108, D3D12_LOC_MAIN, false);
    // Same offset and size in local memory. An invalidation is for main memory, so this one has to
    // survive in every row.
    const i32 local = d3d12_offscreen_rt_create(k_io + 0x10000, 64, 64, 0x108, D3D12_LOC_LOCAL, false);
    ASSERT_GE(n, 0);
    cellGcm_push_surface_inval(2, w.offset, w.size);
    d3d12_drain_surface_invalidations();
    EXPECT_EQ(d3d12_colour_target_find(k_io + 0x10000, D3D12_LOC_MAIN) < 0, w.dropped);
    EXPECT_EQ(d3d12_colour_target_find(k_io + 0x10000, D3D12_LOC_LOCAL), local) << "another location";
  }
  // A target of byte size 0 counts as one byte long; depth targets drop the same way.
  d3d12_targets_reset();
  const i32 n = d3d12_offscreen_rt_create(k_io + 0x20000, 64, 64, 0x108, D3D12_LOC_MAIN, false);
  ASSERT_GE(n, 0);
  g_d3d12_targets.colour[n].byte_size = 0;
  depth_target_entry& d = g_d3d12_targets.depth[0];
  d.resource = 700;
  d.offset = k_io + 0x30000;
  d.location = D3D12_LOC_MAIN;
  d.byte_size = 0x4000;
  // The depth entry above was written by hand, so the filter has to learn its offset before the
  // lookup at the end means anything.
  d3d12_depth_filter_rebuild();
  cellGcm_push_surface_inval(2, k_io + 0x20000, 1);
  // The last byte of the depth target: 0x30000 + 0x4000 - 1 = 0x33FFF.
  cellGcm_push_surface_inval(2, k_io + 0x33FFF, 1);
  d3d12_drain_surface_invalidations();
  EXPECT_EQ(d3d12_colour_target_find(k_io + 0x20000, D3D12_LOC_MAIN), -1);
  EXPECT_EQ(d3d12_depth_target_find(k_io + 0x30000, D3D12_LOC_MAIN), -1);
}

// The first record writes depth at 0x800000 and the second reads that address through two units.
// Unit 1, with format 0x85, gets the depth target and a colour-side depth view of the same 128x64
// size; unit 2, with format 0x92, reads the depth target itself and needs no view.
TEST_F(D3d12TargetPrepass, DepthReadAsColourMakesADepthView) {
  rsx_draw_record& a = add(0, D3D12_LOC_LOCAL, 128, 64);  // draws depth only into 0x800000
  a.depth_only = 1;
  a.zeta_offset = 0x800000;
  a.zeta_location = D3D12_LOC_LOCAL;
  a.depth_stencil_key = 3;
  rsx_draw_record& b = add(0, D3D12_LOC_LOCAL, 128, 64);
  b.textures[1].valid = 1;
  b.textures[1].offset = 0x800000;
  b.textures[1].location = D3D12_LOC_LOCAL;
  b.textures[1].format = 0x85;
  b.textures[2] = b.textures[1];
  b.textures[2].format = 0x92;  // sampled directly as depth
  d3d12_target_prepass(g_d3d12);
  const i32 d = d3d12_depth_target_find(0x800000, D3D12_LOC_LOCAL);
  ASSERT_GE(d, 0);
  const i32 view = d3d12_colour_target_find(0x800000, D3D12_LOC_LOCAL);
  ASSERT_GE(view, 0);
  EXPECT_EQ(g_d3d12_targets.colour[view].depth_view, 1);
  EXPECT_EQ(g_d3d12_targets.colour[view].guest_width, 128u);
  EXPECT_EQ(g_d3d12_targets.colour[view].guest_height, 64u);
  EXPECT_EQ(b.unit_depth_target[1], d);
  EXPECT_EQ(b.unit_colour_target[1], view);
  EXPECT_EQ(b.unit_depth_target[2], d);
  EXPECT_EQ(b.unit_colour_target[2], -1);
  // The drawing record has no valid textures, so its units must keep the -1 that add() gave them.
  for (u32 u = 0; u < D3D12_TEXTURE_UNITS; ++u) EXPECT_EQ(a.unit_depth_target[u], -1);
}

}  // namespace
