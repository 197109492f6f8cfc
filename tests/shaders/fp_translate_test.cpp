// The fragment-program translator: golden substrings of every fixture, the failures,
// the bounded texts and the diagnostic switches.
#include <gtest/gtest.h>

#include <cstring>

#include "fp_fixtures.h"
#include "host/host.h"
#include "shaders/rsx_fp_internal.h"

using namespace fpb;

namespace {

// Sets an environment switch of the translator for one scope.
struct scoped_switch {
  // Only the pointer is kept, for the destructor to unset, so the string must outlive the scope;
  // the callers pass literals.
  const char* name;
  // The translator reads its switches when told to reload, so changing the environment without the
  // reload would have no effect on the translations that follow.
  scoped_switch(const char* n, const char* value) : name(n) {
    host_env_set(name, value);
    rsx_fp_reload_switches();
  }
  // Unsets the variable and does not bring back an earlier value, so two scopes with the same name
  // must not be nested.
  ~scoped_switch() {
    host_env_unset(name);
    rsx_fp_reload_switches();
  }
};

// The switch has to stay alive until fp_translate has returned, which is why the second
// translation sits in the same scope as the object instead of after an if block.
fp_result translate_fixture(const fp_fixture& f) {
  if (!f.safe_div) return fp_translate(f.program(), f.options);
  scoped_switch safe("RSX_FP_SAFE_DIV", "1");
  return fp_translate(f.program(), f.options);
}

// A program of one 16-byte instruction that is also its end: the smallest input that translates,
// used where only the buffer or the arguments matter.
std::vector<u8> single_mov() {
  program p;
  p.add(op(MOV).to(0).input_attr(COL0).src0(in()));
  return p.end();
}

}  // namespace

TEST(FpTranslate, FixturesHoldTheirGoldenTexts) {
  for (const fp_fixture& f : fp_fixtures()) {
    SCOPED_TRACE(f.name);
    fp_result r = translate_fixture(f);
    // A fixture with the count -2 accepts any successful translation; other values must match
    // exactly, so a fixture can also expect the failure value -1.
    if (f.instructions == -2) EXPECT_GE(r.instructions, 1);
    else EXPECT_EQ(r.instructions, f.instructions);
    for (const std::string& s : f.has) EXPECT_NE(r.text.find(s), std::string::npos) << "missing: " << s << "\n" << r.text;
    for (const std::string& s : f.lacks) EXPECT_EQ(r.text.find(s), std::string::npos) << "unwanted: " << s << "\n" << r.text;
  }
}

// No switch is set here, so the reciprocal must be the bare division without the comparison
// against 0. It also depends on the fixtures' scoped switch having been undone.
TEST(FpTranslate, SafeDivOnlyWhenSwitchedOn) {
  program p;
  p.add(op(RCP).to(0).src0(r(1)));
  fp_result plain = fp_translate(p.end());
  EXPECT_NE(plain.text.find("(1.0 / ((r[1]).xyzw).x)"), std::string::npos);
  EXPECT_EQ(plain.text.find("!= 0.0 ? 1.0 /"), std::string::npos);
}

TEST(FpTranslate, ConstantCountAndPrologue) {
  fp_result r = fp_translate(single_mov());
  // fp_translate fills this field with 0xDEAD beforehand, so a 0 proves that the translator wrote
  // it.
  EXPECT_EQ(r.constants, 0u);
  EXPECT_NE(r.text.find("    float4 r[48]; float4 h[48];\n"
                        "    [unroll] for (int _i = 0; _i < 48; _i++) { r[_i] = (float4)0; h[_i] = (float4)0; }\n"
                        "    float4 cc0 = (float4)0; float4 cc1 = (float4)0;\n"),
            std::string::npos);
  program p;
  p.add(op(MOV).to(0).src0(c()).constant(1, 2, 3, 4));
  fp_options literal;
  // With the constants written into the text as literals the buffer needs none, so the count is 0;
  // the same program with default options reports 1.
  literal.constants_in_buffer = 0;
  EXPECT_EQ(fp_translate(p.end(), literal).constants, 0u);
  // The end() call above has already marked the last instruction in p.bytes, so the bytes are used
  // directly.
  EXPECT_EQ(fp_translate(p.bytes).constants, 1u);
}

