// The vertex-program reader: length, the boolean-branch test, the attribute scan,
// operand texts, conditional writes and the big-endian float read, over programs made
// by the microcode builder.
#include <gtest/gtest.h>

#include <string>

#include "shaders/rsx_vp.h"
#include "vp_builder.h"

using namespace vpb;

namespace {

// The operand text is built in a local buffer, so it is copied into a std::string before the
// buffer goes out of scope.
std::string operand(const src& s, u32 abs, u32 input, u32 constant, u32 relative, u32 areg, u32 acomp) {
  char out[RSX_VP_OPERAND_CHARS];
  return rsx_vp_operand(s.field(), abs, input, constant, relative, areg, acomp, out);
}

// Returns "<failed>" when the appender ran out of room, which keeps that case apart from a write
// that rightly produces no text. Going through c_str() drops the zero padding after the text.
std::string write_text(const char* format, u32 index, const char* mask, const rsx_vp_condition& cond, u32 capacity = 4096) {
  std::string buffer(capacity, '\0');
  text_appender body(buffer.data(), capacity);
  rsx_vp_cond_write(body, format, index, mask, cond);
  return body.ok ? std::string(buffer.c_str()) : std::string("<failed>");
}

}  // namespace

// The second MOV lies behind the end bit, so the length is 1 although the buffer holds two
// instructions.
TEST(VpReader, LengthCountsThroughTheFirstEndBit) {
  program one;
  one.add(insn().vec(VMOV).out(O_POS).src0(in()).end());
  one.add(insn().vec(VMOV).out(O_COL0).src0(in()));
  EXPECT_EQ(rsx_vp_length(one.words.data(), one.bytes()), 1u);

  program three;
  for (u32 i = 0; i < 3; ++i) three.add(insn().vec(VMOV).vtemp(i).src0(in()));
  three.finish();
  EXPECT_EQ(rsx_vp_length(three.words.data(), three.bytes()), 3u);
  // Three instructions take 48 bytes. With 47 only two whole ones remain, neither has the end bit,
  // and the result is 0 rather than 2.
  EXPECT_EQ(rsx_vp_length(three.words.data(), three.bytes() - 1), 0u);  // the end instruction does not fit
  EXPECT_EQ(rsx_vp_length(nullptr, 64), 0u);

  // Without an end bit the length is 0, not the number of instructions present. The translator
  // differs: it runs such a program to the end of its bytes.
  program endless;
  endless.add(insn().vec(VMOV).vtemp(0).src0(in()));
  EXPECT_EQ(rsx_vp_length(endless.words.data(), endless.bytes()), 0u);
}

TEST(VpReader, BoolBranchIsSeenOnlyUpToTheEndBit) {
  struct row {
    const char* name;
    u32 scalar_op;
    bool after_end;
    u32 expected;
  };
  // Each row sets the same boolean bit, so the operation and its place relative to the end bit
  // alone decide the result.
  const row rows[] = {
      {"brb", SBRB, false, 1}, {"clb", SCLB, false, 1}, {"bra", SBRA, false, 0},
      {"cal", SCAL, false, 0}, {"brb after the end", SBRB, true, 0},
  };
  for (const row& w : rows) {
    program p;
    p.add(insn().vec(VMOV).out(O_POS).src0(in()));
    insn flow = insn().sca(w.scalar_op, "").target(0).bool_bit(3, 0);
    // finish() marks the last instruction added so far. Called first, it ends the program at the
    // MOV and leaves the branch outside; called last, it puts the end bit on the branch itself,
    // which must still be seen.
    if (w.after_end) {
      p.finish();
      p.add(flow);
    } else {
      p.add(flow);
      p.finish();
    }
    EXPECT_EQ(rsx_vp_uses_bool_branch(p.words.data(), p.bytes()), w.expected) << w.name;
  }
  EXPECT_EQ(rsx_vp_uses_bool_branch(nullptr, 64), 0u);
}

