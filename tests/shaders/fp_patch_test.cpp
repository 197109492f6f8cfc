// The text patches: texture-coordinate scale, sRGB output and alpha test, on translated
// texts and on small hand-written ones.
#include <gtest/gtest.h>

#include <cstring>

#include "fp_builder.h"
#include "fp_test_util.h"

using namespace fpb;

namespace {

// Holds a shader text in a zero-filled block of fixed capacity, because the patches edit in place
// and take the capacity as their limit. The copy includes the terminator when it fits, and str()
// reads up to the first zero byte, so the capacity must leave room for one.
struct text_buffer {
  std::vector<char> data;
  text_buffer(const std::string& text, u32 capacity) : data(capacity, 0) {
    std::memcpy(data.data(), text.c_str(), std::min<size_t>(text.size() + 1, capacity));
  }
  char* p() { return data.data(); }
  u32 cap() const { return static_cast<u32>(data.size()); }
  std::string str() const { return data.data(); }
};

// Copies col0 to r0, the only output, so main returns a plain float4 through the `(_o == _o) ? _o
// : (float4)0` expression that the expected tails below repeat.
std::string single_output_text() {
  program p;
  p.add(op(MOV).to(0).input_attr(COL0).src0(in()));
  return fp_translate(p.end()).text;
}

// Writing r2 as well as r0 gives a second colour output. The text then returns a PSOutput with
// members t0 and t1 instead of a float4, which is the other return shape the patches must handle.
std::string two_output_text() {
  program p;
  p.add(op(MOV).to(0).input_attr(COL0).src0(in()));
  p.add(op(MOV).to(2).input_attr(COL1).src0(in()));
  return fp_translate(p.end()).text;
}

// TEX of unit 1 and 2, TXL and TXD of unit 1, in a cube-free program (array form) or
// with unit 3 a cube (single form).
std::string fetch_text(u32 cube_mask) {
  program p;
  p.add(op(TEX).to(0).tex(1).input_attr(TC0).src0(in()));
  p.add(op(TEX).to(1).tex(2).input_attr(TC0 + 1).src0(in()));
  p.add(op(TXL).to(2).tex(1).input_attr(TC0).src0(in()).src1(r(3)));
  p.add(op(TXD).to(3).tex(1).input_attr(TC0).src0(in()).src1(r(3)).src2(r(4)));
  p.add(op(TEX).to(4).tex(1).input_attr(TC0 + 2).src0(in()));
  fp_options o;
  o.cube_mask = cube_mask;
  return fp_translate(p.end(), o).text;
}

// Advances one character past each match, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(FpPatchTexcoord, ScalesPlainSampleCallsOfTheUnits) {
  // Mask 8 is bit 3, which makes unit 3 a cube and switches the text from `rsx_tex[1]` to
  // `rsx_tex1`. Both spellings must be recognised.
  for (u32 cube : {0u, 8u}) {
    SCOPED_TRACE(cube);
    std::string before = fetch_text(cube);
    ASSERT_FALSE(before.empty());
    text_buffer t(before, 0x40000);
    rsx_fp_texture_size sizes[16] = {};
    sizes[1] = {256, 64, 1};
    sizes[2] = {0, 32, 1};  // no width: not scaled
    // Mask 0x6 selects units 1 and 2. The result counts the scaled calls: the two plain TEX of
    // unit 1. The factors are reciprocals of the size, 1/256 = 0.00390625 and 1/64 = 0.015625.
    EXPECT_EQ(rsx_fp_patch_texcoord_scale(t.p(), t.cap(), 0x6, sizes, 0, 0), 2);
    std::string after = t.str();
    const char* call = cube ? "rsx_tex1.Sample(rsx_samp[1], ((input.tc0).xyzw).xy * float2(0.00390625, 0.015625))"
                            : "rsx_tex[1].Sample(rsx_samp[1], ((input.tc0).xyzw).xy * float2(0.00390625, 0.015625))";
    EXPECT_NE(after.find(call), std::string::npos) << after;
    EXPECT_NE(after.find("((input.tc2).xyzw).xy * float2(0.00390625, 0.015625))"), std::string::npos);
    EXPECT_EQ(count_of(after, "* float2("), 2u);  // not SampleLevel, SampleGrad or unit 2
    // HLSL names are case-sensitive, so an upper-case rsx_TEX left in the text would no longer
    // name the declared texture.
    EXPECT_EQ(after.find("rsx_TEX"), std::string::npos);
    // The TXL call takes its level from r[3] after the coordinate; a scale in front of that
    // argument would mean SampleLevel was patched.
    EXPECT_EQ(after.find(".xy * float2(0.00390625, 0.015625), ((r[3])"), std::string::npos);
  }
}

