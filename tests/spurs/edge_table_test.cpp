// The EDGE table opcodes that feed skinning and blend shapes: skinning tables, bone
// matrices with the dual-quaternion conversion (against python3's quaternions, see
// tools/fixtures/edge_vertex_io.py), the gather into the stream copy (and a jump into
// what it gathered) and the blend-shape block.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "edge_input_util.h"
#include "guest_kit.h"

namespace {

constexpr u32 GUEST = 0x00E00000;  // gathered guest data

class EdgeTables : public ::testing::Test {
 protected:
  u8* vm = nullptr;
  void SetUp() override {
    if (!edge_cpu_supported()) GTEST_SKIP() << "the processor lacks AVX2 or FMA";
    vm = kit_guest_space();
    std::memset(vm + GUEST, 0, 0x1000);
  }
};

std::vector<u8> f32s(const std::vector<float>& v) {
  std::vector<u8> b;
  for (float f : v) edge_put_f32(b, f);
  return b;
}

TEST_F(EdgeTables, SkinningTables) {
  // Control bytes at 0x300, table 2 at 0x400 (5 bytes: 2 entries), table 3 empty, weights
  // at 0x500.
  stream_bytes s;
  s.cmd(24, 0, {0x300, 3, 0x400, 5, 0x300, 0, 0x500, 0, 4}).cmd(0);
  const edge_run_result r =
      edge_run_bytes(edge_job(s, {{0x300, {1, 2, 3}}, {0x400, {0x12, 0x34, 0x56, 0x78, 0x9A}}, {0x500, {0, 255, 128, 1}}}));
  ASSERT_EQ(r.status, EDGE_STATUS_OK) << "op " << int{r.op};
  const edge_op_context* op = edge_last_op_context();
  const edge_scratch* sc = edge_scratch_for_thread();
  EXPECT_EQ(op->skin_tables_present, 1);
  EXPECT_EQ(op->skin_control_length, 4u);
  EXPECT_EQ(std::vector<u8>(sc->skin_control, sc->skin_control + 4), (std::vector<u8>{1, 2, 3, 8}));
  EXPECT_EQ(op->skin_table2_count, 2u);
  EXPECT_EQ(sc->skin_table2[0], 0x1234);
  EXPECT_EQ(sc->skin_table2[1], 0x5678);
  EXPECT_EQ(op->skin_table3_count, 0u);
  EXPECT_EQ(op->skin_weight_count, 4u);
  // Bytes times the single nearest 1/255, a multiplication rounded toward zero.
  const float k = edge_float(0x3B808081);
  EXPECT_EQ(sc->skin_weights[0], 0.0f);
  EXPECT_EQ(edge_bits(sc->skin_weights[3]), 0x3B808081u);
  EXPECT_EQ(sc->skin_weights[1], 1.0f);  // 255 x k is just above 1.0
  EXPECT_NEAR(sc->skin_weights[2], 128 * k, 1e-7);

  // No control bytes still appends the 8.
  stream_bytes empty;
  empty.cmd(24, 0, {0x300, 0, 0x300, 0, 0x300, 0, 0x300, 0, 0}).cmd(0);
  ASSERT_EQ(edge_run_bytes(edge_job(empty, {{0x300, {0x55}}})).status, EDGE_STATUS_OK);
  EXPECT_EQ(edge_last_op_context()->skin_control_length, 1u);
  EXPECT_EQ(sc->skin_control[0], 8);

  struct row {
    const char* what;
    std::vector<u16> operands;
    u32 status;
  } rows[] = {
      {"the reserved word set", {0x100, 1, 0x100, 2, 0x100, 2, 0x100, 1, 1}, EDGE_STATUS_ERROR},
      {"control bytes past the bytes", {0xFFF0, 0x20, 0x100, 2, 0x100, 2, 0x100, 0, 1}, EDGE_STATUS_ERROR},
      {"table 3 past the bytes", {0x100, 1, 0x100, 2, 0xFFF0, 0x20, 0x100, 0, 1}, EDGE_STATUS_ERROR},
      {"weights past the bytes", {0x100, 1, 0x100, 2, 0x100, 2, 0xFFF0, 0, 0x20}, EDGE_STATUS_ERROR},
      {"0x3FFF control bytes", {0x100, 0x3FFF, 0x100, 2, 0x100, 2, 0x100, 0, 1}, EDGE_STATUS_OK},
      {"0x4000 control bytes", {0x100, 0x4000, 0x100, 2, 0x100, 2, 0x100, 0, 1}, EDGE_STATUS_ERROR},
      {"32,769 bytes of table 2", {0x100, 1, 0x100, 32769, 0x100, 2, 0x100, 0, 1}, EDGE_STATUS_OK},
      {"32,770 bytes of table 2", {0x100, 1, 0x100, 32770, 0x100, 2, 0x100, 0, 1}, EDGE_STATUS_ERROR},
      {"32,770 bytes of table 3", {0x100, 1, 0x100, 2, 0x100, 32770, 0x100, 0, 1}, EDGE_STATUS_ERROR},
      {"16,384 weights", {0x100, 1, 0x100, 2, 0x100, 2, 0x100, 0, 16384}, EDGE_STATUS_OK},
      {"16,385 weights", {0x100, 1, 0x100, 2, 0x100, 2, 0x100, 0, 16385}, EDGE_STATUS_ERROR},
  };
  for (const row& c : rows) {
    stream_bytes f;
    f.cmd(24, 0, c.operands).cmd(0);
    std::vector<u8> bytes = f.sized().b;
    bytes.resize(0x10000, 0);  // the bytes available end at 0x10000
    const edge_run_result got = edge_run_bytes(bytes);
    EXPECT_EQ(got.status, c.status) << c.what;
    if (c.status != EDGE_STATUS_OK) {
      EXPECT_EQ(got.op, 24) << c.what;
    }
  }
}

TEST_F(EdgeTables, BoneMatricesAreStoredAsThreeRows) {
  std::vector<float> m(16);
  for (u32 k = 0; k < 16; k++) m[k] = static_cast<float>(k + 1);
  struct row {
    u8 flags;
    std::vector<float> want;  // bone 1's three rows
  } rows[] = {
      {0x00, {1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15}},  // column-major 4x4, the fourth row dropped
      {0x01, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},    // three rows of four as they are
  };
  for (const row& r : rows) {
    const u32 size = r.flags != 0 ? 12 : 16;
    std::vector<float> two(2 * size, 0.0f);
    std::copy(m.begin(), m.begin() + size, two.begin() + size);
    stream_bytes s;
    s.cmd(25, r.flags, {EDGE_AT_DATA, 2}).cmd(0);
    ASSERT_EQ(edge_run_bytes(edge_job(s, {{EDGE_AT_DATA, f32s(two)}})).status, EDGE_STATUS_OK);
    EXPECT_EQ(edge_last_op_context()->bone_count, 2u);
    EXPECT_EQ(edge_last_op_context()->dual_quaternion, 0);
    const float* b = edge_scratch_for_thread()->bones[1];
    EXPECT_EQ(std::vector<float>(b, b + 12), r.want) << "flags " << int{r.flags};
  }
  // 513 matrices, or matrices past the bytes available, report the count.
  struct failure {
    u8 flags;
    u16 count;
    u32 bytes;  // of matrix data after the offset
  } failures[] = {{0x00, 513, 513 * 64}, {0x00, 3, 3 * 64 - 1}, {0x02, 3, 3 * 48 - 1}};
  for (const failure& f : failures) {
    stream_bytes s;
    s.cmd(25, f.flags, {EDGE_AT_DATA, f.count}).cmd(0);
    std::vector<u8> bytes = edge_job(s, {});
    bytes.resize(EDGE_AT_DATA + f.bytes, 0);
    const edge_run_result got = edge_run_bytes(bytes);
    EXPECT_EQ(got.status, EDGE_STATUS_ERROR) << f.count;
    EXPECT_EQ(got.op, 25) << f.count;
    EXPECT_EQ(got.info, f.count) << f.count;
  }
}

// Runs opcode 25 with the conversion over `matrix` (16 or 12 floats); the stored rows.
std::vector<float> convert(const std::vector<float>& matrix) {
  stream_bytes s;
  s.cmd(25, static_cast<u8>(0x10 | (matrix.size() == 12 ? 1 : 0)), {EDGE_AT_DATA, 1}).cmd(0);
  const edge_run_result r = edge_run_bytes(edge_job(s, {{EDGE_AT_DATA, f32s(matrix)}}));
  EXPECT_EQ(r.status, EDGE_STATUS_OK);
  EXPECT_EQ(edge_last_op_context()->dual_quaternion, 1);
  const float* b = edge_scratch_for_thread()->bones[0];
  return std::vector<float>(b, b + 12);
}

TEST_F(EdgeTables, IdentityWithTranslationBecomesAUnitQuaternionAndHalfTheTranslation) {
  const std::vector<float> got = convert({1, 0, 0, 2, 0, 1, 0, 4, 0, 0, 1, 6});
  const float want[12] = {0, 0, 0, 1, 1, 2, 3, 0, 1, 1, 1, 1};
  for (u32 k = 0; k < 12; k++) EXPECT_NEAR(got[k], want[k], 1e-5) << k;
}

TEST_F(EdgeTables, BoneConversionMatchesPythonsQuaternions) {
  std::ifstream in(kit_test_data() + "/edge/edge_bones.txt");
  std::string line;
  u32 cases = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    u32 form = 0;
    fields >> form;
    std::vector<float> matrix(form), want(12);
    for (float& v : matrix) fields >> v;
    for (float& v : want) fields >> v;
    const std::vector<float> got = convert(matrix);
    // q and -q are the same rotation; the dual part follows q's sign.
    const float dot = got[0] * want[0] + got[1] * want[1] + got[2] * want[2] + got[3] * want[3];
    const float sign = dot < 0 ? -1.0f : 1.0f;
    for (u32 k = 0; k < 8; k++) EXPECT_NEAR(got[k], sign * want[k], 1e-3) << "case " << cases << " value " << k;
    for (u32 k = 8; k < 12; k++) EXPECT_NEAR(got[k], want[k], 1e-3) << "case " << cases << " scale " << k - 8;
    cases++;
  }
  EXPECT_GE(cases, 32u);
}