TEST(VpReader, ScanFindsTheAttributesEachOperationReads) {
  struct row {
    const char* name;
    insn i;
    int count;
    u32 mask, simple;
  };
  // An instruction has one input index, shared by its sources: input(3) with in() as a source that
  // is read gives 1 << 3. An operation the scan does not know reports 0xFFFF with simple 0, so a
  // caller has to assume that any attribute may be read. An empty write mask makes even BRA
  // harmless to the scan.
  const row rows[] = {
      {"mov reads source 0", insn().vec(VMOV).vtemp(0).input(3).src0(in()), 1, 1u << 3, 1},
      // ADD reads sources 0 and 2: an input in source 1 adds nothing.
      {"add ignores source 1", insn().vec(VADD).vtemp(0).input(5).src0(r(1)).src1(in()).src2(r(2)), 1, 0, 1},
      {"add reads source 2", insn().vec(VADD).vtemp(0).input(5).src0(r(1)).src2(in()), 1, 1u << 5, 1},
      {"mad reads source 1", insn().vec(VMAD).vtemp(0).input(7).src1(in()), 1, 1u << 7, 1},
      {"mul reads source 1", insn().vec(VMUL).vtemp(0).input(2).src1(in()), 1, 1u << 2, 1},
      {"mov ignores source 1", insn().vec(VMOV).vtemp(0).input(2).src0(r(1)).src1(in()), 1, 0, 1},
      {"sfl reads nothing", insn().vec(VSFL).vtemp(0).input(2).src0(in()).src1(in()).src2(in()), 1, 0, 1},
      {"no write mask reads nothing", insn().vec(VMOV, "").vtemp(0).input(4).src0(in()), 1, 0, 1},
      {"txl reads source 0", insn().vec(VTXL).vtemp(0).input(9).src0(in()), 1, 1u << 9, 1},
      {"scalar reads source 2", insn().sca(SRCP, "x").stemp(1).input(6).src0(in()).src2(in()), 1, 1u << 6, 1},
      {"scalar ignores source 0", insn().sca(SRSQ, "x").stemp(1).input(6).src0(in()).src2(r(3)), 1, 0, 1},
      {"vector opcode 23", insn().vec(23).vtemp(0).input(1).src0(in()), 1, 0xFFFF, 0},
      {"vector opcode 31", insn().vec(31).vtemp(0), 1, 0xFFFF, 0},
      {"scalar BRA with a write mask", insn().sca(SBRA, "x").stemp(1), 1, 0xFFFF, 0},
      {"scalar BRA without a write mask", insn().sca(SBRA, "").input(1).src2(in()), 1, 0, 1},
      {"scalar opcode 19", insn().sca(19, "x").stemp(1), 1, 0xFFFF, 0},
  };
  for (const row& w : rows) {
    program p;
    p.add(w.i).finish();
    // Both fields start with a value no row expects, so a field the scan leaves unwritten shows
    // up.
    rsx_vp_scan_result out{0xDEAD, 0xDEAD};
    EXPECT_EQ(rsx_vp_scan(p.words.data(), p.bytes(), &out), w.count) << w.name;
    EXPECT_EQ(out.attribute_mask, w.mask) << w.name;
    EXPECT_EQ(out.simple, w.simple) << w.name;
  }
}

TEST(VpReader, ScanAddsAttributesOverTheProgramAndFailsWithoutAnEnd) {
  program p;
  p.add(insn().vec(VMOV).vtemp(0).input(0).src0(in()));
  p.add(insn().vec(VMUL).vtemp(1).input(3).src0(r(0)).src1(in()));
  p.add(insn().sca(SEX2, "x").stemp(2).input(15).src2(in()));
  rsx_vp_scan_result out{};
  // The failed scan still fills the result, with the same mask and simple flag as for an unknown
  // operation.
  EXPECT_EQ(rsx_vp_scan(p.words.data(), p.bytes(), &out), -1);  // no end bit yet
  EXPECT_EQ(out.attribute_mask, 0xFFFFu);
  EXPECT_EQ(out.simple, 0u);
  p.finish();
  // The result object is reused on purpose: the 0xFFFF from the failed scan must be replaced, not
  // added to.
  EXPECT_EQ(rsx_vp_scan(p.words.data(), p.bytes(), &out), 3);
  // Inputs 0, 3 and 15 give 0x0001 | 0x0008 | 0x8000 = 0x8009.
  EXPECT_EQ(out.attribute_mask, 0x8009u);
  EXPECT_EQ(out.simple, 1u);
  EXPECT_EQ(rsx_vp_scan(nullptr, p.bytes(), &out), -1);
  EXPECT_EQ(rsx_vp_scan(p.words.data(), p.bytes(), nullptr), -1);
}