// Covers where the factor goes and which units are passed over. It must land before the
// parenthesis that closes Sample, not at the first one met: in `(f(x, (y))).xyz` three close
// earlier.
TEST(FpPatchTexcoord, ExcludedVolumeAndNestedCoordinates) {
  std::string text =
      "a = rsx_tex3.Sample(rsx_samp[3], (f(x, (y))).xyz);\n"
      "b = rsx_tex4.Sample(rsx_samp[4], g(1).xy);\n"
      "c = rsx_tex5.Sample(rsx_samp[5], h(2).xy);\n";
  text_buffer t(text, 4096);
  rsx_fp_texture_size sizes[16] = {};
  sizes[3] = {2, 4, 8};
  sizes[4] = {2, 2, 0};  // a 3D unit without depth: not scaled
  sizes[5] = {8, 8, 1};
  // Mask 0x38 asks for units 3, 4 and 5. Cube mask 0x20 excludes unit 5, and volume mask 0x18
  // gives units 3 and 4 three components. Only unit 3 is scaled, by 1/2, 1/4 and 1/8.
  EXPECT_EQ(rsx_fp_patch_texcoord_scale(t.p(), t.cap(), 0x38, sizes, 0x20, 0x18), 1);
  EXPECT_EQ(t.str(),
            "a = rsx_tex3.Sample(rsx_samp[3], (f(x, (y))).xyz * float3(0.5, 0.25, 0.125));\n"
            "b = rsx_tex4.Sample(rsx_samp[4], g(1).xy);\n"
            "c = rsx_tex5.Sample(rsx_samp[5], h(2).xy);\n");
}

TEST(FpPatchTexcoord, MissingParenthesisEndsTheSearch) {
  // The Sample call is never closed, so there is no place to insert. The result is 0, no calls
  // scaled, rather than the -1 given for a lack of room.
  text_buffer t("x = rsx_tex[0].Sample(rsx_samp[0], (a).xy", 256);
  rsx_fp_texture_size sizes[16] = {{4, 4, 1}};
  EXPECT_EQ(rsx_fp_patch_texcoord_scale(t.p(), t.cap(), 1, sizes, 0, 0), 0);
  EXPECT_EQ(t.str(), "x = rsx_tex[0].Sample(rsx_samp[0], (a).xy");
}

TEST(FpPatchTexcoord, CapacityTooSmallKeepsEarlierInsertionsAndRestoresMarks) {
  // Two equal calls with space for one factor. The first insertion fits and stays although the
  // result is -1, so a failed scale can leave a partly scaled text, unlike a refused sRGB or alpha
  // patch, which leaves it unchanged.
  std::string text = "rsx_tex[0].Sample(rsx_samp[0], a); rsx_tex[0].Sample(rsx_samp[0], b);";
  const std::string scale = " * float2(0.25, 0.25)";
  u32 capacity = static_cast<u32>(text.size() + scale.size() + 1);  // room for one insertion
  text_buffer t(text, capacity);
  rsx_fp_texture_size sizes[16] = {{4, 4, 1}};
  EXPECT_EQ(rsx_fp_patch_texcoord_scale(t.p(), t.cap(), 1, sizes, 0, 0), -1);
  EXPECT_EQ(t.str(), "rsx_tex[0].Sample(rsx_samp[0], a * float2(0.25, 0.25)); rsx_tex[0].Sample(rsx_samp[0], b);");
  EXPECT_EQ(rsx_fp_patch_texcoord_scale(nullptr, 16, 1, sizes, 0, 0), -1);
}

