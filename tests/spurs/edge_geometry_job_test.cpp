// A whole geometry job through the entry (unpack, dual-quaternion skinning, normals,
// culling with vertex compaction, the triangle list, a three-attribute output slot and the
// commit) against a python3 model of the triangles and vertices it leaves in guest memory
// (tools/fixtures/edge_geometry.py).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "edge_test_util.h"
#include "guest_endian.h"
#include "guest_kit.h"
#include "host/host.h"
#include "spu_entry.h"
#include "spurs/edge_engine.h"

namespace {

// Takes two digits per byte, so "0aff" gives 0x0a, 0xff; an odd digit left at the end is dropped.
std::vector<u8> from_hex(const std::string& hex) {
  std::vector<u8> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<u8>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The word is byte-swapped as an integer and only then copied into a float, so the bits are never
// converted as a number.
float be_float(const u8* p) {
  const u32 bits = be_load32(p);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

TEST(EdgeGeometryJob, SkinnedCulledAndCompactedJobMatchesTheModel) {
  if (!edge_cpu_supported()) GTEST_SKIP() << "the processor lacks AVX2 or FMA";
  u8* vm = kit_guest_space();
  host_env_unset("EDGE_HLE");
  host_env_unset("EDGE_HLE_STATS");
  // The check below wants stats.ok to be exactly 1, so counts left by earlier jobs must not carry
  // into this run.
  edge_reset_for_tests();

  std::ifstream in(kit_test_data() + "/edge/edge_geometry_job.txt");
  ASSERT_TRUE(in.good()) << "edge_geometry_job.txt missing";
  std::string line, tag;
  u32 header = 0, space = 0, hole = 0;
  std::vector<u8> stream;
  std::vector<u32> tris;
  std::vector<double> verts;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    f >> tag;
    if (tag == "layout") {
      // std::hex sticks to the stream it is set on; each line has its own istringstream, so the
      // counts and indices of the other tags are still read as decimal.
      f >> std::hex >> header >> space >> hole;
    } else if (tag == "stream") {
      std::string hex;
      f >> hex;
      stream = from_hex(hex);
    } else if (tag == "triangles") {
      u32 n;
      f >> n;
      tris.resize(3 * n);
      for (u32& v : tris) f >> v;
    } else if (tag == "vertices") {
      u32 n;
      f >> n;
      // Eight values per vertex: position in 0 to 2, normal in 3 to 5, texture coordinates in 6
      // and 7.
      verts.resize(8 * n);
      for (double& v : verts) f >> v;
    }
  }
  ASSERT_FALSE(stream.empty());
  ASSERT_FALSE(tris.empty());
  std::memset(vm + header, 0, 0x80);
  be_store32(vm + header, space);
  be_store32(vm + header + 0x10, space + 0x10000);
  // The output area starts as a nonzero pattern, so an index the job never wrote reads back as
  // 0xEEEE rather than as a plausible 0.
  std::memset(vm + space, 0xEE, 0x10000);
  std::memset(vm + hole, 0xEE, 128);

  fake_job job(stream);
  testing::internal::CaptureStderr();
  const int answer = edge_hle_run(job.ctx.get());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, 1) << err;
  const edge_stats_view stats = edge_stats_read();
  EXPECT_EQ(stats.ok, 1u) << err;
  EXPECT_EQ(stats.fb_err, 0u) << err;
  EXPECT_EQ(stats.fb_unsup, 0u) << err;

  const edge_op_context* op = edge_last_op_context();
  const u32 kept = static_cast<u32>(tris.size() / 3), vertices = static_cast<u32>(verts.size() / 8);
  EXPECT_EQ(op->index_count_out, 3 * kept);
  EXPECT_EQ(op->compacted_count, vertices);
  // These stop the test on failure because the loops below read guest memory through index_ea and
  // slot_ea[0].
  ASSERT_EQ(op->index_address_fixed, 1);
  ASSERT_EQ(op->slot_address_fixed[0], 1);
  for (u32 i = 0; i < 3 * kept; i++) {
    ASSERT_EQ(be_load16(vm + op->index_ea + 2 * i), tris[i]) << "index " << i;
  }
  // Positions, normals and texture coordinates of the compacted vertices, stride 32.
  for (u32 v = 0; v < vertices; v++) {
    // Within the 32 bytes the position is at 0, the normal at 12 and the texture coordinates at
    // 24, all big-endian floats.
    const u8* out = vm + op->slot_ea[0] + 32 * v;
    const double* want = &verts[8 * v];
    for (u32 c = 0; c < 3; c++) {
      // The position tolerance grows with the coordinate: a wanted value of 100 allows 101/1024,
      // about 0.099. Normals get a fixed 2^-10, and texture coordinates must match exactly.
      EXPECT_NEAR(be_float(out + 4 * c), want[c], 0x1p-10 * (1 + std::fabs(want[c]))) << "position " << v << "," << c;
      EXPECT_NEAR(be_float(out + 12 + 4 * c), want[3 + c], 0x1p-10) << "normal " << v << "," << c;
    }
    for (u32 c = 0; c < 2; c++) EXPECT_EQ(be_float(out + 24 + 4 * c), static_cast<float>(want[6 + c])) << "uv " << v;
  }
  edge_reset_for_tests();
}

}  // namespace
