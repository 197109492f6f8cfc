// The vertex-program translator: golden substrings of every fixture, the straight-line
// and loop forms, the fetch variant's attribute lines, and the failure rules.
#include <gtest/gtest.h>

#include <string>

#include "vp_fixtures.h"

using namespace vpb;

namespace {

// Counts occurrences by searching again one character after each hit, so overlapping matches would
// count too.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Reads v0 and v1 into o[0] and o[1].
program two_attributes() {
  program p;
  p.add(insn().vec(VMOV).out(O_POS).input(0).src0(in()));
  p.add(insn().vec(VMOV).out(O_COL0).input(1).src0(in()));
  return p.finish();
}

}  // namespace

class VpFixtureText : public ::testing::TestWithParam<size_t> {};

TEST_P(VpFixtureText, HoldsItsGoldenSubstrings) {
  const vp_fixture& f = vp_fixtures()[GetParam()];
  vp_result r = vp_translate(f.program, f.branch_bits);
  // The default is -2 because -1 is the translator's own failure result, which a fixture must be
  // able to expect.
  ASSERT_EQ(r.instructions, f.instructions == -2 ? static_cast<int>(f.program.count()) : f.instructions);
  for (const std::string& s : f.has) EXPECT_NE(r.text.find(s), std::string::npos) << "missing: " << s << "\n" << r.text;
  for (const std::string& s : f.lacks) EXPECT_EQ(r.text.find(s), std::string::npos) << "unexpected: " << s << "\n" << r.text;
  // Every block that opens closes: the loop form balances its braces.
  EXPECT_EQ(count_of(r.text, "{"), count_of(r.text, "}")) << r.text;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, VpFixtureText, ::testing::Range<size_t>(0, vp_fixtures().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return std::string(vp_fixtures()[info.param].name); });

TEST(VpTranslate, StraightLineProgramsRunRightAfterTheRegisters) {
  vp_result r = vp_translate(two_attributes());
  ASSERT_EQ(r.instructions, 2);
  // No branch means no program counter variable in the text.
  EXPECT_EQ(r.text.find("_pc"), std::string::npos);
  // One substring spans the last register declaration and the first instruction's block, so any
  // line put between them fails the test.
  EXPECT_NE(r.text.find("    float4 cc[2]; cc[0] = (float4)0; cc[1] = (float4)0;\n"
                        "    { float4 _v = (float4)((v[0]).xyzw);\n"),
            std::string::npos)
      << r.text;
  // The offset is multiplied by w so that it survives the perspective divide: (p * scale + w *
  // offset) / w = p / w * scale + offset.
  EXPECT_NE(r.text.find("    Out.pos = float4(_p.xyz * vp_posscale.xyz + _p.w * vp_posoffset.xyz, _p.w);\n"), std::string::npos);
  // Position 0, not just presence: nothing may come before the input structure.
  EXPECT_EQ(r.text.find("struct VSInput {\n"), 0u);
}

TEST(VpTranslate, FetchVariantFetchesOnlyTheAttributesOfItsMask) {
  struct row {
    const char* name;
    program p;
    u32 available;
    u32 expected_mask;
  };
  program not_simple = two_attributes();
  // The vector opcode sits in bits 22 to 26 of an instruction's second word. The field is cleared
  // before 23 goes in, as OR alone would mix it with the MOV's opcode.
  not_simple.words[1] = (not_simple.words[1] & ~(31u << 22)) | (23u << 22);  // vector opcode 23 in instruction 0
  // The program reads attributes 0 and 1, mask 0x0003. If one of them is not available, or the
  // scan is not simple, the variant falls back to fetching the full 16, even those outside the
  // available mask.
  const row rows[] = {
      {"mask 0x0003", two_attributes(), 0xFFFF, 0x0003},
      {"an attribute that is not available", two_attributes(), 0x0001, 0xFFFF},
      {"not simple", not_simple, 0xFFFF, 0xFFFF},
  };
  for (const row& w : rows) {
    vp_result r = vp_translate(w.p, 0, true, w.available);
    ASSERT_EQ(r.instructions, 2) << w.name;
    EXPECT_EQ(r.text.find("VSInput"), std::string::npos) << w.name;
    EXPECT_NE(r.text.find("VSOutput main(uint sv_vid : SV_VertexID) {\n"), std::string::npos) << w.name;
    // Attributes that are not fetched keep this default of (0,0,0,1).
    EXPECT_NE(r.text.find("    [unroll] for (int _k=0;_k<16;_k++) v[_k]=float4(0,0,0,1);\n"), std::string::npos) << w.name;
    // The mask is rebuilt from the text: a line for v[0] and one for v[1] give 0x0003.
    u32 fetched = 0;
    for (u32 a = 0; a < 16; ++a) {
      const std::string line = "    v[" + std::to_string(a) + "] = gf_fetch(" + std::to_string(a) + "u, sv_vid);\n";
      if (r.text.find(line) != std::string::npos) fetched |= 1u << a;
    }
    EXPECT_EQ(fetched, w.expected_mask) << w.name;
    // The total must equal the number of mask bits, which catches a repeated fetch or one written
    // in another form that the exact lines above would miss.
    EXPECT_EQ(count_of(r.text, "= gf_fetch("), static_cast<size_t>(__builtin_popcount(w.expected_mask))) << w.name;
  }
}