TEST(VpReader, OperandTexts) {
  struct row {
    const char* name;
    src s;
    u32 abs, input, constant, relative, areg, acomp;
    const char* expected;
  };
  // A fixed constant index is wrapped while the text is made: 600 & 511 = 88. A relative one keeps
  // 600 in the text and is masked in the shader, because the address register is added there
  // first. The lambda overwrites the type that r() sets in order to reach type 0.
  const row rows[] = {
      {"temporary", r(3), 0, 0, 0, 0, 0, 0, "(r[3]).xyzw"},
      {"negated absolute temporary", r(3).swizzle("xxyw").negate(), 1, 0, 0, 0, 0, 0, "-abs(r[3]).xxyw"},
      {"type 0 reads a temporary", [] { src s = r(31); s.type = 0; return s; }(), 0, 0, 0, 0, 0, 0, "(r[31]).xyzw"},
      {"input", in().swizzle("wzyx"), 0, 12, 0, 0, 0, 0, "(v[12]).wzyx"},
      {"constant", c(), 0, 0, 88, 0, 0, 0, "(vp_c[88]).xyzw"},
      {"constant index wraps at 512", c(), 0, 0, 600, 0, 0, 0, "(vp_c[88]).xyzw"},
      {"relative constant", c(), 0, 0, 600, 1, 0, 0, "(vp_c[(600u + a0.x) & 511u]).xyzw"},
      {"relative on a1.w", c().swizzle("x"), 0, 0, 5, 1, 1, 3, "(vp_c[(5u + a1.w) & 511u]).xxxx"},
  };
  for (const row& w : rows)
    EXPECT_EQ(operand(w.s, w.abs, w.input, w.constant, w.relative, w.areg, w.acomp), w.expected) << w.name;
}

TEST(VpReader, ConditionalWritesTestEachComponentThroughItsSwizzle) {
  // The fields are the test switch, the relation, the condition register's index and the swizzle.
  // Relation 4 gives >, 3 gives <=, 7 needs no test and 0 writes nothing. With the switch off the
  // relation is ignored: plain also holds 0, yet it writes.
  const rsx_vp_condition plain{0, 0, 0, {'x', 'y', 'z', 'w'}};
  const rsx_vp_condition always{1, 7, 1, {'x', 'y', 'z', 'w'}};
  const rsx_vp_condition never{1, 0, 0, {'x', 'y', 'z', 'w'}};
  const rsx_vp_condition reversed{1, 4, 1, {'w', 'z', 'y', 'x'}};
  const rsx_vp_condition less_equal{1, 3, 0, {'y', 'y', 'y', 'y'}};
  EXPECT_EQ(write_text("o[%u]", 1, "xyzw", plain), "        o[1].xyzw = _v.xyzw;\n");
  EXPECT_EQ(write_text("r[%u]", 4, "xz", always), "        r[4].xz = _v.xz;\n");
  EXPECT_EQ(write_text("r[%u]", 4, "", plain), "");
  EXPECT_EQ(write_text("r[%u]", 4, "xyzw", never), "");
  // The swizzle is indexed by the destination component, not by its position in the mask. With
  // "wzyx" and mask "xz", x is tested through entry 0, w, and z through entry 2, y.
  EXPECT_EQ(write_text("o[%u]", 2, "xz", reversed),
            "        if (cc[1].w > 0.0) o[2].x = _v.x;\n"
            "        if (cc[1].y > 0.0) o[2].z = _v.z;\n");
  EXPECT_EQ(write_text("cc[%u]", 0, "w", less_equal), "        if (cc[0].y <= 0.0) cc[0].w = _v.w;\n");
  // A write that does not fit turns the appender off instead of leaving half a line.
  EXPECT_EQ(write_text("o[%u]", 1, "xyzw", plain, 20), "<failed>");
}

TEST(VpReader, ReadsBigEndianFloats) {
  const u8 one[4] = {0x3F, 0x80, 0x00, 0x00};
  const u8 minus_two_and_a_half[4] = {0xC0, 0x20, 0x00, 0x00};
  // Exact comparison is right here because both values are exact in binary. 0xC0200000 has the
  // sign set, an exponent of 2 and a mantissa of 1.25, hence -2.5.
  EXPECT_EQ(rsx_read_be_float(one), 1.0f);
  EXPECT_EQ(rsx_read_be_float(minus_two_and_a_half), -2.5f);
}
