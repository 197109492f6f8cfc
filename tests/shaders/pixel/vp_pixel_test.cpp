// What translated vertex programs compute: each fixture is translated (plain, or the
// GPU-fetch variant reading big-endian attributes from t20 with descriptors at b2),
// drawn with a pass-through pixel text on the software Vulkan driver, and every pixel
// is compared with the triangles and colours that a python3 evaluator of the same
// microcode places (tools/shaders/vp_eval.py): coverage away from the edges (a pixel
// within one pixel of an edge may go either way), colour within 1/255.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "../shader_tools_posix.h"
#include "../vp_builder.h"
#include "pixel_harness.h"
#include "shaders/rsx_vp.h"

using namespace vpb;

namespace {

// Compares two independent answers for the same microcode: pixels drawn from the translated HLSL
// and positions and colours computed by the Python script. A case built by cases() goes down both
// paths, as JSON through evaluate() and as constant and vertex buffers through
// pixel_harness_draw(). The evaluator's clip positions become screen triangles, and expected_at()
// turns those into an expected colour per pixel. Whether a case's raw bytes are empty picks the
// plain or the fetch path in the JSON writer and in the test alike, so both sides see the same
// input.
constexpr u32 k_size = 32;
using float4 = std::array<float, 4>;

const char k_pixel_text[] =
    "struct PSIn { float4 pos : SV_Position; float4 col0 : COLOR0; };\n"
    "float4 main(PSIn i) : SV_TARGET { return i.col0; }\n";

struct fetch_attr {
  u32 index, offset, type, size;  // offset of the attribute inside an element
  float4 def;
};

// Fill either vertices or raw with stride, count and attrs. A non-empty raw selects the fetch
// path, and vertices is then ignored.
struct vp_pixel_case {
  const char* name = "";
  program p;
  std::map<u32, float4> constants;
  float4 posscale{1, 1, 1, 1}, posoffset{0, 0, 0, 0};
  std::vector<std::map<u32, float4>> vertices;  // plain: attributes per vertex
  // Fetch variant: elements of `stride` bytes, one per vertex.
  std::vector<u8> raw;
  u32 stride = 0, count = 0;
  std::vector<fetch_attr> attrs;
};

// Writes the most significant byte first: 0x3F800000 over 4 bytes becomes 3F 80 00 00. The caller
// sizes raw beforehand, since nothing here grows it.
void put_be(std::vector<u8>& raw, size_t at, u32 value, u32 bytes) {
  for (u32 i = 0; i < bytes; ++i) raw[at + i] = static_cast<u8>(value >> (8 * (bytes - 1 - i)));
}
u32 bits_of(float f) {
  u32 b;
  std::memcpy(&b, &f, 4);
  return b;
}
u32 half_of(float f) {  // exact for the small values used here
  const u32 b = bits_of(f);
  const u32 sign = (b >> 16) & 0x8000, exponent = (b >> 23) & 255, mantissa = (b >> 13) & 1023;
  return f == 0 ? sign : sign | ((exponent - 112) << 10) | mantissa;
}

std::vector<vp_pixel_case> cases() {
  std::vector<vp_pixel_case> v;
  const float4 red{1, 0.2f, 0.1f, 1}, green{0.1f, 0.9f, 0.3f, 1}, blue{0.2f, 0.3f, 0.8f, 1};
  {
    // A matrix from constants 0-3: a quarter turn, half size, moved by (0.2, -0.1).
    vp_pixel_case t;
    t.name = "matrix_transform";
    const char* rows[4] = {"x", "y", "z", "w"};
    // One dot product per output component, row k against the position. The first vertex (-0.8,
    // -0.6) gets x = -0.5 * -0.6 + 0.2 = 0.5 and y = 0.5 * -0.8 - 0.1 = -0.5.
    for (u32 k = 0; k < 4; ++k) t.p.add(insn().vec(VDP4, rows[k]).out(O_POS).constant(k).input(0).src0(c()).src1(in()));
    t.p.add(insn().vec(VMOV).out(O_COL0).input(3).src0(in()));
    t.p.finish();
    t.constants = {{0, {0, -0.5f, 0, 0.2f}}, {1, {0.5f, 0, 0, -0.1f}}, {2, {0, 0, 1, 0}}, {3, {0, 0, 0, 1}}};
    t.vertices = {{{0, {-0.8f, -0.6f, 0.5f, 1}}, {3, red}}, {{0, {0.9f, -0.7f, 0.5f, 1}}, {3, green}},
                  {{0, {0.1f, 0.9f, 0.5f, 1}}, {3, blue}}};
    v.push_back(t);
  }
  {
    // Swizzles, negation, absolute values and saturate between two attributes.
    vp_pixel_case t;
    t.name = "attribute_swizzles";
    t.p.add(insn().vec(VMOV).out(O_POS).input(0).src0(in()));
    t.p.add(insn().vec(VMOV).vtemp(2).input(2).src0(in().swizzle("wzyx")));
    // For the first vertex, red is 0.6 * 1.5 - 0.3 = 0.6, with 0.6 taken from z by the swizzle and
    // 0.3 from the reversed attribute 2. The absolute value matters where temp 2 is negative, as
    // in the third vertex's green, which holds -0.2.
    t.p.add(insn().vec(VMAD).out(O_COL0).saturate().abs(2).input(1).constant(4).src0(in().swizzle("zxyw")).src1(c()).src2(r(2).negate()));
    // Runs after the multiply-add and replaces only its alpha, with 1 / 2 = 0.5 from constant 5.
    t.p.add(insn().sca(SRCP, "w").out(O_COL0, false).constant(5).src2(c().swizzle("y")));
    t.p.finish();
    t.constants = {{4, {1.5f, 0.5f, 1, 1}}, {5, {0, 2, 0, 0}}};
    t.vertices = {{{0, {-0.9f, 0.9f, 0, 1}}, {1, {0.2f, 0.4f, 0.6f, 0.8f}}, {2, {-0.1f, 0.2f, 0.05f, 0.3f}}},
                  {{0, {0.9f, 0.8f, 0, 1}}, {1, {0.6f, 0.1f, 0.3f, 0.9f}}, {2, {0.2f, -0.1f, 0.1f, 0.0f}}},
                  {{0, {-0.2f, -0.9f, 0, 1}}, {1, {0.9f, 0.7f, 0.2f, 0.4f}}, {2, {0.0f, 0.15f, -0.2f, 0.1f}}}};
    v.push_back(t);
  }
  {
    // Clip space with w = 2 and the position scale and offset of the constant buffer.
    vp_pixel_case t;
    t.name = "clip_space_and_scale";
    // Doubling x, y and w together cancels in the perspective divide: x = -0.9 goes out as -1.8
    // over a w of 2. z is not doubled, so 0.5 ends as depth 0.25.
    t.p.add(insn().vec(VMUL).out(O_POS).constant(0).input(0).src0(in()).src1(c()));
    t.p.add(insn().vec(VMOV).out(O_COL0).constant(1).src0(c()));
    t.p.finish();
    t.constants = {{0, {2, 2, 1, 2}}, {1, {0.25f, 0.5f, 0.75f, 1}}};
    t.posscale = {0.8f, 0.6f, 1, 1};
    t.posoffset = {0.1f, -0.2f, 0, 0};
    t.vertices = {{{0, {-0.9f, -0.9f, 0.5f, 1}}}, {{0, {0.9f, -0.5f, 0.5f, 1}}}, {{0, {-0.3f, 0.9f, 0.5f, 1}}},
                  // A second triangle: two triangles in one draw.
                  {{0, {0.6f, 0.2f, 0.5f, 1}}}, {{0, {1.2f, 0.9f, 0.5f, 1}}}, {{0, {0.7f, 1.1f, 0.5f, 1}}}};
    v.push_back(t);
  }
  {
    // The fetch variant: float3 positions, unsigned-byte colours and half offsets from
    // big-endian elements of 24 bytes.
    vp_pixel_case t;
    t.name = "fetch_big_endian";
    t.p.add(insn().vec(VMOV).out(O_POS).input(0).src0(in()));
    // Repeating xy feeds the two offsets to all four colour channels, so the z and w defaults of
    // attribute 1 are not read by this program.
    t.p.add(insn().vec(VMOV).vtemp(1).input(1).src0(in().swizzle("xyxy")));
    t.p.add(insn().vec(VADD).out(O_COL0).input(3).src0(in()).src2(r(1)));
    t.p.finish();
    t.stride = 24;
    t.count = 3;
    // 80 zeroed bytes. The loop fills 20 of the 24 bytes in an element; the other four, and the
    // eight after the last element, stay zero.
    t.raw.assign(t.stride * t.count + 8, 0);
    const float pos[3][3] = {{-0.85f, -0.8f, 0.25f}, {0.9f, -0.3f, 0.25f}, {-0.1f, 0.95f, 0.25f}};
    const u8 colour[3][4] = {{200, 20, 40, 255}, {30, 180, 60, 255}, {10, 50, 210, 128}};
    const float offset[3][2] = {{0.0625f, 0.125f}, {0.25f, 0.0f}, {0.0f, 0.1875f}};
    for (u32 i = 0; i < 3; ++i) {
      for (u32 k = 0; k < 3; ++k) put_be(t.raw, i * 24 + 4 * k, bits_of(pos[i][k]), 4);
      // Single bytes have no byte order, so they are stored directly in channel order, unlike the
      // floats and halves around them.
      for (u32 k = 0; k < 4; ++k) t.raw[i * 24 + 12 + k] = colour[i][k];
      for (u32 k = 0; k < 2; ++k) put_be(t.raw, i * 24 + 16 + 2 * k, half_of(offset[i][k]), 2);
    }
    // Position supplies three components, so its w comes from the default. That 1 is what the
    // later divide by w relies on.
    t.attrs = {{0, 0, 2, 3, {0, 0, 0, 1}}, {3, 12, 4, 4, {0, 0, 0, 1}}, {1, 16, 3, 2, {0, 0, 0.5f, 0.25f}}};
    v.push_back(t);
  }
  return v;
}

// The case as JSON for vp_eval.py.
std::string case_json(const vp_pixel_case& c) {
  std::ostringstream j;
  // Nine significant digits are enough for a 32-bit float to survive the trip through decimal text
  // unchanged.
  j.precision(9);
  auto f4 = [&](const float4& f) { j << "[" << f[0] << ", " << f[1] << ", " << f[2] << ", " << f[3] << "]"; };
  j << "{\"words\": [";
  for (size_t i = 0; i < c.p.words.size(); ++i) j << (i ? ", " : "") << c.p.words[i];
  j << "], \"constants\": {";
  bool first = true;
  for (const auto& [n, value] : c.constants) {
    j << (first ? "" : ", ") << "\"" << n << "\": ";
    f4(value);
    first = false;
  }
  j << "}, \"posscale\": ";
  f4(c.posscale);
  j << ", \"posoffset\": ";
  f4(c.posoffset);
  if (c.raw.empty()) {
    j << ", \"vertices\": [";
    for (size_t i = 0; i < c.vertices.size(); ++i) {
      j << (i ? ", " : "") << "{";
      bool first_attr = true;
      for (const auto& [n, value] : c.vertices[i]) {
        j << (first_attr ? "" : ", ") << "\"" << n << "\": ";
        f4(value);
        first_attr = false;
      }
      j << "}";
    }
    j << "]}";
  } else {
    j << ", \"fetch\": {\"count\": " << c.count << ", \"raw\": [";
    // The cast makes the stream print a number; a u8 would otherwise go out as a character.
    for (size_t i = 0; i < c.raw.size(); ++i) j << (i ? "," : "") << int(c.raw[i]);
    j << "], \"attrs\": {";
    for (size_t i = 0; i < c.attrs.size(); ++i) {
      const fetch_attr& a = c.attrs[i];
      j << (i ? ", " : "") << "\"" << a.index << "\": {\"address\": " << a.offset << ", \"stride\": " << c.stride
        << ", \"type\": " << a.type << ", \"size\": " << a.size << ", \"base\": 0, \"default\": ";
      f4(a.def);
      j << "}";
    }
    j << "}}}";
  }
  return j.str();
}

// Eight numbers per vertex (position, col0) from the evaluator.
std::vector<float> evaluate(const vp_pixel_case& c, const std::string& dir) {
  const std::string path = dir + "/" + c.name + ".json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the script opens it.
  std::ofstream(path) << case_json(c);
  std::string out;
  // A failing script records its output as a test failure and yields an empty vector, which the
  // caller's size check then stops on.
  if (shader_tool_run(std::string(VELMORA_PYTHON3) + " '" VELMORA_VP_EVAL "' '" + path + "'", &out) != 0) {
    ADD_FAILURE() << "vp_eval.py: " << out;
    return {};
  }
  std::vector<float> values;
  for (size_t i = 0; i < out.size();) {
    if (std::isdigit(static_cast<unsigned char>(out[i])) || out[i] == '-') {
      char* end;
      // strtof takes sign, fraction and exponent together, so text such as 1e-05 stays one value.
      values.push_back(std::strtof(out.c_str() + i, &end));
      i = static_cast<size_t>(end - out.c_str());
    } else {
      ++i;
    }
  }
  return values;
}

struct screen_vertex {
  float x, y;
  float4 colour;
};

// Where the python positions put pixel (px, py): covered (with the interpolated colour),
// not covered, or within one pixel of an edge (either answer is right).
enum coverage { COVERED, EMPTY, EDGE };
// Takes vertices three at a time and returns at the first triangle that clearly contains the pixel
// centre. colour is written only for COVERED.
coverage expected_at(const std::vector<screen_vertex>& sv, u32 px, u32 py, float4* colour) {
  const float x = px + 0.5f, y = py + 0.5f;
  bool near_edge = false;
  for (size_t t = 0; t + 2 < sv.size(); t += 3) {
    const screen_vertex* v[3] = {&sv[t], &sv[t + 1], &sv[t + 2]};
    float e[3];
    bool edge = false;
    for (u32 k = 0; k < 3; ++k) {
      const screen_vertex& a = *v[(k + 1) % 3];
      const screen_vertex& b = *v[(k + 2) % 3];
      const float length = std::hypot(b.x - a.x, b.y - a.y);
      e[k] = ((b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x)) / length;  // signed distance
      // The distance is to the infinite line through the edge, so pixels outside the triangle but
      // close to an edge's extension are also left undecided.
      if (std::fabs(e[k]) < 1.0f) edge = true;
    }
    // Accepting all-positive or all-negative distances makes the test independent of winding.
    const bool inside = (e[0] > 0 && e[1] > 0 && e[2] > 0) || (e[0] < 0 && e[1] < 0 && e[2] < 0);
    if (edge) {
      near_edge = true;
      continue;
    }
    if (inside) {
      // Barycentric weights from the distances (w is equal over each triangle here).
      float h[3];
      for (u32 k = 0; k < 3; ++k) {
        const screen_vertex& a = *v[(k + 1) % 3];
        const screen_vertex& b = *v[(k + 2) % 3];
        const float length = std::hypot(b.x - a.x, b.y - a.y);
        // The height of vertex k over its opposite edge, with the same sign convention as e[k], so
        // the sign cancels in the ratio. A pixel 5 from the edge under a height of 20 gives that
        // vertex a weight of 0.25.
        h[k] = ((b.x - a.x) * (v[k]->y - a.y) - (b.y - a.y) * (v[k]->x - a.x)) / length;
      }
      for (u32 c = 0; c < 4; ++c) {
        float s = 0;
        for (u32 k = 0; k < 3; ++k) s += e[k] / h[k] * v[k]->colour[c];
        (*colour)[c] = std::min(1.0f, std::max(0.0f, s));
      }
      return COVERED;
    }
  }
  return near_edge ? EDGE : EMPTY;
}

}  // namespace