TEST(FpTranslate, HeaderPartsComeInOrder) {
  program p;
  p.add(op(MUL).to(0).input_attr(WPOS).src0(in()).src1(c()).constant(1, 1, 1, 1));
  p.add(op(PK4UB).to(1).src0(r(0)));
  p.add(op(TEX).to(0).tex(0).input_attr(TC0).src0(in()));
  // Unit 0 gets a depth compare and unit 1 gets gamma, so that one program brings both the shadow
  // and the gamma helper into the header.
  static rsx_fp_depth_compare compare[16] = {{1, 2, 0, 0}};
  static u8 gamma[16] = {0, 0xF};
  fp_options o;
  o.depth = compare;
  o.gamma = gamma;
  program q = p;
  q.add(op(TEX).to(2).tex(1).input_attr(TC0).src0(in()));
  fp_result r = fp_translate(q.end(), o);
  const char* order[] = {"struct PSInput {", "#define _rsx_wpos", "Texture2D    rsx_tex[16]", "SamplerState rsx_samp[16]",
                         "cbuffer PSConstants", "float4 _rsx_shadow0(", "float4 _rsx_gamma_input(",
                         "uint   _rsx_pk4ub(", "float4 _rsx_srgb2lin(", "struct PSOutput", "PSOutput main(PSInput input) {\n",
                         "    float4 r[48];"};
  size_t at = 0;
  for (const char* part : order) {
    size_t found = r.text.find(part);
    ASSERT_NE(found, std::string::npos) << part;
    // Each search starts at the beginning of the text, so an early part in the wrong place is
    // noticed. Adding 1 lets the first part sit at offset 0.
    EXPECT_GT(found + 1, at) << part;
    at = found;
  }
}

TEST(FpTranslate, Failures) {
  std::vector<u8> mov = single_mov();
  char out[4096];
  // Null arguments.
  EXPECT_EQ(rsx_fp_translate(nullptr, 16, 0x40, 0, nullptr, nullptr, nullptr, out, sizeof out, nullptr), -1);
  EXPECT_EQ(rsx_fp_translate(mov.data(), 16, 0x40, 0, nullptr, nullptr, nullptr, nullptr, 4096, nullptr), -1);
  EXPECT_EQ(rsx_fp_translate(mov.data(), 16, 0x40, 0, nullptr, nullptr, nullptr, out, 0, nullptr), -1);
  // The constant scan fails: a constant past max_len.
  program cut;
  cut.add(op(MOV).to(0).src0(c()).constant(1, 1, 1, 1));
  // The limit of 24 covers the 16-byte instruction but not the constant that ends at 32.
  EXPECT_EQ(rsx_fp_translate(cut.end().data(), 24, 0x40, 0, nullptr, nullptr, nullptr, out, sizeof out, nullptr), -1);
}

TEST(FpTranslate, BadDepthCompareLayoutsFail) {
  std::vector<u8> tex1 = [] {
    program p;
    p.add(op(TEX).to(0).tex(1).input_attr(TC0).src0(in()));
    return p.end();
  }();
  struct row { rsx_fp_depth_compare record; u32 cube; int result; };
  // The first member may be 0 or 1, the second goes up to 7, and 2 is too much for the last two.
  // In the sixth row the cube mask 2 is the bit of unit 1, the unit being fetched, and a compare
  // on a cube fails.
  const row rows[] = {
      {{1, 7, 1, 1}, 0, 1},  {{2, 1, 0, 0}, 0, -1}, {{1, 8, 0, 0}, 0, -1},
      {{1, 1, 2, 0}, 0, -1}, {{1, 1, 0, 2}, 0, -1}, {{1, 1, 0, 0}, 2, -1},
      {{0, 9, 9, 9}, 0, 1},  // off: not looked at
  };
  for (const row& r : rows) {
    rsx_fp_depth_compare records[16] = {};
    records[1] = r.record;
    fp_options o;
    o.depth = records;
    o.cube_mask = r.cube;
    EXPECT_EQ(fp_translate(tex1, o).instructions, r.result) << int(r.record.enable) << int(r.record.function);
  }
  // A unit that no fetch reads is not checked.
  rsx_fp_depth_compare records[16] = {};
  // Every value here would be refused on unit 1, but the program fetches only from that unit, so
  // the translation goes through.
  records[5] = {9, 9, 9, 9};
  fp_options o;
  o.depth = records;
  EXPECT_EQ(fp_translate(tex1, o).instructions, 1);
}

TEST(FpTranslate, DepthCompareFetchesThatCannotCompareFail) {
  rsx_fp_depth_compare records[16] = {};
  records[0] = {1, 1, 0, 0};
  // The record for unit 0 is a valid one, so the opcode alone causes the failure. The reader's
  // rsx_fp_depth_compare_units does count TXL and TXB, so a unit in that mask can still be refused
  // here.
  for (u32 opcode : {u32(TXD), u32(TXL), u32(TXB), 0x33u, 0x34u}) {
    program p;
    p.add(op(opcode).to(0).tex(0).input_attr(TC0).src0(in()));
    fp_options o;
    o.depth = records;
    EXPECT_EQ(fp_translate(p.end(), o).instructions, -1) << opcode;
  }
}

