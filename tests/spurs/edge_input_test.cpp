// The EDGE vertex and index input opcodes: attribute unpacking (every half pattern and
// the normalised divisions against python3's exact values, defaults, failures), the
// bit-packed fixed-point attributes against a bit-by-bit reading, triangles, the
// active-vertex list, the emitted triangle list and the output stream.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "edge_input_util.h"
#include "guest_kit.h"

namespace {

// The reference singles of one section of edge_unpack.txt (python3, see
// tools/fixtures/edge_vertex_io.py).
std::vector<u32> reference(const char* section) {
  std::ifstream in(kit_test_data() + "/edge/edge_unpack.txt");
  std::vector<u32> out;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.size() != 8) {
      if (inside) break;
      inside = line == section;
      continue;
    }
    if (inside) out.push_back(static_cast<u32>(std::stoul(line, nullptr, 16)));
  }
  return out;
}

std::vector<u8> be16s(const std::vector<u16>& v) {
  std::vector<u8> b;
  for (u16 x : v) {
    b.push_back(static_cast<u8>(x >> 8));
    b.push_back(static_cast<u8>(x));
  }
  return b;
}

class EdgeInput : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!edge_cpu_supported()) GTEST_SKIP() << "the processor lacks AVX2 or FMA";
  }
};

// Four attributes of four 16-bit components at stride 32 cover 65,536 inputs in 4,096
// vertices: input k is vertex k / 16, attribute (k / 4) % 4, component k % 4.
std::vector<u32> unpack_all_u16(u32 format) {
  format_a a;
  a.table(0, 32, {edge_attr(1, format, 4, 0), edge_attr(2, format, 4, 8), edge_attr(3, format, 4, 16), edge_attr(4, format, 4, 24)});
  std::vector<u16> inputs(65536);
  for (u32 k = 0; k < 65536; k++) inputs[k] = static_cast<u16>(k);
  stream_bytes s;
  edge_counts_and_blocks(s);
  edge_unpack(s, 0, EDGE_AT_DATA, 0xF).cmd(0);
  const edge_run_result r = edge_run_bytes(edge_job(s, {{EDGE_AT_COUNTS, edge_counts(4096)}, {EDGE_AT_BLOCK_A, a.bytes()}, {EDGE_AT_DATA, be16s(inputs)}}));
  EXPECT_EQ(r.status, EDGE_STATUS_OK) << "op " << int{r.op};
  std::vector<u32> out(65536);
  for (u32 k = 0; k < 65536; k++) {
    const float* e = edge_element(static_cast<u8>(1 + (k / 4) % 4), k / 16);
    out[k] = e == nullptr ? 0xDEADBEEF : edge_bits(e[k % 4]);
  }
  return out;
}

TEST_F(EdgeInput, EveryHalfPatternUnpacksToItsExactSingle) {
  const std::vector<u32> want = reference("half");
  ASSERT_EQ(want.size(), 65536u);
  const std::vector<u32> got = unpack_all_u16(1);
  u32 wrong = 0;
  for (u32 h = 0; h < 65536; h++) {
    if (got[h] != want[h] && wrong++ < 8) ADD_FAILURE() << std::hex << "half 0x" << h << ": 0x" << got[h] << ", want 0x" << want[h];
  }
  EXPECT_EQ(wrong, 0u);
  // The named cases.
  EXPECT_EQ(got[0x3C00], 0x3F800000u);
  EXPECT_EQ(got[0x0001], 0x33800000u);  // 2^-24
  EXPECT_EQ(got[0xFC00], 0xFF800000u);
  EXPECT_EQ(got[0x7C01], 0x7F802000u);  // a signalling NaN stays signalling
}