TEST(FpPatchSrgb, SingleOutput) {
  std::string before = single_output_text();
  text_buffer t(before, 0x40000);
  ASSERT_EQ(rsx_fp_patch_srgb_output(t.p(), t.cap()), 1);
  std::string after = t.str();
  // Searching backwards from position 0 can match only at the start, so this checks that the
  // helper function is put in front of the whole text.
  EXPECT_EQ(after.rfind("float4 _rsx_srgb_output(float4 v) {\n", 0), 0u);
  // Accounts for every byte: the old return tail goes, 357 bytes of helper and the longer tail
  // come in. A change to the helper's text must update 357 here and 358 in Refusals.
  EXPECT_EQ(after.size(), before.size() - std::strlen("    return (_o == _o) ? _o : (float4)0;\n}\n") + 357 +
                              std::strlen("    float4 _rsx_color_out = (_o == _o) ? _o : (float4)0;\n"
                                          "    _rsx_color_out = _rsx_srgb_output(_rsx_color_out);\n"
                                          "    return _rsx_color_out;\n}\n"));
  EXPECT_NE(after.find("    float4 _rsx_color_out = (_o == _o) ? _o : (float4)0;\n"
                       "    _rsx_color_out = _rsx_srgb_output(_rsx_color_out);\n"
                       "    return _rsx_color_out;\n}\n"),
            std::string::npos);
  // Twice: refused, unchanged.
  EXPECT_EQ(rsx_fp_patch_srgb_output(t.p(), t.cap()), -1);
  EXPECT_EQ(t.str(), after);
}

// With a structure the result is copied once, then each colour member is converted separately; the
// return type is taken over as PSOutput.
TEST(FpPatchSrgb, OutputStructure) {
  text_buffer t(two_output_text(), 0x40000);
  ASSERT_EQ(rsx_fp_patch_srgb_output(t.p(), t.cap()), 1);
  EXPECT_NE(t.str().find("    PSOutput _rsx_color_out = _out;\n"
                         "    _rsx_color_out.t0 = _rsx_srgb_output(_rsx_color_out.t0);\n"
                         "    _rsx_color_out.t1 = _rsx_srgb_output(_rsx_color_out.t1);\n"
                         "    return _rsx_color_out;\n}\n"),
            std::string::npos);
}