TEST(VpTranslate, UnhandledOperationsLeaveCommentsAndGoOn) {
  program p;
  p.add(insn().vec(24).out(O_COL0).input(1).src0(in()));
  // The skipped scalar half must not take the vector half with it: the MOV to o[0] is still
  // expected below. This branch and scalar opcode 19 account for the two flow-control comments.
  p.add(insn().vec(VMOV).sca(SBRA, "x").out(O_POS).input(0).src0(in()));
  p.add(insn().sca(19, "x").stemp(1));
  p.finish();
  vp_result r = vp_translate(p);
  // Instructions that only leave a comment still count.
  ASSERT_EQ(r.instructions, 3);
  EXPECT_NE(r.text.find("    /* TODO: unhandled VP vec op */\n"), std::string::npos);
  EXPECT_EQ(count_of(r.text, "    /* TODO: VP flow-control op skipped */\n"), 2u);
  EXPECT_NE(r.text.find("        o[0].xyzw = _v.xyzw;\n"), std::string::npos);
  EXPECT_EQ(r.text.find("o[1]."), std::string::npos);
}

TEST(VpTranslate, ProgramsWithoutAnEndRunToTheLength) {
  program p;
  for (u32 i = 0; i < 5; ++i) p.add(insn().vec(VMOV).vtemp(i).input(i).src0(in()));
  EXPECT_EQ(vp_translate(p).instructions, 5);
  // 4 * 3 + 2 = 14 words are 56 bytes, room for three whole instructions. The lambda cuts a copy,
  // so p keeps its five.
  vp_result cut = vp_translate([&] { program q = p; q.words.resize(4 * 3 + 2); return q; }());
  EXPECT_EQ(cut.instructions, 3);  // the fourth instruction's 16 bytes do not fit
}

TEST(VpTranslate, FailureRules) {
  const program p = two_attributes();
  std::vector<char> out(0x40000);
  // The calls below go straight to the translator, so the branch bits are set here; otherwise
  // those of an earlier test would apply.
  rsx_vp_set_branch_bits(0);
  EXPECT_EQ(rsx_vp_to_hlsl(nullptr, 32, out.data(), 0x40000), -1);
  EXPECT_EQ(rsx_vp_to_hlsl(p.words.data(), p.bytes(), nullptr, 0x40000), -1);
  EXPECT_EQ(rsx_vp_to_hlsl(p.words.data(), p.bytes(), out.data(), 255), -1);  // at once
  EXPECT_EQ(rsx_vp_to_hlsl(p.words.data(), p.bytes(), out.data(), 256), -1);  // the text does not fit
  const int n = rsx_vp_to_hlsl(p.words.data(), p.bytes(), out.data(), 0x40000);
  ASSERT_EQ(n, 2);
  // The measured length leaves out the terminating zero, which makes length + 1 the smallest
  // capacity that works.
  const u32 length = static_cast<u32>(std::string(out.data()).size());
  EXPECT_EQ(rsx_vp_to_hlsl(p.words.data(), p.bytes(), out.data(), length + 1), 2);  // exactly fits
  EXPECT_EQ(rsx_vp_to_hlsl(p.words.data(), p.bytes(), out.data(), length), -1);
  // The buffer still held the full text of the successful call before, so a zero here shows that
  // the failing call cleared it.
  EXPECT_EQ(out[0], 0);  // no truncated text is left behind
}

TEST(VpTranslate, ABodyPastItsBufferFails) {
  // 1,024 instructions each writing three destinations component by component.
  program p;
  for (u32 i = 0; i < 1024; ++i)
    p.add(insn().vec(VMAD).out(O_COL0).vtemp(1).cc_write(1).conditional().cond(C_NE, 1, "wzyx").input(1).src0(in()).src1(c()).src2(r(1)).constant(i & 511));
  p.finish();
  // The output capacity of 1 << 22 bytes is ample: up to 12 component writes of about 40
  // characters per instruction come to roughly half a megabyte for 1,024. The failure therefore
  // comes from the translator's own body buffer, not from the caller's.
  EXPECT_EQ(vp_translate(p, 0, false, 0xFFFF, 1u << 22).instructions, -1);
  program half;
  // The first 100 instructions, 400 words, carry no end bit, so finish() has to add one. Their
  // success shows that the size, not the kind of instruction, made the long program fail.
  half.words.assign(p.words.begin(), p.words.begin() + 4 * 100);
  half.finish();
  EXPECT_EQ(vp_translate(half, 0, false, 0xFFFF, 1u << 22).instructions, 100);
}
