// Whole EDGE jobs through the entry: a job that unpacks, loads and emits its triangles,
// writes an output slot and commits, against a python3 model of what it leaves in guest
// memory (tools/fixtures/edge_job_model.py); and a bad operand after a staging flush,
// which the entry reports as a post-commit error.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "edge_input_util.h"
#include "guest_kit.h"
#include "host/host.h"
#include "spu_entry.h"

namespace {

std::vector<u8> from_hex(const std::string& hex) {
  std::vector<u8> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<u8>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

class EdgeJob : public ::testing::Test {
 protected:
  u8* vm = nullptr;
  void SetUp() override {
    if (!edge_cpu_supported()) GTEST_SKIP() << "the processor lacks AVX2 or FMA";
    vm = kit_guest_space();
    host_env_unset("EDGE_HLE");
    host_env_unset("EDGE_HLE_STATS");
    edge_reset_for_tests();
  }
  void TearDown() override { edge_reset_for_tests(); }
  // A shared output header at `header` handing out [space, end).
  void shared_space(u32 header, u32 space, u32 end) {
    std::memset(vm + header, 0, 0x80);
    be_store32(vm + header, space);
    be_store32(vm + header + 0x10, end);
    std::memset(vm + space, 0xEE, end - space);
  }
};

TEST_F(EdgeJob, AModelledJobLeavesItsVerticesIndicesAndHoleWords) {
  std::ifstream in(kit_test_data() + "/edge/edge_job.txt");
  std::string line, tag;
  u32 header = 0, space = 0, end = 0, hole = 0, header_after = 0;
  std::vector<u8> stream, want_space;
  std::vector<u32> want_hole;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    f >> tag;
    if (tag == "layout") {
      f >> std::hex >> header >> space >> end >> hole;
    } else if (tag == "stream") {
      std::string hex;
      f >> hex;
      stream = from_hex(hex);
    } else if (tag == "space") {
      std::string hex;
      f >> hex;
      want_space = from_hex(hex);
    } else if (tag == "hole") {
      u32 w;
      while (f >> std::hex >> w) want_hole.push_back(w);
    } else if (tag == "header") {
      f >> std::hex >> header_after;
    }
  }
  ASSERT_FALSE(stream.empty());
  ASSERT_EQ(want_hole.size(), 32u);
  shared_space(header, space, end);
  std::memset(vm + hole, 0xEE, 128);
  fake_job job(stream);
  testing::internal::CaptureStderr();
  const int answer = edge_hle_run(job.ctx.get());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, 1) << err;
  EXPECT_EQ(edge_stats_read().ok, 1u) << err;
  for (u32 i = 0; i < want_space.size(); i++) {
    ASSERT_EQ(vm[space + i], want_space[i]) << "output byte " << i << " (the triangle list, then the slot at 48)";
  }
  EXPECT_EQ(vm[space + want_space.size()], 0xEE);  // nothing past the staged bytes
  for (u32 k = 0; k < 32; k++) EXPECT_EQ(be_load32(vm + hole + 4 * k), want_hole[k]) << "hole word " << k;
  EXPECT_EQ(be_load32(vm + header), header_after);
}

TEST_F(EdgeJob, ABadOperandAfterAStagingFlushIsAPostCommitError) {
  constexpr u32 HEADER = 0x00C40000, SPACE = 0x00C48000, END = SPACE + 0x10000;
  shared_space(HEADER, SPACE, END);
  // Setup: shared mode, no hole. Slot 0: four f32 at stride 16; slot 2: one f32 at a
  // stride of 3,830, whose 8 vertices no longer fit behind slot 0's 128 staged bytes.
  std::vector<u8> setup(EDGE_SETUP_BLOCK_BYTES, 0);
  setup[0] = 1;
  be_store32(setup.data() + 16, HEADER);
  format_a a;
  a.table(0, 16, {edge_attr(1, 0, 4, 0)});
  a.table(2, 3830, {edge_attr(1, 0, 1, 0)});
  std::vector<u8> vertices;
  for (u32 i = 0; i < 32; i++) edge_put_f32(vertices, static_cast<float>(i));
  stream_bytes s;
  s.cmd(4, 0, {0x40});
  edge_counts_and_blocks(s);
  edge_unpack(s, 0, EDGE_AT_DATA, 1).cmd(42, 0 << 4).cmd(42, 2 << 4).cmd(12, 0x01, {EDGE_AT_DATA, 1, 0}).cmd(0);
  fake_job job(edge_job(s, {{0x40, setup}, {EDGE_AT_COUNTS, edge_counts(8)}, {EDGE_AT_BLOCK_A, a.bytes()}, {EDGE_AT_DATA, vertices}}));
  testing::internal::CaptureStderr();
  const int answer = edge_hle_run(job.ctx.get());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, 1);  // part of the output is already visible: the translated job must not run
  const u64 mask = 1ull << 0 | 1ull << 4 | 1ull << 7 | 1ull << 8 | 1ull << 9 | 1ull << 12 | 1ull << 42;
  char want[160];
  std::snprintf(want, sizeof want, "[edge-hle] post-commit error (op_mask=0x%012llX op_count=7 op=12 flags=0x01 info=0x0)\n",
                static_cast<unsigned long long>(mask));
  EXPECT_NE(err.find(want), std::string::npos) << err;
  EXPECT_EQ(edge_stats_read().fb_err, 1u);
  // The flush put slot 0's vertices at the start of the output space.
  for (u32 i = 0; i < 32; i++) EXPECT_EQ(edge_float(be_load32(vm + SPACE + 4 * i)), static_cast<float>(i)) << i;
  EXPECT_EQ(be_load32(vm + HEADER), SPACE + 128);
}

}  // namespace