TEST(FpTranslate, OddFetchesWithGammaFailAndWithSignExpandGoOn) {
  u8 gamma[16] = {1};
  u8 sign[16] = {1};
  // With gamma on the unit these opcodes stop the translation. With sign expansion they count as
  // an instruction, and the text only carries a note that the opcode is unhandled.
  for (u32 opcode : {0x33u, 0x34u}) {
    program p;
    p.add(op(opcode).to(0).tex(0).input_attr(TC0).src0(in()));
    fp_options g;
    g.gamma = gamma;
    EXPECT_EQ(fp_translate(p.end(), g).instructions, -1);
    fp_options s;
    s.sign = sign;
    fp_result r = fp_translate(p.bytes, s);
    EXPECT_EQ(r.instructions, 1);
    EXPECT_NE(r.text.find("unhandled FP opcode"), std::string::npos);
  }
}

TEST(FpTranslate, A33rdNestedBlockFails) {
  for (u32 depth : {32u, 33u}) {
    program p;
    std::vector<u32> ifs;
    for (u32 i = 0; i < depth; ++i) ifs.push_back(p.begin_if(EXEC_ALL));
    p.add(op(MOV).to(0).src0(r(1)));
    while (!ifs.empty()) {
      // An instruction before each end_here gives every block an end address of its own.
      p.add(op(ADD).to(0).src0(r(0)).src1(r(1)));
      p.end_here(ifs.back());
      ifs.pop_back();
    }
    p.add(op(MOV).to(0).src0(r(0)));
    fp_result r = fp_translate(p.end());
    // For depth 32 the count is 32 IFs, one MOV, 32 ADDs and the last MOV, 66 in all; closing a
    // block adds no instruction. One more level gives -1.
    EXPECT_EQ(r.instructions, depth == 32 ? int(depth) * 2 + 2 : -1) << depth;
  }
}

TEST(FpTranslate, BodyPastItsCapacityFailsWithoutTruncatedText) {
  std::vector<u8> mov = single_mov();
  fp_result whole = fp_translate(mov);
  ASSERT_EQ(whole.instructions, 1);
  // The extra 1 is the terminating zero. A capacity of needed - 1 could hold all the characters
  // but not the zero, so it must fail too.
  u32 needed = static_cast<u32>(whole.text.size()) + 1;
  for (u32 capacity : {1u, 100u, 171u, 172u, 400u, needed - 1}) {
    fp_options o;
    o.capacity = capacity;
    EXPECT_EQ(fp_translate(mov, o).instructions, -1) << capacity;
  }
  fp_options exact;
  exact.capacity = needed;
  fp_result res = fp_translate(mov, exact);
  EXPECT_EQ(res.instructions, 1);
  EXPECT_EQ(res.text, whole.text);
  // A long program in a buffer too small for its body.
  program big;
  // The remainder keeps the register number below 40, inside the 48 registers the text declares,
  // while the 400 instructions make the body long.
  for (u32 i = 0; i < 400; ++i) big.add(op(MAD).to(i % 40).src0(r(1)).src1(r(2)).src2(r(3)));
  fp_options small;
  small.capacity = 16384;
  EXPECT_EQ(fp_translate(big.end(), small).instructions, -1);
  EXPECT_EQ(fp_translate(big.bytes).instructions, 400);
}

TEST(FpTranslate, HeaderPast32767CharactersFails) {
  rsx_fp_depth_compare records[16];
  for (auto& d : records) d = {1, 1, 1, 1};
  rsx_fp_header_facts facts{};
  facts.body = "";
  facts.constants_in_buffer = true;
  // All sixteen units ask for a shadow helper, which makes the header long.
  facts.shadow_units = 0xFFFF;
  facts.depth_compare = records;
  facts.pack_support = true;
  facts.outputs = 4;
  static char header[RSX_FP_HEADER_CHARS + 1];
  int full = rsx_fp_build_header(facts, header, sizeof header);
  ASSERT_GT(full, 0);
  // The return value is the length without the terminating zero: a buffer of full + 1 is just
  // enough, and one of full fails.
  EXPECT_EQ(rsx_fp_build_header(facts, header, static_cast<u32>(full) + 1), full);
  EXPECT_EQ(rsx_fp_build_header(facts, header, static_cast<u32>(full)), -1);
  EXPECT_EQ(rsx_fp_build_header(facts, header, 1000), -1);
}

