// Array and immediate draws: the guest-shader and basic paths, the merge rule, the
// counters, and the clear-present after on-screen drawing, on the stand-in device.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "d3d12/d3d12_record.h"
#include "d3d12/d3d12_standin_device.h"
#include "d3d12/d3d12_state.h"
#include "d3d12/d3d12_vertex.h"
#include "gcm/gcm.h"
#include "gcm/gcm_pacing.h"
#include "gcm/rsx_state.h"
#include "guest_kit.h"

namespace {

// Checks how guest draws become records in g_d3d12 and vertices in two plain memory buffers that
// take the place of mapped GPU memory. The fixture builds a ready backend state, a guest register
// state with a one-instruction vertex program and one position array whose x equals the vertex
// index. Each test then calls draw_arrays or draw_immediate and reads back the records, the
// counters and the vertex indices recovered from the ring. With a vertex program the vertices go
// to the ring in 256-byte steps; with a program length of 0 they go to the basic buffer.
constexpr u32 k_array = 0x100000;
rsx_state g_state;
// The tests move this by hand; the backend reads it through fake_flips as its count of flip
// requests.
u32 g_flips = 0;
u32 fake_flips() { return g_flips; }
// Answers 1 for offset 0 alone, the colour offset SetUp gives the surface, so the draws here count
// as on-screen.
u32 no_display(u32 offset) { return offset == 0 ? 1 : 0; }

u32 f2u(f32 f) {
  u32 u;
  std::memcpy(&u, &f, 4);
  return u;
}

struct D3d12Draws : ::testing::Test {
  void SetUp() override {
    kit_guest_space();
    // The device goes in before anything calls through g_d3d12_device, and the state reset comes
    // before the fields below are filled, since the fence handle and the buffer pointers are
    // stored in that state.
    d3d12_standin_install({});
    d3d12_state_reset();
    d3d12_capture_test_reset();
    d3d12_vertex_test_reset();
    d3d12_upload_test_reset();
    d3d12_switches_test_reset();
    d3d12_backend_state& s = g_d3d12;
    s.queue = 100;
    s.swap_chain = 300;
    s.allocators[0] = 10;
    s.allocators[1] = 11;
    s.list = 20;
    g_d3d12_device->create_fence(0, &s.fence);
    s.present_enable = true;
    s.backend_ready = true;
    s.pipeline_ready = true;
    s.guest_width = 1280;
    s.guest_height = 720;
    basic = static_cast<u8*>(std::calloc(1, D3D12_BASIC_VB_BYTES));
    // Two halves of the vertex ring, zeroed, so attributes that no draw writes read as 0.
    ring = static_cast<u8*>(std::calloc(2, D3D12_VP_RING_HALF));
    s.basic_vb = 1;
    s.basic_vb_map = basic;
    s.vp_root = 2;
    s.vp.vertex_ring = 3;
    s.vp.vertex_map = ring;
    g_d3d12_gcm = {};
    g_d3d12_gcm.flip_request_count = fake_flips;
    g_d3d12_capture_gcm.offset_is_display = no_display;
    g_flips = 0;
    rsx_state_reset(&g_state);
    g_state.program.length = 16;  // one vertex-program instruction
    g_state.surface.colour_offset[0] = 0;
    g_state.surface.clip_width = 1280;
    g_state.surface.clip_height = 720;
    // Vertex i: attribute 0 = (i, 0, 0, 1), float x1 in local memory.
    const u32 base = cellGcmResolveLocated(1, k_array);
    // Writes x = i for 64 vertices, four bytes apart, so a vertex read back from the ring tells
    // which index it was fetched from.
    for (u32 i = 0; i < 64; ++i) kit_write32(base + 4 * i, f2u(static_cast<f32>(i)));
    g_state.arrays[0] = {0x142, k_array, 4, 1, 2, 0, 1};
    s.capture.rsx_state_ptr = &g_state;
    // Comes last, so the call log holds just what the test itself causes.
    d3d12_standin_clear_calls();
  }
  // The backend state points into basic and ring, so it is reset before they are freed. The
  // display test is put back because no_display is installed in a global that outlives the
  // fixture.
  void TearDown() override {
    d3d12_capture_test_reset();
    d3d12_state_reset();
    g_d3d12_capture_gcm.offset_is_display = cellGcmOffsetIsDisplay;
    std::free(basic);
    std::free(ring);
  }
  // Attribute-0 x of the VP vertices of record i.
  std::vector<u32> vp_vertices(u32 i) {
    // vertex_offset is a byte offset into the ring and vertices lie 256 bytes apart with attribute
    // 0 first, so the four bytes at each step are x. The cast gives the index back exactly, as the
    // x values are small whole numbers.
    const rsx_draw_record& r = g_d3d12.records[i];
    std::vector<u32> out;
    for (u32 k = 0; k < r.vertex_count; ++k) {
      f32 x;
      std::memcpy(&x, ring + r.vertex_offset + 256ull * k, 4);
      out.push_back(static_cast<u32>(x));
    }
    return out;
  }
  u8* basic = nullptr;
  u8* ring = nullptr;
};

TEST_F(D3d12Draws, ConsecutiveTriangleListsMerge) {
  draw_arrays(&g_d3d12, 5, 0, 3);
  // Starts at 3, just where the first draw ended, so it extends record 0 from 3 to 6 vertices and
  // moves merge_next_first to 6.
  draw_arrays(&g_d3d12, 5, 3, 3);
  ASSERT_EQ(g_d3d12.record_count, 1u);
  EXPECT_EQ(g_d3d12.records[0].vertex_count, 6u);
  EXPECT_EQ(vp_vertices(0), (std::vector<u32>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(g_d3d12.capture.merge_next_first, 6u);
  // A draw that does not continue opens a new record and a new merge.
  draw_arrays(&g_d3d12, 5, 9, 3);
  ASSERT_EQ(g_d3d12.record_count, 2u);
  // The new record packs directly behind the six vertices of the first, at byte 1536.
  EXPECT_EQ(g_d3d12.records[1].vertex_offset, 6u * 256);
  EXPECT_EQ(g_d3d12.capture.merge_first, 9u);
  // A new primitive (its serial) or another scissor ends the merge.
  g_state.draw.serial += 1;
  // Vertex 12 does follow 9 + 3, so the changed serial alone stops the merge; in the same way 15
  // follows 12 + 3 below and just the scissor differs.
  draw_arrays(&g_d3d12, 5, 12, 3);
  EXPECT_EQ(g_d3d12.record_count, 3u);
  g_state.scissor.width = 100;
  draw_arrays(&g_d3d12, 5, 15, 3);
  EXPECT_EQ(g_d3d12.record_count, 4u);
  // Strips never merge.
  draw_arrays(&g_d3d12, 6, 18, 4);
  draw_arrays(&g_d3d12, 6, 22, 4);
  EXPECT_EQ(g_d3d12.record_count, 6u);
  EXPECT_EQ(g_d3d12.capture.merge_open, 0u);
  // Counts draws, not records: two merged lists, three separate lists and two strips make 7 calls
  // but 6 records.
  EXPECT_EQ(g_d3d12.stats.draw_calls, 7u);
}

TEST_F(D3d12Draws, CountsAndRejections) {
  struct reject_case {
    const char* name;
    u32 primitive, first, count;
    // A pointer to the counter's member, so each row can name the one statistic that its rejection
    // must raise.
    u64 d3d12_stats::*counter;
  } cases[] = {
      {"count 0", 5, 0, 0, &d3d12_stats::bad_count},
      {"count 1,048,577", 5, 0, 1048577, &d3d12_stats::bad_count},
      {"strip of 2", 6, 0, 2, &d3d12_stats::upload_empty},
      {"fan of 1", 7, 0, 1, &d3d12_stats::upload_empty},
      {"quad strip of 3", 9, 0, 3, &d3d12_stats::upload_empty},
      {"quads of 3", 8, 0, 3, &d3d12_stats::upload_empty},
  };
  for (const reject_case& c : cases) {
    const u64 before = g_d3d12.stats.*c.counter;
    const u32 pos = g_d3d12.capture.vp_position;
    draw_arrays(&g_d3d12, c.primitive, c.first, c.count);
    EXPECT_EQ(g_d3d12.stats.*c.counter, before + 1) << c.name;
    // A rejected draw must leave the ring position where it was, or refused draws would use up
    // ring space.
    EXPECT_EQ(g_d3d12.capture.vp_position, pos) << c.name;
  }
  EXPECT_EQ(g_d3d12.record_count, 0u);
  g_d3d12.pipeline_ready = false;
  draw_arrays(&g_d3d12, 5, 0, 3);
  EXPECT_EQ(g_d3d12.stats.not_ready, 1u);
}

TEST_F(D3d12Draws, QuadsDrawWholeQuads) {
  // Six vertices hold one whole quad; the two left over are dropped. The quad is split along its
  // 0-2 diagonal into a triangle list, which is topology 4.
  draw_arrays(&g_d3d12, 8, 0, 6);
  ASSERT_EQ(g_d3d12.record_count, 1u);
  const rsx_draw_record& r = g_d3d12.records[0];
  EXPECT_EQ(r.guest_shaders, 1u);
  EXPECT_EQ(r.topology, 4u);
  EXPECT_EQ(vp_vertices(0), (std::vector<u32>{0, 1, 2, 0, 2, 3}));
}

TEST_F(D3d12Draws, WithoutAVertexProgramQuadsTakeTheBasicPath) {
  // A program length of 0 selects the basic path, and the bound atlas is carried into the record.
  g_state.program.length = 0;
  g_d3d12.capture.atlas.bound = true;
  draw_arrays(&g_d3d12, 8, 0, 4);
  ASSERT_EQ(g_d3d12.record_count, 1u);
  const rsx_draw_record& r = g_d3d12.records[0];
  EXPECT_EQ(r.guest_shaders, 0u);
  EXPECT_EQ(r.vertex_count, 6u);
  EXPECT_EQ(r.topology, 4u);
  EXPECT_EQ(r.atlas_textured, 1u);
  // One quad becomes six vertices of 36 bytes, so the basic buffer advances by 216 while the ring
  // position stays at 0.
  EXPECT_EQ(g_d3d12.basic_vb_offset, 6u * 36);
  EXPECT_EQ(g_d3d12.capture.vp_position, 0u);
}

TEST_F(D3d12Draws, BasicPathTopologies) {
  g_state.program.length = 0;
  // A fan of 5 is drawn as a list of its first three vertices plus two loose ones.
  draw_arrays(&g_d3d12, 7, 0, 5);
  ASSERT_EQ(g_d3d12.record_count, 1u);
  EXPECT_EQ(g_d3d12.records[0].vertex_count, 5u);
  EXPECT_EQ(g_d3d12.records[0].topology, 4u);
  EXPECT_EQ(g_d3d12.records[0].atlas_textured, 0u);
  // Pairs of guest primitive and expected D3D topology. Primitives 3 and 4 both become a line
  // strip (3), while 9 and 10 both become a triangle list (4).
  const u32 topologies[][2] = {{1, 1}, {2, 2}, {3, 3}, {4, 3}, {5, 4}, {6, 5}, {9, 4}, {10, 4}};
  for (const auto& t : topologies) {
    draw_arrays(&g_d3d12, t[0], 0, 4);
    EXPECT_EQ(g_d3d12.records[g_d3d12.record_count - 1].topology, t[1]) << t[0];
  }
  const u32 before = g_d3d12.record_count;
  // Primitive 11 is outside the mapped range, so it leaves no record.
  draw_arrays(&g_d3d12, 11, 0, 4);
  EXPECT_EQ(g_d3d12.record_count, before);
  // The basic vertices carry the positions of the array.
  basic_vertex v;
  std::memcpy(&v, basic, sizeof v);
  EXPECT_EQ(v.a, 1.0f);
}

TEST_F(D3d12Draws, ImmediateStripBecomesATriangleList) {
  // Immediate vertices are 64 floats each, the same 256 bytes as a ring vertex, so x of vertex i
  // sits at 64 * i.
  std::vector<f32> verts(5 * 64, 0.0f);
  for (u32 i = 0; i < 5; ++i) verts[64 * i] = static_cast<f32>(i);
  // Pretends an array merge is in progress, to show that an immediate draw closes it.
  g_d3d12.capture.merge_open = 1;
  draw_immediate(&g_d3d12, 6, verts.data(), 5);
  ASSERT_EQ(g_d3d12.record_count, 1u);
  // A strip of 5 gives three triangles. The middle one swaps its first two vertices, 2,1,3 instead
  // of 1,2,3, so that all three keep the same winding.
  EXPECT_EQ(vp_vertices(0), (std::vector<u32>{0, 1, 2, 2, 1, 3, 2, 3, 4}));
  EXPECT_EQ(g_d3d12.capture.merge_open, 0u);
  const rsx_draw_record& r = g_d3d12.records[0];
  EXPECT_EQ(r.unit_depth_target[3], -1);
  EXPECT_EQ(r.vs_slot, -1);
  // Quads, quad strips and fans.
  draw_immediate(&g_d3d12, 7, verts.data(), 5);
  EXPECT_EQ(vp_vertices(1), (std::vector<u32>{0, 1, 2, 0, 2, 3, 0, 3, 4}));
  draw_immediate(&g_d3d12, 9, verts.data(), 4);
  EXPECT_EQ(vp_vertices(2), (std::vector<u32>{0, 1, 3, 0, 3, 2}));
  // Five vertices of a triangle list hold one whole triangle; vertices 3 and 4 are dropped.
  draw_immediate(&g_d3d12, 5, verts.data(), 5);
  EXPECT_EQ(vp_vertices(3), (std::vector<u32>{0, 1, 2}));
  // Nothing to write: no record.
  draw_immediate(&g_d3d12, 6, verts.data(), 2);
  draw_immediate(&g_d3d12, 9, verts.data(), 3);
  // Primitive 2 is refused here despite having enough vertices, so the count stays at the four
  // records drawn above.
  draw_immediate(&g_d3d12, 2, verts.data(), 4);
  EXPECT_EQ(g_d3d12.record_count, 4u);
}

TEST_F(D3d12Draws, ClearPresentAfterOnScreenDrawing) {
  draw_arrays(&g_d3d12, 5, 0, 3);  // on-screen (colour offset 0)
  // A flip request arrives between the draw and the clear, which is what makes the clear present
  // first.
  g_flips = 1;
  backend_clear(&g_d3d12, 0xF0, 0xFF000000, 1.0f, 0);
  bool presented = false;
  // rfind with position 0 is a prefix test, so the arguments of Present do not matter.
  for (const std::string& c : d3d12_standin_calls()) presented = presented || c.rfind("Present(", 0) == 0;
  EXPECT_TRUE(presented);
  // The present ends the frame's recording: the records are gone and the ring position is back at
  // 0.
  EXPECT_EQ(g_d3d12.record_count, 0u);
  EXPECT_EQ(g_d3d12.capture.vp_position, 0u);
}

}  // namespace