TEST_F(EdgeInput, NormalisedFormatsDivideTowardZero) {
  const std::vector<u32> s16n = reference("s16n");
  ASSERT_EQ(s16n.size(), 65536u);
  const std::vector<u32> got = unpack_all_u16(2);
  u32 wrong = 0;
  for (u32 v = 0; v < 65536; v++) {
    if (got[v] != s16n[v] && wrong++ < 8) ADD_FAILURE() << std::hex << "s16 0x" << v << ": 0x" << got[v] << ", want 0x" << s16n[v];
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(edge_float(got[0x7FFF]), 1.0f);
  EXPECT_EQ(edge_float(got[0x8001]), -1.0f);

  // Every byte over 64 vertices of four u8 normalised components, and as plain bytes.
  const std::vector<u32> u8n = reference("u8n");
  ASSERT_EQ(u8n.size(), 256u);
  format_a a;
  a.table(0, 4, {edge_attr(1, 5, 4, 0), edge_attr(2, 6, 4, 0)});
  std::vector<u8> bytes(256);
  for (u32 k = 0; k < 256; k++) bytes[k] = static_cast<u8>(k);
  stream_bytes s;
  edge_counts_and_blocks(s);
  edge_unpack(s, 0, EDGE_AT_DATA, 0x3).cmd(0);
  const edge_run_result r = edge_run_bytes(edge_job(s, {{EDGE_AT_COUNTS, edge_counts(64)}, {EDGE_AT_BLOCK_A, a.bytes()}, {EDGE_AT_DATA, bytes}}));
  ASSERT_EQ(r.status, EDGE_STATUS_OK);
  for (u32 k = 0; k < 256; k++) {
    EXPECT_EQ(edge_bits(edge_element(1, k / 4)[k % 4]), u8n[k]) << "byte " << k;
    EXPECT_EQ(edge_element(2, k / 4)[k % 4], static_cast<float>(k)) << "byte " << k;
  }
}

TEST_F(EdgeInput, FormatsAndComponentCounts) {
  struct row {
    const char* what;
    u32 format, count;
    std::vector<u8> input;  // vertex 0's attribute bytes
    float want[4];
  } rows[] = {
      {"f32 of 3 leaves w = 1", 0, 3, {0x3F, 0x80, 0, 0, 0xC0, 0, 0, 0, 0x42, 0x28, 0, 0}, {1.0f, -2.0f, 42.0f, 1.0f}},
      {"half of 2 leaves z = 0 and w = 1", 1, 2, {0x3C, 0, 0xC0, 0}, {1.0f, -2.0f, 0.0f, 1.0f}},
      {"s16 of 4", 3, 4, {0x80, 0, 0x7F, 0xFF, 0, 1, 0xFF, 0xFF}, {-32768.0f, 32767.0f, 1.0f, -1.0f}},
      {"u8 of 1", 6, 1, {200}, {200.0f, 0.0f, 0.0f, 1.0f}},
      {"count 0 keeps the defaults", 0, 0, {0x3F, 0x80, 0, 0}, {0.0f, 0.0f, 0.0f, 1.0f}},
      {"count 7 writes four components", 6, 7, {1, 2, 3, 4, 5, 6, 7}, {1.0f, 2.0f, 3.0f, 4.0f}},
  };
  for (const row& r : rows) {
    format_a a;
    a.table(3, 16, {edge_attr(7, r.format, r.count, 2)});
    std::vector<u8> data(32, 0);
    std::copy(r.input.begin(), r.input.end(), data.begin() + 2);
    stream_bytes s;
    edge_counts_and_blocks(s);
    edge_unpack(s, 3, EDGE_AT_DATA, 1).cmd(0);
    const edge_run_result got = edge_run_bytes(edge_job(s, {{EDGE_AT_COUNTS, edge_counts(1, 1)}, {EDGE_AT_BLOCK_A, a.bytes()}, {EDGE_AT_DATA, data}}));
    ASSERT_EQ(got.status, EDGE_STATUS_OK) << r.what;
    EXPECT_EQ(edge_last_op_context()->streams[0].count, 8u) << r.what;  // 2 vertices: one group of 8
    const float* e = edge_element(7, 0);
    for (u32 k = 0; k < 4; k++) EXPECT_EQ(e[k], r.want[k]) << r.what << " component " << k;
    // Vertex 1 reads zero bytes; the padding vertices 2 to 7 keep (0, 0, 0, 1).
    const float* pad = edge_element(7, 7);
    EXPECT_EQ(pad[0], 0.0f) << r.what;
    EXPECT_EQ(pad[3], 1.0f) << r.what;
  }
}

TEST_F(EdgeInput, UnpackFailures) {
  struct row {
    const char* what;
    std::vector<u32> descriptors;
    u32 mask;
    u16 stride, vertices, g;
    u32 data_bytes;          // vertex data in the stream after g
    u32 streams_after;       // streams left by the failing run (or by the passing one)
    u32 status;
  } rows[] = {
      {"format 4 fails after its stream was added", {edge_attr(1, 0, 4, 0), edge_attr(2, 4, 3, 0)}, 0x3, 16, 4, EDGE_AT_DATA, 64, 2,
       EDGE_STATUS_ERROR},
      {"a format above 6 fails", {edge_attr(1, 9, 3, 0)}, 0x1, 16, 4, EDGE_AT_DATA, 64, 1, EDGE_STATUS_ERROR},
      {"unselected attributes are not read", {edge_attr(1, 4, 3, 0), edge_attr(2, 0, 1, 0)}, 0x2, 16, 4, EDGE_AT_DATA, 64, 1,
       EDGE_STATUS_OK},
      {"the vertices pass the bytes available", {edge_attr(1, 0, 4, 0)}, 0x1, 16, 4, EDGE_AT_DATA, 63, 0, EDGE_STATUS_ERROR},
      // The stride check passes (4 x 16 bytes lie within), but the last vertex's attribute
      // at offset 200 would read 16 bytes past the end.
      {"an attribute offset past the stride", {edge_attr(1, 0, 4, 200)}, 0x1, 16, 4, EDGE_AT_DATA, 64, 1, EDGE_STATUS_ERROR},
      {"the same attribute ending exactly at the end", {edge_attr(1, 0, 4, 200)}, 0x1, 16, 4, EDGE_AT_DATA, 3 * 16 + 216, 1,
       EDGE_STATUS_OK},
  };
  for (const row& r : rows) {
    format_a a;
    a.table(0, r.stride, r.descriptors);
    stream_bytes s;
    edge_counts_and_blocks(s);
    edge_unpack(s, 0, r.g, r.mask).cmd(0);
    std::vector<u8> bytes = edge_job(s, {{EDGE_AT_COUNTS, edge_counts(r.vertices)}, {EDGE_AT_BLOCK_A, a.bytes()}});
    bytes.resize(r.g + r.data_bytes, 0x3F);
    const edge_run_result got = edge_run_bytes(bytes);
    EXPECT_EQ(got.status, r.status) << r.what;
    if (r.status != EDGE_STATUS_OK) {
      EXPECT_EQ(got.op, 9) << r.what;
    }
    EXPECT_EQ(edge_last_op_context()->stream_count, r.streams_after) << r.what;
  }
}

TEST_F(EdgeInput, MissingTablesAndFullStreamsFail) {
  // Slot 5 has no table; block A too short for slot 7's offset word.
  format_a a;
  a.table(0, 16, {edge_attr(1, 0, 4, 0)});
  for (u32 slot : {5u, 7u}) {
    std::vector<u8> block = a.bytes();
    if (slot == 7) {
      block.resize(16);
      be_store16(block.data(), 16);
    }
    stream_bytes s;
    edge_counts_and_blocks(s);
    edge_unpack(s, slot, EDGE_AT_DATA, 1).cmd(0);
    const edge_run_result r = edge_run_bytes(edge_job(s, {{EDGE_AT_COUNTS, edge_counts(4)}, {EDGE_AT_BLOCK_A, block}, {EDGE_AT_DATA, std::vector<u8>(64)}}));
    EXPECT_EQ(r.status, EDGE_STATUS_ERROR) << "slot " << slot;
    EXPECT_EQ(r.op, 9) << "slot " << slot;
  }
  // Sixteen streams fit; a 17th fails. 4,096 vertices: four streams fill the arena and a
  // fifth fails.
  struct row {
    u32 attributes;
    u16 vertices;
    u32 status;
  } rows[] = {{16, 8, EDGE_STATUS_OK}, {17, 8, EDGE_STATUS_ERROR}, {4, 4096, EDGE_STATUS_OK}, {5, 4096, EDGE_STATUS_ERROR}};
  for (const row& r : rows) {
    std::vector<u32> descriptors;
    for (u32 i = 0; i < r.attributes; i++) descriptors.push_back(edge_attr(static_cast<u8>(i + 1), 6, 1, 0));
    format_a t;
    t.table(0, 1, descriptors);
    stream_bytes s;
    edge_counts_and_blocks(s);
    edge_unpack(s, 0, EDGE_AT_DATA, 0xFFFFFFFF).cmd(0);
    const edge_run_result got = edge_run_bytes(edge_job(s, {{EDGE_AT_COUNTS, edge_counts(r.vertices)}, {EDGE_AT_BLOCK_A, t.bytes()}, {EDGE_AT_DATA, std::vector<u8>(4096)}}));
    EXPECT_EQ(got.status, r.status) << r.attributes << " attributes of " << r.vertices << " vertices";
  }
}

// ---- Bit-packed fixed point ------------------------------------------------------------------------

// Format block B with record k: kind, flags (parameter count p | 0x20 offsets | 0x40
// parameters in block B), parameter offset, four widths; and the parameter block at
// `param_at` of block B.
std::vector<u8> block_b(u32 k, u8 kind, u8 flags, u16 param_at, const u8 (&widths)[4], const std::vector<u8>& params) {
  std::vector<u8> b(param_at + params.size() > 8 + 8 * k + 16 ? param_at + params.size() : 8 + 8 * k + 16, 0);
  u8* rec = b.data() + 8 + 8 * k;
  rec[0] = kind;
  rec[1] = flags;
  be_store16(rec + 2, param_at);
  for (u32 c = 0; c < 4; c++) rec[4 + c] = widths[c];
  std::copy(params.begin(), params.end(), b.begin() + param_at);
  be_store16(b.data(), static_cast<u16>(b.size()));
  return b;
}

// Scales, biases and (with the flag) integer offsets, p = 4.
std::vector<u8> params(const float (&scale)[4], const float (&bias)[4], const u32* offsets = nullptr) {
  std::vector<u8> b;
  for (float f : scale) edge_put_f32(b, f);
  for (float f : bias) edge_put_f32(b, f);
  if (offsets != nullptr) {
    for (u32 i = 0; i < 4; i++) {
      b.resize(b.size() + 4);
      be_store32(b.data() + b.size() - 4, offsets[i]);
    }
  }
  return b;
}

edge_run_result run_fixed(u32 k, const std::vector<u8>& b, u16 vertices, const std::vector<u8>& bits, u32 cut = 0) {
  stream_bytes s;
  edge_counts_and_blocks(s, true);
  s.cmd(10, static_cast<u8>(k << 4), {EDGE_AT_DATA}).cmd(0);
  std::vector<u8> bytes = edge_job(s, {{EDGE_AT_COUNTS, edge_counts(vertices)}, {EDGE_AT_BLOCK_A, format_a{}.bytes()}, {EDGE_AT_BLOCK_B, b}, {EDGE_AT_DATA, bits}});
  if (cut != 0) bytes.resize(EDGE_AT_DATA + cut);
  return edge_run_bytes(bytes);
}

TEST_F(EdgeInput, FixedPointWidthEightScale256MapsToAn8192th) {
  std::vector<u8> bits(256);
  for (u32 c = 0; c < 256; c++) bits[c] = static_cast<u8>(c);
  const u8 widths[4] = {8, 0, 0, 0};
  const edge_run_result r = run_fixed(2, block_b(2, 9, 4 | 0x40, 0x40, widths, params({256, 1, 1, 1}, {-256, 0, 0, 0})), 256, bits);
  ASSERT_EQ(r.status, EDGE_STATUS_OK) << "op " << int{r.op};
  for (u32 c = 0; c < 256; c++) {
    const float* e = edge_element(9, c);
    EXPECT_EQ(e[0], static_cast<float>(c) / 8192.0f) << c;
    EXPECT_EQ(e[1], 1.0f) << c;  // fields of width 0: 1.0 x 1 + 0
  }
}

TEST_F(EdgeInput, FixedPointWithAllWidthsZeroGivesOneElement) {
  // x = the float of 0x3F800000 + offset: 1.0, 1.5, 1.0 and 2.0.
  const u32 offsets[4] = {0, 0x400000, 0, 0x800000};
  const u8 widths[4] = {0, 0, 0, 0};
  // Parameters in block A this time (flag 0x40 clear): block A at 0x40 holds them.
  format_a a;
  a.b.resize(0x40);
  const std::vector<u8> p = params({2, 2, -1, 0.5f}, {1, 1, 0, 0}, offsets);
  a.b.insert(a.b.end(), p.begin(), p.end());
  stream_bytes s;
  edge_counts_and_blocks(s, true);
  s.cmd(10, 0, {EDGE_AT_DATA}).cmd(0);
  const edge_run_result r = edge_run_bytes(edge_job(s, {{EDGE_AT_COUNTS, edge_counts(5)}, {EDGE_AT_BLOCK_A, a.bytes()}, {EDGE_AT_BLOCK_B, block_b(0, 3, 4 | 0x20, 0x40, widths, {})},
                                                {EDGE_AT_DATA, std::vector<u8>(8)}}));
  ASSERT_EQ(r.status, EDGE_STATUS_OK) << "op " << int{r.op};
  for (u32 j = 0; j < 8; j++) {
    const float* e = edge_element(3, j);
    EXPECT_EQ(e[0], 3.0f) << j;
    EXPECT_EQ(e[1], 4.0f) << j;
    EXPECT_EQ(e[2], -1.0f) << j;
    EXPECT_EQ(e[3], 1.0f) << j;
  }
}

// The test's own reading: bit i of the data is bit 7 - i % 8 of byte i / 8.
u32 field_bits(const std::vector<u8>& data, u32 size, u64 bit, u32 n) {
  u32 v = 0;
  for (u32 i = 0; i < n; i++) {
    const u64 at = bit + i;
    v = v << 1 | (at / 8 < size ? (data[at / 8] >> (7 - at % 8)) & 1 : 0);
  }
  return v;
}

TEST_F(EdgeInput, FixedPointFieldsMatchABitByBitReading) {
  std::mt19937 rng(4910);
  u32 below = 0, above = 0;
  for (u32 trial = 0; trial < 48; trial++) {
    // Widths of at most 21 bits keep x in [1, 2), so with scale 1 and bias 0 each element
    // holds 0x3F800000 + (field << 2) + offset exactly.
    u8 widths[4];
    for (u8& w : widths) w = static_cast<u8>(rng() % 22);
    const u32 total = widths[0] + widths[1] + widths[2] + widths[3];
    (total <= 57 ? below : above)++;
    u32 offsets[4];
    for (u32& o : offsets) o = rng() % 4 * 4096;
    const u16 vertices = static_cast<u16>(1 + rng() % 300);
    std::vector<u8> data((u64{vertices} * total + 7) / 8 + 8);
    for (u8& b : data) b = static_cast<u8>(rng());
    // Some runs end the bytes available inside the bit data: the rest reads as 0.
    const u32 size = trial % 3 == 0 ? static_cast<u32>(data.size() / 2 + 1) : static_cast<u32>(data.size());
    const edge_run_result r =
        run_fixed(1, block_b(1, 5, 4 | 0x20 | 0x40, 0x30, widths, params({1, 1, 1, 1}, {0, 0, 0, 0}, offsets)), vertices, data, size);
    ASSERT_EQ(r.status, EDGE_STATUS_OK) << "trial " << trial;
    for (u32 j = 0; j < ((vertices + 7u) & ~7u); j++) {
      const float* e = edge_element(5, j);
      u64 bit = u64{j} * total;
      for (u32 c = 0; c < 4; c++) {
        const u32 field = j < vertices ? field_bits(data, size, bit, widths[c]) : 0;
        bit += widths[c];
        ASSERT_EQ(edge_bits(e[c]), ((field << 2) | 0x3F800000u) + offsets[c])
            << "trial " << trial << " vertex " << j << " component " << c << " total width " << total;
      }
    }
  }
  EXPECT_GT(below, 0u);
  EXPECT_GT(above, 0u);
}

TEST_F(EdgeInput, FixedPointFailures) {
  const u8 widths[4] = {4, 4, 4, 4};
  struct row {
    const char* what;
    u32 k;
    std::vector<u8> b;
    u32 status;
  } rows[] = {
      {"block B too short for the record", 4, block_b(2, 1, 4 | 0x40, 0, widths, {}), EDGE_STATUS_ERROR},
      {"block B just long enough", 3, block_b(2, 1, 4 | 0x40, 0, widths, {}), EDGE_STATUS_OK},
      {"parameters past the block", 0, block_b(0, 1, 4 | 0x40, 4065, widths, {}), EDGE_STATUS_ERROR},
      {"parameters ending at the limit", 0, block_b(0, 1, 4 | 0x40, 4064, widths, {}), EDGE_STATUS_OK},
      {"offsets past the block", 0, block_b(0, 1, 4 | 0x20 | 0x40, 4049, widths, {}), EDGE_STATUS_ERROR},
  };
  for (const row& r : rows) {
    const edge_run_result got = run_fixed(r.k, r.b, 8, std::vector<u8>(16));
    EXPECT_EQ(got.status, r.status) << r.what;
    if (r.status != EDGE_STATUS_OK) {
      EXPECT_EQ(got.op, 10) << r.what;
    }
  }
}

// ---- Triangles, the active list, the emitted list, the output stream -----------------------------

TEST_F(EdgeInput, LoadTrianglesReadsWholeGroupsOfEight) {
  // 5 triangles; the bytes available end 2 bytes into triangle 6, so triangle 5 is read
  // whole, triangle 6 keeps its first index and 7 reads zeros.
  std::vector<u16> idx;
  for (u16 i = 0; i < 3 * 6; i++) idx.push_back(static_cast<u16>(100 + i));
  idx.push_back(777);
  stream_bytes s;
  s.cmd(12, 0x30, {EDGE_AT_DATA, 5, 2}).cmd(0);
  const edge_run_result r = edge_run_bytes(edge_job(s, {{EDGE_AT_DATA, be16s(idx)}}));
  ASSERT_EQ(r.status, EDGE_STATUS_OK) << "op " << int{r.op};
  const edge_op_context* op = edge_last_op_context();
  EXPECT_EQ(op->index_count_out, 15u);
  EXPECT_EQ(op->index_count_held, 6u);
  const u16(*t)[4] = edge_scratch_for_thread()->triangles;
  for (u32 i = 0; i < 6; i++) {
    for (u32 k = 0; k < 3; k++) EXPECT_EQ(t[i][k], 100 + 3 * i + k) << i;
    EXPECT_EQ(t[i][3], 0) << i;
  }
  EXPECT_EQ(t[6][0], 777);
  EXPECT_EQ(t[6][1], 0);
  EXPECT_EQ(t[7][0], 0);

  struct row {
    const char* what;
    u8 flags;
    u16 offset, a, b;
    u32 status;
  } rows[] = {
      {"flags low nibble", 0x01, EDGE_AT_DATA, 5, 0, EDGE_STATUS_ERROR},
      {"more held back than loaded", 0, EDGE_AT_DATA, 5, 6, EDGE_STATUS_ERROR},
      {"offset past the bytes", 0, 0xF000, 5, 0, EDGE_STATUS_ERROR},
      {"16,384 triangles", 0, EDGE_AT_DATA, 16384, 0, EDGE_STATUS_OK},
      {"16,385 triangles round past the array", 0, EDGE_AT_DATA, 16385, 0, EDGE_STATUS_ERROR},
  };
  for (const row& c : rows) {
    stream_bytes f;
    f.cmd(12, c.flags, {c.offset, c.a, c.b}).cmd(0);
    const edge_run_result got = edge_run_bytes(edge_job(f, {{EDGE_AT_DATA, be16s(idx)}}));
    EXPECT_EQ(got.status, c.status) << c.what;
    if (c.status != EDGE_STATUS_OK) {
      EXPECT_EQ(got.op, 12) << c.what;
    }
  }
}

TEST_F(EdgeInput, ActiveVertexList) {
  struct row {
    const char* what;
    u16 vertices;
    std::vector<u16> entries;
    u32 status;
    u16 info;
    std::vector<u16> list;
  } rows[] = {
      {"runs, with run length 0 skipped", 100, {u16(10 << 6 | 3), u16(50 << 6 | 0), u16(90 << 6 | 2)}, EDGE_STATUS_OK, 0, {10, 11, 12, 90, 91}},
      {"a run past the vertex count", 100, {u16(98 << 6 | 3)}, EDGE_STATUS_ERROR, 98, {}},
      {"a run ending at the vertex count", 100, {u16(98 << 6 | 2)}, EDGE_STATUS_OK, 0, {98, 99}},
  };
  for (const row& r : rows) {
    stream_bytes s;
    s.cmd(7, 0, {EDGE_AT_COUNTS, 0, 0}).cmd(27, 0, {EDGE_AT_DATA, static_cast<u16>(r.entries.size())}).cmd(0);
    const edge_run_result got = edge_run_bytes(edge_job(s, {{EDGE_AT_COUNTS, edge_counts(r.vertices)}, {EDGE_AT_DATA, be16s(r.entries)}}));
    EXPECT_EQ(got.status, r.status) << r.what;
    const edge_op_context* op = edge_last_op_context();
    if (r.status != EDGE_STATUS_OK) {
      EXPECT_EQ(got.op, 27) << r.what;
      EXPECT_EQ(got.info, r.info) << r.what;
      continue;
    }
    ASSERT_EQ(op->active_count, r.list.size()) << r.what;
    for (u32 i = 0; i < r.list.size(); i++) EXPECT_EQ(edge_scratch_for_thread()->active[i], r.list[i]) << r.what;
  }
  // The 4,096 cap: 65 runs of 63 from vertex 0 pass it at the 66th, whose start is reported.
  std::vector<u16> entries(66, static_cast<u16>(0 << 6 | 63));
  entries[65] = static_cast<u16>(7 << 6 | 63);
  stream_bytes s;
  s.cmd(7, 0, {EDGE_AT_COUNTS, 0, 0}).cmd(27, 0, {EDGE_AT_DATA, 66}).cmd(0);
  edge_run_result got = edge_run_bytes(edge_job(s, {{EDGE_AT_COUNTS, edge_counts(4096)}, {EDGE_AT_DATA, be16s(entries)}}));
  EXPECT_EQ(got.status, EDGE_STATUS_ERROR);
  EXPECT_EQ(got.info, 7);
  // Entries past the bytes available report the list offset.
  stream_bytes past;
  past.cmd(27, 0, {EDGE_AT_DATA, 4}).cmd(0);
  std::vector<u8> bytes = edge_job(past, {{EDGE_AT_DATA, be16s({1, 2, 3})}});
  got = edge_run_bytes(bytes);
  EXPECT_EQ(got.status, EDGE_STATUS_ERROR);
  EXPECT_EQ(got.info, EDGE_AT_DATA);
}

TEST_F(EdgeInput, EmitTrianglesWritesWholeGroupsIntoStaging) {
  std::vector<u16> idx;
  for (u16 i = 0; i < 3 * 16; i++) idx.push_back(static_cast<u16>(0x0100 + i));
  // 11 loaded, 2 held back: 9 to emit become 16 triangles, 96 bytes.
  stream_bytes no_commit;
  no_commit.cmd(12, 0, {EDGE_AT_DATA, 11, 2}).cmd(39).cmd(30);
  const std::vector<u8> bytes = edge_job(no_commit, {{EDGE_AT_DATA, be16s(idx)}});
  edge_run_bytes(bytes);  // runs off its end: the staging area is left as it is
  const edge_op_context* op = edge_last_op_context();
  EXPECT_EQ(op->index_output, 1);
  EXPECT_EQ(op->index_staging_offset, 0u);
  EXPECT_EQ(op->staging_used, 96u);
  const u8* staged = edge_scratch_for_thread()->staging;
  // Triangles 11 to 15 are the padding that opcode 12 loaded from the bytes after.
  for (u32 i = 0; i < 16; i++) {
    for (u32 k = 0; k < 3; k++) EXPECT_EQ(be_load16(staged + 6 * i + 2 * k), 0x0100 + 3 * i + k) << i;
  }
  // Nothing to emit (all held back) still marks the index output, with nothing staged.
  stream_bytes held;
  held.cmd(12, 0, {EDGE_AT_DATA, 4, 4}).cmd(39).cmd(30);
  edge_run_bytes(edge_job(held, {{EDGE_AT_DATA, be16s(idx)}}));
  EXPECT_EQ(edge_last_op_context()->index_output, 1);
  EXPECT_EQ(edge_last_op_context()->staging_used, 0u);
}

TEST_F(EdgeInput, AddOutputStream) {
  struct row {
    const char* what;
    u16 vertices;
    u32 elements;
  } rows[] = {{"0 vertices still add 8 elements", 0, 8}, {"9 vertices add 16", 9, 16}, {"4,096 vertices", 4096, 4096}};
  for (const row& r : rows) {
    stream_bytes s;
    s.cmd(7, 0, {EDGE_AT_COUNTS, 0, 0}).cmd(46).cmd(0);
    const edge_run_result got = edge_run_bytes(edge_job(s, {{EDGE_AT_COUNTS, edge_counts(r.vertices)}}));
    ASSERT_EQ(got.status, EDGE_STATUS_OK) << r.what;
    const edge_op_context* op = edge_last_op_context();
    ASSERT_EQ(op->stream_count, 1u) << r.what;
    EXPECT_EQ(op->streams[0].kind, 41) << r.what;
    EXPECT_EQ(op->streams[0].in_compacted_order, 0) << r.what;
    EXPECT_EQ(op->arena_used, 16 * r.elements) << r.what;
    EXPECT_EQ(op->streams[0].count, r.elements) << r.what;
    for (u32 i = 0; i < 4 * r.elements; i++) ASSERT_EQ(op->streams[0].data[i], 0.0f) << r.what;
  }
  // A 17th stream fails, as does one that would pass the arena (4 streams of 4,096 fill it).
  for (u32 n : {16u, 17u}) {
    stream_bytes s;
    s.cmd(7, 0, {EDGE_AT_COUNTS, 0, 0});
    for (u32 i = 0; i < n; i++) s.cmd(46);
    s.cmd(0);
    const edge_run_result got = edge_run_bytes(edge_job(s, {{EDGE_AT_COUNTS, edge_counts(8)}}));
    EXPECT_EQ(got.status, n == 16 ? EDGE_STATUS_OK : EDGE_STATUS_ERROR) << n;
  }
  stream_bytes full;
  full.cmd(7, 0, {EDGE_AT_COUNTS, 0, 0}).cmd(46).cmd(46).cmd(46).cmd(46).cmd(46).cmd(0);
  const edge_run_result got = edge_run_bytes(edge_job(full, {{EDGE_AT_COUNTS, edge_counts(4096)}}));
  EXPECT_EQ(got.status, EDGE_STATUS_ERROR);
  EXPECT_EQ(got.op, 46);
  EXPECT_EQ(got.command_count, 6u);
}

}  // namespace