TEST(FpTranslate, OperandTexts) {
  const float k[4] = {1.5f, -2, 0, 1e-3f};
  struct row { rsx_fp_source src; u32 input; bool persp, has_const, in_buffer; u32 index; const char* text; };
  // The rows show the order of nesting: swizzle innermost, then abs, then the clamp, and the minus
  // sign outside. Perspective applies to texture coordinates but not to colours, and an unknown
  // input or an absent constant reads as zeros.
  const row rows[] = {
      {{r(7).word(), false, 0}, 0, false, false, true, 0, "(r[7]).xyzw"},
      {{h(47).swizzle("wwxy").word(), false, 0}, 0, false, false, true, 0, "(h[47]).wwxy"},
      {{in().word(), false, 0}, TC0 + 3, true, false, true, 0, "((input.tc3 * _rsx_inv_w(input.position))).xyzw"},
      {{in().word(), false, 0}, COL1, true, false, true, 0, "(saturate(input.col1)).xyzw"},  // no perspective for colours
      {{in().word(), false, 0}, 15, false, false, true, 0, "(float4(0,0,0,0)).xyzw"},
      {{c().word(), false, 0}, 0, false, true, true, 9, "(fp_constants[9]).xyzw"},
      {{c().word(), false, 0}, 0, false, true, false, 9, "(float4(1.5,-2,0,0.001)).xyzw"},
      {{c().word(), false, 0}, 0, false, false, true, 9, "(float4(0,0,0,0)).xyzw"},
      {{r(1).negate().word(), true, 3}, 0, false, false, true, 0, "-(clamp(abs((r[1]).xyzw), -1.0, 1.0))"},
      {{r(1).word(), true, 7}, 0, false, false, true, 0, "abs((r[1]).xyzw)"},
  };
  for (const row& w : rows) {
    char out[RSX_FP_OPERAND_CHARS + 1];
    int n = rsx_fp_operand(w.src, w.input, w.persp, k, w.has_const, w.in_buffer, w.index, out);
    EXPECT_STREQ(out, w.text);
    EXPECT_EQ(n, int(std::strlen(w.text)));
  }
}

TEST(FpTranslate, DebugSwitchCapturesARegister) {
  program p;
  p.add(op(MOV).to(5).src0(r(1)));
  p.add(op(MOV).to(6).src0(r(2)));
  p.add(op(MOV).to(0).src0(r(3)));
  const std::vector<u8>& bytes = p.end();
  u64 hash = rsx_fp_hash64(bytes.data(), static_cast<u32>(bytes.size()), RSX_FP_HASH_SEED);
  char value[96];
  // The value is the program's hash in hex, an instruction count and a register with an optional
  // swizzle. Count 1 captures r5 after the first MOV, before the second one's text, and the end of
  // the program puts the captured value into r0.
  std::snprintf(value, sizeof value, "%llx:1:r5.xy", static_cast<unsigned long long>(hash));
  {
    scoped_switch debug("RSX_FP_DEBUG", value);
    fp_result res = fp_translate(bytes);
    EXPECT_NE(res.text.find("    float4 cc0 = (float4)0; float4 cc1 = (float4)0;\n    float4 _rsx_dbg = (float4)0;\n"), std::string::npos);
    EXPECT_NE(res.text.find("    _rsx_dbg = (float4)((r[5]).xy);\n    { float4 _v = (float4)((r[2])"), std::string::npos);
    EXPECT_NE(res.text.find("    { float4 _d = _rsx_dbg; _d.w = 1.0; r[0] = _d; h[0] = _d; }\n    float4 _o = r[0];"), std::string::npos);
    program other;
    other.add(op(MOV).to(0).src0(r(4)));
    EXPECT_EQ(fp_translate(other.end()).text.find("_rsx_dbg"), std::string::npos);
  }
  {
    // The hash and count still match, but the register letter is neither r nor h, so the whole
    // switch is ignored.
    std::snprintf(value, sizeof value, "%llx:1:x5", static_cast<unsigned long long>(hash));
    scoped_switch ignored("RSX_FP_DEBUG", value);
    EXPECT_EQ(fp_translate(bytes).text.find("_rsx_dbg"), std::string::npos);
  }
  rsx_fp_switches base{};
  // The swizzle stops at the semicolon and the rest is dropped. Without a register part, as in the
  // last check, debugging stays off.
  rsx_fp_switches s = rsx_fp_parse_debug("ABC:7:h99.wz;x", base);
  EXPECT_TRUE(s.debug_on);
  EXPECT_EQ(s.debug_hash, 0xABCu);
  EXPECT_EQ(s.debug_instruction, 7);
  EXPECT_EQ(s.debug_register, 0u);  // 48 and above mean 0
  EXPECT_STREQ(s.debug_swizzle, ".wz");
  EXPECT_FALSE(rsx_fp_parse_debug("ABC:7", base).debug_on);
}