// ---- Gather and the blend-shape block ---------------------------------------------------------------

std::vector<u8> element(u16 size, u32 ea) {
  std::vector<u8> b(8, 0);
  be_store16(b.data() + 2, size);
  be_store32(b.data() + 4, ea);
  return b;
}

std::vector<u8> cat(std::initializer_list<std::vector<u8>> parts) {
  std::vector<u8> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(EdgeTables, GatherFetchesTheListIntoTheStreamCopy) {
  for (u32 i = 0; i < 256; i++) vm[GUEST + i] = static_cast<u8>(i);
  stream_bytes s;
  s.cmd(26, 0, {0x300, 24, 0x3000}).cmd(0);
  const edge_run_result r =
      edge_run_bytes(edge_job(s, {{0x300, cat({element(8, GUEST), element(0, 0xFFFFFFFF), element(4, GUEST + 100)})}}));
  ASSERT_EQ(r.status, EDGE_STATUS_OK) << "op " << int{r.op} << " info " << r.info;
  EXPECT_EQ(edge_last_op_context()->stream_copied, 1);
  const u8* copy = edge_scratch_for_thread()->stream_copy;
  EXPECT_EQ(std::vector<u8>(copy + 0x3000, copy + 0x300C), (std::vector<u8>{0, 1, 2, 3, 4, 5, 6, 7, 100, 101, 102, 103}));
  EXPECT_EQ(copy[0x300], 0);  // the rest of the copy is the stream
  EXPECT_EQ(be_load16(copy + 0x302), 8);

  struct row {
    const char* what;
    u16 list_offset, list_bytes, destination;
    std::vector<u8> list;
    u16 info;
  } rows[] = {
      {"a list size of 12", 0x300, 12, 0x3000, cat({element(8, GUEST), element(8, GUEST)}), 0x300},
      {"a list past the bytes", 0x300, 32, 0x3000, cat({element(8, GUEST)}), 0x300},
      {"more than 256 elements", 0x300, 2056, 0x3000, std::vector<u8>(2056, 0), 257},
      {"an element over 16 KiB", 0x300, 16, 0x3000, cat({element(8, GUEST), element(16385, GUEST)}), 16385},
      {"elements passing the copy's end", 0x300, 16, 0xC001, cat({element(16384, GUEST), element(0, GUEST)}), 0xC001},
      {"a guest range past 4 GiB", 0x300, 8, 0x3000, cat({element(32, 0xFFFFFFF0)}), 0x3000},
  };
  for (const row& c : rows) {
    stream_bytes f;
    f.cmd(26, 0, {c.list_offset, c.list_bytes, c.destination}).cmd(0);
    const edge_run_result got = edge_run_bytes(edge_job(f, {{c.list_offset, c.list}}));
    EXPECT_EQ(got.status, EDGE_STATUS_ERROR) << c.what;
    EXPECT_EQ(got.op, 26) << c.what;
    EXPECT_EQ(got.info, c.info) << c.what;
  }
}

TEST_F(EdgeTables, AJumpIntoGatheredCommandsRunsThem) {
  // Guest memory: a second list at GUEST, and commands (no-op, end) at GUEST + 0x80.
  const std::vector<u8> second = element(4, GUEST + 0x80);
  std::copy(second.begin(), second.end(), vm + GUEST);
  vm[GUEST + 0x80] = 30;
  // The first gather, run from the stream, brings the second list into the copy at
  // 0x4000; after a jump, the second gather reads its list there (the stream's own bytes
  // at 0x4000 name a range past 4 GiB) and brings the commands to 0x5000; the last jump
  // runs them.
  stream_bytes s;
  s.cmd(26, 0, {0x300, 8, 0x4000}).cmd(1, 0, {0x0E});
  ASSERT_EQ(s.b.size(), 14u);
  s.cmd(26, 0, {0x4000, 8, 0x5000}).cmd(1, 0, {0x5000});
  const edge_run_result r = edge_run_bytes(edge_job(s, {{0x300, element(8, GUEST)}, {0x4000, element(4, 0xFFFFFFFF)}}));
  EXPECT_EQ(r.status, EDGE_STATUS_OK) << "op " << int{r.op} << " info " << r.info;
  EXPECT_EQ(r.command_count, 6u);
  EXPECT_EQ(r.mask, (1ull << 26) | (1ull << 1) | (1ull << 30) | 1ull);
}

// Once the stream was copied, the active list and the blend-shape block come from the
// copy: here from data the gather put there, while the stream's own bytes at that offset
// hold other values.
TEST_F(EdgeTables, AfterTheCopyTheActiveListAndBlendBlockComeFromIt) {
  const std::vector<u8> list = {0x01, 0x42, 0, 0};  // 5 << 6 | 2: vertices 5 and 6; then a run of 0
  std::vector<u8> blend(8);
  be_store16(blend.data(), 8);
  blend[7] = 0x77;
  std::copy(list.begin(), list.end(), vm + GUEST);
  std::copy(blend.begin(), blend.end(), vm + GUEST + 0x40);
  stream_bytes s;
  s.cmd(7, 0, {EDGE_AT_COUNTS, 0, 0})
      .cmd(26, 0, {0x300, 16, 0x3000})
      .cmd(27, 0, {0x3000, 2})
      .cmd(28, 0, {0x3004})
      .cmd(0);
  std::vector<u8> stream_list(16, 0);
  be_store16(stream_list.data(), u16(1 << 6 | 1));  // in the stream: vertex 1 alone
  const edge_run_result r = edge_run_bytes(edge_job(
      s, {{EDGE_AT_COUNTS, edge_counts(10)}, {0x300, cat({element(4, GUEST), element(8, GUEST + 0x40)})}, {0x3000, stream_list}}));
  ASSERT_EQ(r.status, EDGE_STATUS_OK) << "op " << int{r.op} << " info " << r.info;
  const edge_op_context* op = edge_last_op_context();
  ASSERT_EQ(op->active_count, 2u);
  EXPECT_EQ(edge_scratch_for_thread()->active[0], 5);
  EXPECT_EQ(edge_scratch_for_thread()->active[1], 6);
  EXPECT_EQ(op->blend_block_length, 8u);
  EXPECT_EQ(edge_scratch_for_thread()->blend_block[7], 0x77);
}

TEST_F(EdgeTables, BlendShapeBlock) {
  std::vector<u8> block(40);
  be_store16(block.data(), 40);
  for (u32 i = 2; i < 40; i++) block[i] = static_cast<u8>(i);
  stream_bytes s;
  s.cmd(28, 0, {0x300}).cmd(0);
  ASSERT_EQ(edge_run_bytes(edge_job(s, {{0x300, block}})).status, EDGE_STATUS_OK);
  EXPECT_EQ(edge_last_op_context()->blend_block_length, 40u);
  const u8* b = edge_scratch_for_thread()->blend_block;
  EXPECT_EQ(std::vector<u8>(b, b + 40), block);

  struct row {
    const char* what;
    u16 length;   // the block's length word
    u32 available_after;  // bytes of the stream after the block's offset
    u32 status;
    u16 info;
  } rows[] = {
      {"length 2", 2, 2, EDGE_STATUS_OK, 0},
      {"length 1,024", 1024, 1024, EDGE_STATUS_OK, 0},
      {"length 1", 1, 2, EDGE_STATUS_ERROR, 1},
      {"length 1,025", 1025, 2000, EDGE_STATUS_ERROR, 1025},
      {"a block past the bytes", 64, 63, EDGE_STATUS_ERROR, 64},
      {"the length word past the bytes", 64, 1, EDGE_STATUS_ERROR, 0x300},
  };
  for (const row& c : rows) {
    stream_bytes f;
    f.cmd(28, 0, {0x300}).cmd(0);
    std::vector<u8> bytes = edge_job(f, {{0x300, {static_cast<u8>(c.length >> 8), static_cast<u8>(c.length)}}});
    bytes.resize(0x300 + c.available_after, 0);
    const edge_run_result got = edge_run_bytes(bytes);
    EXPECT_EQ(got.status, c.status) << c.what;
    if (c.status != EDGE_STATUS_OK) {
      EXPECT_EQ(got.op, 28) << c.what;
      EXPECT_EQ(got.info, c.info) << c.what;
    }
  }
}

}  // namespace