TEST(FpPatchSrgb, Refusals) {
  std::string text = single_output_text();
  const std::string tail = "    float4 _rsx_color_out = (_o == _o) ? _o : (float4)0;\n"
                           "    _rsx_color_out = _rsx_srgb_output(_rsx_color_out);\n"
                           "    return _rsx_color_out;\n}\n";
  // Everything from the last return onwards is replaced by the tail, so the patched length is that
  // offset plus the tail plus the 357-byte helper. One more byte for the terminator makes 358.
  size_t ret = text.rfind("    return ");
  u32 needed = static_cast<u32>(ret + tail.size() + 358);
  {
    text_buffer t(text, needed);
    EXPECT_EQ(rsx_fp_patch_srgb_output(t.p(), t.cap()), 1);
  }
  {
    // One byte short must be refused before anything is written, as the unchanged text shows.
    text_buffer t(text, needed - 1);
    EXPECT_EQ(rsx_fp_patch_srgb_output(t.p(), t.cap()), -1);
    EXPECT_EQ(t.str(), text);
  }
  struct row { const char* text; };
  const row rows[] = {
      {"float4 main() {\n    return 1;\n}\n// after"},       // the return does not end the text
      {"float4 main() {\n    return ;\n}\n"},                // empty expression
      {"struct PSOutput { float4 x; };\n    return o;\n}\n"},  // no colour member
      {"no return here"},
  };
  for (const row& r : rows) {
    text_buffer t(r.text, 4096);
    EXPECT_EQ(rsx_fp_patch_srgb_output(t.p(), t.cap()), -1) << r.text;
    EXPECT_EQ(t.str(), r.text);
  }
  // A returned expression of 96 characters is refused even though the buffer has ample room.
  std::string long_expr = "float4 main() {\n    return " + std::string(96, 'a') + ";\n}\n";
  text_buffer t(long_expr, 4096);
  EXPECT_EQ(rsx_fp_patch_srgb_output(t.p(), t.cap()), -1);
  EXPECT_EQ(rsx_fp_patch_srgb_output(nullptr, 16), -1);
  // No terminator within the eight bytes: the search for the end of the text has to stop at the
  // capacity.
  char unterminated[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  EXPECT_EQ(rsx_fp_patch_srgb_output(unterminated, sizeof unterminated), -1);
}

TEST(FpPatchAlpha, Functions) {
  std::string text = single_output_text();
  struct row { u32 func; const char* condition; };
  // The condition says when a pixel is kept, and the patch negates it around discard. For 0x200 it
  // becomes `if (!(false)) discard`, which drops every pixel.
  const row rows[] = {
      {0x200, "false"}, {0x201, "_rsx_out.a < _rsx_alpha_ref"}, {0x202, "_rsx_out.a == _rsx_alpha_ref"},
      {0x203, "_rsx_out.a <= _rsx_alpha_ref"}, {0x204, "_rsx_out.a > _rsx_alpha_ref"},
      {0x205, "_rsx_out.a != _rsx_alpha_ref"}, {0x206, "_rsx_out.a >= _rsx_alpha_ref"},
  };
  for (const row& r : rows) {
    text_buffer t(text, 0x40000);
    ASSERT_EQ(rsx_fp_patch_alpha_test(t.p(), t.cap(), r.func), 1);
    EXPECT_NE(t.str().find(std::string("    float4 _rsx_out = (_o == _o) ? _o : (float4)0;\n"
                                       "    const float _rsx_alpha_ref = fp_alpha.x;\n    if (!(") +
                           r.condition + ")) discard;\n    return _rsx_out;\n}\n"),
              std::string::npos)
        << r.func;
  }
  // Values outside 0x200 to 0x206 add no test. They return 0 with the text unchanged, which
  // callers can tell from the -1 of a refusal.
  for (u32 none : {0u, 0x1FFu, 0x207u}) {
    text_buffer t(text, 0x40000);
    EXPECT_EQ(rsx_fp_patch_alpha_test(t.p(), t.cap(), none), 0);
    EXPECT_EQ(t.str(), text);
  }
  // With several outputs the alpha of t0 alone decides, and the discard drops the pixel for all of
  // them.
  text_buffer s(two_output_text(), 0x40000);
  ASSERT_EQ(rsx_fp_patch_alpha_test(s.p(), s.cap(), 0x204), 1);
  EXPECT_NE(s.str().find("    PSOutput _rsx_out = _out;\n"), std::string::npos);
  EXPECT_NE(s.str().find("if (!(_rsx_out.t0.a > _rsx_alpha_ref)) discard;"), std::string::npos);
}

// The alpha patch works on the last return, which after the sRGB patch is `return
// _rsx_color_out;`. It therefore wraps the converted colour, and the two sets of local names must
// stay different.
TEST(FpPatchAlpha, AfterSrgb) {
  text_buffer t(single_output_text(), 0x40000);
  ASSERT_EQ(rsx_fp_patch_srgb_output(t.p(), t.cap()), 1);
  ASSERT_EQ(rsx_fp_patch_alpha_test(t.p(), t.cap(), 0x201), 1);
  EXPECT_NE(t.str().find("    _rsx_color_out = _rsx_srgb_output(_rsx_color_out);\n"
                         "    float4 _rsx_out = _rsx_color_out;\n"
                         "    const float _rsx_alpha_ref = fp_alpha.x;\n"
                         "    if (!(_rsx_out.a < _rsx_alpha_ref)) discard;\n"
                         "    return _rsx_out;\n}\n"),
            std::string::npos)
      << t.str();
}

TEST(FpPatchAlpha, Refusals) {
  std::string text = single_output_text();
  const std::string tail = "    float4 _rsx_out = (_o == _o) ? _o : (float4)0;\n"
                           "    const float _rsx_alpha_ref = fp_alpha.x;\n"
                           "    if (!(_rsx_out.a < _rsx_alpha_ref)) discard;\n    return _rsx_out;\n}\n";
  // No helper is put in front here, so the exact fit is the offset of the last return, the new
  // tail and one terminator.
  u32 needed = static_cast<u32>(text.rfind("    return ") + tail.size() + 1);
  {
    text_buffer t(text, needed);
    EXPECT_EQ(rsx_fp_patch_alpha_test(t.p(), t.cap(), 0x201), 1);
  }
  {
    text_buffer t(text, needed - 1);
    EXPECT_EQ(rsx_fp_patch_alpha_test(t.p(), t.cap(), 0x201), -1);
    EXPECT_EQ(t.str(), text);
  }
  text_buffer none("float4 main() {\n    return ;\n}\n", 256);
  EXPECT_EQ(rsx_fp_patch_alpha_test(none.p(), none.cap(), 0x201), -1);
  EXPECT_EQ(rsx_fp_patch_alpha_test(nullptr, 256, 0x201), -1);
  // Zero capacity is refused even with a valid pointer.
  EXPECT_EQ(rsx_fp_patch_alpha_test(none.p(), 0, 0x201), -1);
}