class VpPixels : public ::testing::TestWithParam<size_t> {};

TEST_P(VpPixels, TrianglesAndColoursLandWhereTheProgramPutsThem) {
  ASSERT_STRNE(VELMORA_PYTHON3, "") << "python3 was not found at configure time";
  static const std::vector<vp_pixel_case> all = cases();
  const vp_pixel_case& c = all[GetParam()];
  const std::string dir = shader_tool_dir("vp_pixels");
  const std::vector<float> eval = evaluate(c, dir);
  const size_t vertex_count = c.raw.empty() ? c.vertices.size() : c.count;
  // Guards the indexing of eval below, where a vertex occupies eight consecutive floats.
  ASSERT_EQ(eval.size(), vertex_count * 8);

  pixel_draw d;
  d.width = d.height = k_size;
  d.pixel_hlsl = k_pixel_text;
  std::vector<char> text(0x40000);
  rsx_vp_set_branch_bits(0);
  const bool fetch = !c.raw.empty();
  const int n = fetch ? rsx_vp_to_hlsl_gpu_fetch(c.p.words.data(), c.p.bytes(), 0xFFFF, text.data(), 0x40000)
                      : rsx_vp_to_hlsl(c.p.words.data(), c.p.bytes(), text.data(), 0x40000);
  ASSERT_EQ(n, static_cast<int>(c.p.count()));
  d.vertex_hlsl = text.data();
  // 514 four-float registers: program constants from 0, position scale at 512 and offset at 513.
  // Constants a case does not name stay zero.
  d.b0.assign(514 * 4, 0.0f);
  for (const auto& [index, value] : c.constants) std::copy(value.begin(), value.end(), d.b0.begin() + 4 * index);
  std::copy(c.posscale.begin(), c.posscale.end(), d.b0.begin() + 512 * 4);
  std::copy(c.posoffset.begin(), c.posoffset.end(), d.b0.begin() + 513 * 4);
  if (fetch) {
    d.raw_bytes = c.raw;
    d.vertex_count = c.count;
    d.b2.assign(128, 0);
    for (const fetch_attr& a : c.attrs) {
      d.b2[4 * a.index + 0] = a.offset;
      // Stride sits in the low 12 bits, type from bit 12 and size from bit 16. The position
      // attribute packs to 24 | 2 << 12 | 3 << 16 = 0x32018, so a stride of 4096 or more would
      // spill into the type.
      d.b2[4 * a.index + 1] = c.stride | (a.type << 12) | (a.size << 16);
      // Defaults start at word 64, after 16 descriptors of four words, and are stored as float
      // bits because the buffer holds integers.
      for (u32 k = 0; k < 4; ++k) d.b2[64 + 4 * a.index + k] = bits_of(a.def[k]);
    }
  } else {
    for (const auto& attrs : c.vertices) {
      std::vector<float> vertex(64, 0.0f);
      // Attributes a case leaves out read as (0, 0, 0, 1).
      for (u32 a = 0; a < 16; ++a) vertex[4 * a + 3] = 1.0f;
      for (const auto& [index, value] : attrs) std::copy(value.begin(), value.end(), vertex.begin() + 4 * index);
      d.vertices.insert(d.vertices.end(), vertex.begin(), vertex.end());
    }
  }
  const pixel_result r = pixel_harness_draw(d);
  ASSERT_TRUE(r.ok) << r.error << "\n" << d.vertex_hlsl;

  std::vector<screen_vertex> sv;
  for (size_t i = 0; i < vertex_count; ++i) {
    const float* e = &eval[8 * i];
    // Divides by w, then maps -1..1 to 0..32 with y pointing down: (0.5, -0.5) lands at (24, 24).
    sv.push_back({(e[0] / e[3] + 1) * 0.5f * k_size, (1 - e[1] / e[3]) * 0.5f * k_size, {e[4], e[5], e[6], e[7]}});
  }
  u32 covered = 0, wrong = 0;
  std::string report;
  for (u32 py = 0; py < k_size; ++py)
    for (u32 px = 0; px < k_size; ++px) {
      float4 want{};
      const coverage cov = expected_at(sv, px, py, &want);
      if (cov == EDGE) continue;
      const float* got = r.at(px, py);
      if (cov == COVERED) ++covered;
      // Pixels outside the triangles must be zero in all four channels, so stray drawing fails
      // too.
      const float4 expect = cov == COVERED ? want : float4{0, 0, 0, 0};
      // The break counts a pixel once however many channels differ. The extra 1e-4 is slack for
      // float rounding on top of one 8-bit step.
      for (u32 k = 0; k < 4; ++k)
        if (std::fabs(got[k] - expect[k]) > 1.0f / 255.0f + 1e-4f) {
          if (++wrong <= 8) {
            char line[160];
            std::snprintf(line, sizeof line, "(%u, %u) channel %u: got %.4f, want %.4f\n", px, py, k, got[k], expect[k]);
            report += line;
          }
          break;
        }
    }
  EXPECT_EQ(wrong, 0u) << report << d.vertex_hlsl;
  // Without this, triangles that miss the target or consist only of edge pixels would pass with
  // nothing compared.
  EXPECT_GT(covered, 40u) << "the triangles cover too little to show anything";
}

std::string vp_pixel_case_name(const ::testing::TestParamInfo<size_t>& info) {
  static const std::vector<vp_pixel_case> all = cases();
  return all[info.param].name;
}
// The range end must equal the number of cases pushed in cases(): a lower one skips cases, a
// higher one indexes past the vector.
INSTANTIATE_TEST_SUITE_P(Cases, VpPixels, ::testing::Range<size_t>(0, 4), vp_pixel_case_name);
