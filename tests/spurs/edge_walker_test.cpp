// The words an EDGE commit writes into a command hole, read back by the RSX side: the
// hole lies in a command ring mapped through the IO map, the walker drains it into the
// method state, and a recording back end shows the draws.
#include <gtest/gtest.h>

#include <cstring>

#include "gcm/rsx_state.h"
#include "../gcm/rsx_recorder.h"
#include "../gcm/walker_test_util.h"
#include "spurs/edge_dma.h"
#include "spurs/edge_engine.h"

namespace {

using EdgeWalker = WalkerTest;

TEST_F(EdgeWalker, HoleWordsBecomeVertexArraysAnIndexArrayAndIndexedDraws) {
  // The hole 0x4C bytes into a line, so that the draw header would be the line's last
  // word: a zero word takes its place and the header starts the next line.
  constexpr u32 hole_io = WT_BASE + 0x4C, hole_size = 128;
  const u32 hole_ea = gcm_walker_translate(hole_io);
  ASSERT_NE(hole_ea, 0u);
  const u32 delta = GT_IO;  // RSX offsets of the output are its IO offsets
  edge_op_context op{};
  edge_scratch* scratch = edge_scratch_for_thread();
  op.ring_mode = 1;
  op.cmd_hole_ea = hole_ea;
  op.cmd_hole_size = hole_size;
  op.offset_delta = delta;
  // Output slot 0: positions (kind 1) at byte 0 feed attribute 0, kind 7 at byte 12 feeds
  // attribute 3.
  u8* a = scratch->block_a;
  std::memset(a, 0, 64);
  be_store16(a, 40);
  be_store16(a + 2, 18);
  be_store16(a + 18, 2);
  be_store16(a + 20, 16);
  be_store32(a + 22, 0x01000000);
  be_store32(a + 26, 0x0700000C);
  op.block_a_length = 40;
  op.attribute_ids[0] = 1;
  op.attribute_ids[3] = 7;
  op.slot_written[0] = op.slot_address_fixed[0] = 1;
  op.slot_ea[0] = GT_IO + 0x200000;
  op.index_output = 1;
  op.index_ea = GT_IO + 0x210000;
  op.index_count_out = 600;
  edge_dma_context dma{};
  const edge_dma_ops ops = edge_dma_ops_for(&dma);
  ASSERT_EQ(edge_commit(&op, scratch, &ops), 0u);

  rsx_recorder rec;
  g_gcm_walker_targets = gcm_walker_real_targets();
  g_gcm_walk.state_reset_done = 0;
  rsx_set_backend(&rec.ops);
  cellGcm_syscall_set_fifo(hole_io + hole_size, WT_BASE);
  cellGcm_rsx_process_fifo();
  EXPECT_EQ(g_gcm_walk.last_stop, GCM_STOP_CAUGHT_UP);
  const std::vector<std::string> calls = rec.take();
  ASSERT_FALSE(calls.empty());
  // The three ranges of 256, 256 and 88 indices are contiguous: one indexed draw.
  EXPECT_EQ(calls.back(), "draw_indexed prim=5 first=0 count=600");
  EXPECT_EQ(g_rsx_state.arrays[0].offset, 0x200000u);
  EXPECT_EQ(g_rsx_state.arrays[3].offset, 0x20000Cu);
  EXPECT_EQ(g_rsx_state.draw.index_address, 0x210000u);
  EXPECT_EQ(g_rsx_state.draw.index_dma, 0x10u);
  EXPECT_EQ(g_rsx_state.draw.inside, 0u);  // the end pair came through
  rsx_set_backend(nullptr);
}

}  // namespace
