// The fetch variant's decoder: a C++ reference of its type and frequency table checked
// on descriptor fixtures, and the generated decoder's lines checked against the same
// table. (What the shader itself computes is drawn by the pixel tests.)
#include <gtest/gtest.h>

#include <string>

#include "shaders/rsx_vp_texts.h"
#include "vp_fetch_reference.h"

// Each row packs a descriptor, decodes one vertex and compares all four components, including
// those the attribute does not supply.
TEST(VpFetch, TheReferenceDecodesEveryTypeAndMode) {
  // Bytes: element 0 at 0, element 1 at 16, element 2 at 32 (stride 16).
  std::vector<u8> raw(64, 0);
  const u8 e0[16] = {0x3F, 0x80, 0x00, 0x00, 0xC0, 0x20, 0x00, 0x00, 0x00, 0x00, 0x03, 0xFF, 0x80, 0x01, 0x7F, 0xFF};
  const u8 e1[16] = {0x40, 0x00, 0x00, 0x00, 0x3C, 0x00, 0xBC, 0x00, 0xFF, 0x80, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78};
  const u8 e2[16] = {0x7F, 0xFF, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  std::memcpy(raw.data(), e0, 16);
  std::memcpy(raw.data() + 16, e1, 16);
  std::memcpy(raw.data() + 32, e2, 16);
  // Components at or beyond count keep these defaults, so a row of count 2 must still end in 0.75
  // and 9. Type 6 is the exception: it writes all four and sets the last to 1, whatever the count.
  const float def[4] = {0.25f, 0.5f, 0.75f, 9.0f};
  struct row {
    const char* name;
    // The address is x + (element - base) * 16, where the element comes from vid, mode and
    // divider. For the base row that is 0 + (8 - 7) * 16 = 16, the start of element 1. Rows with
    // vid 0 reach later bytes through x alone, such as x = 32 for element 2.
    u32 x, type, count, mode, divider, base, vid;
    float expected[4];
  };
  const row rows[] = {
      {"type 0 gives the default", 0, 0, 4, 0, 0, 0, 1, {0.25f, 0.5f, 0.75f, 9.0f}},
      {"float x2", 0, 2, 2, 0, 0, 0, 0, {1.0f, -2.5f, 0.75f, 9.0f}},
      {"types 8-15 read floats", 0, 11, 1, 0, 0, 0, 1, {2.0f, 0.5f, 0.75f, 9.0f}},
      {"signed 16 normalised", 12, 1, 2, 0, 0, 0, 0, {-32767.0f / 32767.0f, 1.0f, 0.75f, 9.0f}},
      {"half", 20, 3, 2, 0, 0, 0, 0, {1.0f, -1.0f, 0.75f, 9.0f}},
      {"unsigned byte normalised", 24, 4, 4, 0, 0, 0, 0, {1.0f, 128.0f / 255.0f, 0.0f, 1.0f / 255.0f}},
      {"signed 16", 32, 5, 2, 0, 0, 0, 0, {32767.0f, -32767.0f, 0.75f, 9.0f}},
      {"11:11:10 word 0x000003FF", 8, 6, 1, 0, 0, 0, 0, {1.0f, 0.0f, 0.0f, 1.0f}},
      {"unsigned byte", 28, 7, 3, 0, 0, 0, 0, {0x12, 0x34, 0x56, 9.0f}},
      {"divide", 0, 2, 1, 1, 3, 0, 5, {2.0f, 0.5f, 0.75f, 9.0f}},         // element 5 / 3 = 1
      {"modulo", 0, 2, 1, 2, 2, 0, 5, {2.0f, 0.5f, 0.75f, 9.0f}},         // element 5 % 2 = 1
      {"mode 3 is modulo", 0, 2, 1, 3, 4, 0, 5, {2.0f, 0.5f, 0.75f, 9.0f}},  // element 5 % 4 = 1
      {"divider 0 counts as 1", 0, 2, 1, 1, 0, 0, 1, {2.0f, 0.5f, 0.75f, 9.0f}},
      {"the base element", 0, 2, 1, 0, 0, 7, 8, {2.0f, 0.5f, 0.75f, 9.0f}},  // element 8 - 7 = 1
  };
  for (const row& w : rows) {
    // The defaults are copied in separately because an array member cannot be initialised from
    // another array.
    vp_fetch_desc d{w.x, vp_fetch_layout(16, w.type, w.count, w.mode), w.divider, w.base, {}};
    std::memcpy(d.def, def, sizeof def);
    float out[4];
    vp_fetch_reference(raw, d, w.vid, out);
    for (u32 c = 0; c < 4; ++c) EXPECT_FLOAT_EQ(out[c], w.expected[c]) << w.name << " component " << c;
  }
}

TEST(VpFetch, TheDecoderTextServesEveryRowOfTheTable) {
  const std::string text = RSX_VP_FETCH_BLOCK;
  // Types 8 to 15 have no row of their own and resolve to the row of type 2, so its line is looked
  // up nine times. Sixteen values cover the whole 4-bit type field. The search proves that each
  // line is present, not that the lines stand in the right order.
  for (u32 type = 0; type < 16; ++type)
    EXPECT_NE(text.find(vp_fetch_type_of(type)->hlsl), std::string::npos) << "type " << type;
  // The layout fields and the frequency modes, as the descriptor packs them.
  for (const char* line : {"uint stride = d.y & 4095u;", "uint type = (d.y >> 12) & 15u;", "uint count = (d.y >> 16) & 15u;",
                           "uint mode = (d.y >> 20) & 3u;", "uint divider = max(d.z, 1u);", "uint e = vid;",
                           "if (mode == 1u) e = vid / divider;", "if (mode >= 2u) e = vid % divider;",
                           "uint addr = d.x + (e - d.w) * stride;", "if (k < count) {",
                           "return float4(float((int)(p << 21) >> 21) / 1023.0, float((int)(p << 10) >> 21) / 1023.0,",
                           "float((int)p >> 22) / 511.0, 1.0);"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}
