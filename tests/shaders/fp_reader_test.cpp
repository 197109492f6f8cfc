// The fragment-program reader: word decoding, length, constants, hashes and unit masks
// over programs made by the microcode builder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "fp_builder.h"
#include "shaders/rsx_fp.h"

using namespace fpb;

namespace {

// The tests that need a program assemble one with the builder, close it with end() and pass the
// raw bytes and a byte limit to the reader's functions. An instruction takes 16 bytes, and one
// that reads a constant is followed by 16 more with its four floats, so limits of 15, 31 and 47
// each fall one byte short of a slot. Failure values differ by function: the length, the 64-bit
// hash and the flagged masks give 0, the constant scan gives -1. The count of sanitised constants
// is a global shared by the tests, so they compare it before and after a call.
u32 bits_of(float f) {
  u32 b;
  std::memcpy(&b, &f, 4);
  return b;
}
u32 size_of(const std::vector<u8>& v) { return static_cast<u32>(v.size()); }

}  // namespace

TEST(FpReader, WordExchangesTheHalvesOfABigEndianWord) {
  // Read as a big-endian word these bytes are 0x11223344; exchanging the 16-bit halves gives
  // 0x33441122. The second check sends a word through the builder's store_word, which must be the
  // exact inverse of the reader.
  const u8 stored[4] = {0x11, 0x22, 0x33, 0x44};
  EXPECT_EQ(rsx_fp_word(stored), 0x33441122u);
  u8 round[4];
  store_word(round, 0xA1B2C3D4u);
  EXPECT_EQ(rsx_fp_word(round), 0xA1B2C3D4u);
}

// The first MOV fills bytes 0-15, the end instruction 16-31 and its constant 32-47. A limit that
// cuts only the constant shortens the answer to 32, while one that cuts the instruction itself
// gives 0.
TEST(FpReader, LengthCountsTheEndInstructionsConstantOnlyWhenItFits) {
  program p;
  p.add(op(MOV).to(0).src0(in()).input_attr(COL0));
  p.add(op(MOV).to(0).src0(c()).constant(1, 2, 3, 4));
  const std::vector<u8>& bytes = p.end();
  ASSERT_EQ(bytes.size(), 48u);
  EXPECT_EQ(rsx_fp_length(bytes.data(), 48), 48u);      // end at 16, + 32
  EXPECT_EQ(rsx_fp_length(bytes.data(), 47), 32u);      // its constant does not fit
  EXPECT_EQ(rsx_fp_length(bytes.data(), 31), 0u);       // the end instruction does not fit
  EXPECT_EQ(rsx_fp_length(nullptr, 48), 0u);
  program q;
  // The bytes are read straight from the program because end() would mark the last instruction,
  // and the walk has to run out of input here.
  q.add(op(MOV).to(0).src0(r(1)));
  q.add(op(MOV).to(0).src0(r(2)));
  EXPECT_EQ(rsx_fp_length(q.bytes.data(), size_of(q.bytes)), 0u);  // never ended
}

TEST(FpReader, FlowControlNeverCarriesAConstant) {
  program p;
  u32 at = p.flow(FLOW_IF, EXEC_ALL, "x", 0, 0, 0);
  // If the reader believed this bit, it would skip the 16 bytes after the IF as a constant,
  // swallow the MOV and find no end instruction. The length of 32 and the scan's count of 0 show
  // that both functions ignore it.
  p.set_word(at, 1, p.word_at(at, 1) | CONST);  // a constant operand type on word1
  p.add(op(MOV).to(0).src0(r(1)));
  const std::vector<u8>& bytes = p.end();
  EXPECT_EQ(rsx_fp_length(bytes.data(), size_of(bytes)), 32u);  // 16 + 16, no constant slot
  rsx_fp_constant_table table;
  EXPECT_EQ(rsx_fp_scan_constants(bytes.data(), size_of(bytes), &table), 0);
}

TEST(FpReader, ScanConstantsInProgramOrderSanitised) {
  program p;
  p.add(op(ADD).to(0).src0(c()).src1(r(0)).constant(1, 2, 3, 4));
  // A NaN, both infinities and an ordinary number: the NaN becomes 0, the infinities become the
  // large finite values checked below with their signs kept, and -5.5 passes unchanged. That makes
  // three sanitised values, and the first instruction's constants add none.
  p.add(op(MUL).to(0).src0(r(0)).src1(c()).constant_bits(0x7FC00000u, 0x7F800000u, 0xFF800000u, bits_of(-5.5f)));
  p.add(op(MOV).to(0).src0(r(0)));
  const std::vector<u8>& bytes = p.end();
  rsx_fp_constant_table table;
  u64 before = rsx_fp_sanitized_constants;
  ASSERT_EQ(rsx_fp_scan_constants(bytes.data(), size_of(bytes), &table), 2);
  EXPECT_EQ(table.count, 2u);
  EXPECT_EQ(table.values[0][3], 4.0f);
  EXPECT_EQ(bits_of(table.values[1][0]), 0u);
  EXPECT_EQ(bits_of(table.values[1][1]), 0x7F61B1E6u);
  EXPECT_EQ(bits_of(table.values[1][2]), 0xFF61B1E6u);
  EXPECT_EQ(table.values[1][3], -5.5f);
  EXPECT_EQ(rsx_fp_sanitized_constants - before, 3u);
}

TEST(FpReader, ScanConstantsFailures) {
  program p;
  p.add(op(MOV).to(0).src0(c()).constant(1, 1, 1, 1));
  const std::vector<u8>& bytes = p.end();
  rsx_fp_constant_table table;
  EXPECT_EQ(rsx_fp_scan_constants(nullptr, 32, &table), -1);
  EXPECT_EQ(rsx_fp_scan_constants(bytes.data(), 32, nullptr), -1);
  // The instruction fits in 31 bytes but its constant needs 32. Unlike rsx_fp_length, which just
  // leaves such a constant out, the scan refuses the whole program.
  EXPECT_EQ(rsx_fp_scan_constants(bytes.data(), 31, &table), -1);  // constant past max_len
  program endless;
  endless.add(op(MOV).to(0).src0(r(0)));
  EXPECT_EQ(rsx_fp_scan_constants(endless.bytes.data(), 16, &table), -1);
}

TEST(FpReader, ScanConstantsTakes2048AndRefusesThe2049th) {
  for (u32 count : {2048u, 2049u}) {
    program p;
    for (u32 i = 0; i < count; ++i) p.add(op(MOV).to(0).src0(c()).constant(float(i), 0, 0, 0));
    const std::vector<u8>& bytes = p.end();
    // Static because the table has room for thousands of constants of four floats, which is a lot
    // for the stack.
    static rsx_fp_constant_table table;
    int n = rsx_fp_scan_constants(bytes.data(), size_of(bytes), &table);
    EXPECT_EQ(n, count == 2048 ? 2048 : -1) << count;
    // The 64-bit hash has the same limit as the scan: it is 0 exactly for the program with 2049
    // constants.
    EXPECT_EQ(rsx_fp_hash64(bytes.data(), size_of(bytes), RSX_FP_HASH_SEED) == 0, count == 2049) << count;
  }
}

TEST(FpReader, SanitizeConstant) {
  struct row { u32 in, out; u64 counted; };
  // Both NaN patterns turn into 0 whatever their sign bit, and each replacement counts once. The
  // largest finite float, negative zero and the smallest denormal must come back bit for bit and
  // leave the counter alone.
  const row rows[] = {
      {0x7F800000u, 0x7F61B1E6u, 1}, {0xFF800000u, 0xFF61B1E6u, 1}, {0x7FC00001u, 0u, 1},
      {0xFFFFFFFFu, 0u, 1},           {bits_of(1.0f), bits_of(1.0f), 0},
      {bits_of(std::numeric_limits<float>::max()), bits_of(std::numeric_limits<float>::max()), 0},
      {0x80000000u, 0x80000000u, 0},  {0x00000001u, 0x00000001u, 0},
  };
  for (const row& r : rows) {
    u64 before = rsx_fp_sanitized_constants;
    EXPECT_EQ(rsx_fp_sanitize_constant(r.in), r.out) << std::hex << r.in;
    EXPECT_EQ(rsx_fp_sanitized_constants - before, r.counted) << std::hex << r.in;
  }
}

TEST(FpReader, HashesSkipConstantValues) {
  auto make = [](float k) {
    program p;
    p.add(op(MUL).to(0).src0(in()).input_attr(COL0).src1(c()).constant(k, k, k, 1));
    p.add(op(MOV).to(0).src0(r(0)));
    return p.end();
  };
  std::vector<u8> a = make(0.25f), b = make(0.75f);
  // The byte strings have to differ, or the equal hashes below would prove nothing.
  ASSERT_NE(a, b);
  EXPECT_EQ(rsx_fp_hash32(a.data(), size_of(a)), rsx_fp_hash32(b.data(), size_of(b)));
  u64 ha = rsx_fp_hash64(a.data(), size_of(a), RSX_FP_HASH_SEED);
  EXPECT_NE(ha, 0u);
  EXPECT_EQ(ha, rsx_fp_hash64(b.data(), size_of(b), RSX_FP_HASH_SEED));
  EXPECT_NE(ha, rsx_fp_hash64(a.data(), size_of(a), RSX_FP_HASH_SEED + 1));  // the seed counts
  std::vector<u8> c = a;
  // The constant occupies bytes 16-31, so byte 4 lies in the first instruction's second word and
  // must change the hash.
  c[4] ^= 1;  // an instruction byte
  EXPECT_NE(rsx_fp_hash32(a.data(), size_of(a)), rsx_fp_hash32(c.data(), size_of(c)));
}

// The two hashes treat bad input differently. The 32-bit one returns its starting value when it
// has read nothing and still hashes a program without an end; the 64-bit one answers 0 for null,
// short, endless or cut programs, so 0 can't stand for a hashed program.
TEST(FpReader, HashEdges) {
  EXPECT_EQ(rsx_fp_hash32(nullptr, 64), 0x811C9DC5u);
  program p;
  p.add(op(MOV).to(0).src0(r(0)));
  const std::vector<u8>& bytes = p.end();
  EXPECT_EQ(rsx_fp_hash64(bytes.data(), 15, RSX_FP_HASH_SEED), 0u);
  EXPECT_EQ(rsx_fp_hash64(nullptr, 16, RSX_FP_HASH_SEED), 0u);
  EXPECT_EQ(rsx_fp_hash32(bytes.data(), 15), 0x811C9DC5u);  // no slot fits: nothing hashed
  program endless;
  endless.add(op(MOV).to(0).src0(r(0)));
  EXPECT_EQ(rsx_fp_hash64(endless.bytes.data(), 16, RSX_FP_HASH_SEED), 0u);
  EXPECT_NE(rsx_fp_hash32(endless.bytes.data(), 16), 0x811C9DC5u);  // still hashes
  program cut;
  cut.add(op(MOV).to(0).src0(c()).constant(1, 2, 3, 4));
  const std::vector<u8>& cb = cut.end();
  EXPECT_EQ(rsx_fp_hash64(cb.data(), 31, RSX_FP_HASH_SEED), 0u);  // constant past max_len
}

TEST(FpReader, TextureUnitMasks) {
  program p;
  p.add(op(TEX).to(0).tex(1).src0(in()).input_attr(TC0));
  p.add(op(TXB).to(0).tex(3).src0(in()).input_attr(TC0));
  insn bx2 = op(TXP).to(0).tex(5).src0(in()).input_attr(TC0);
  bx2.bx2 = true;
  p.add(bx2);
  p.add(op(TXD).to(0).tex(7).src0(r(0)));
  p.add(op(0x33).to(0).tex(9));
  p.add(op(MUL).to(0).tex(11).src0(r(0)).src1(r(0)));  // not a fetch
  u32 at = p.flow(FLOW_IF, EXEC_ALL);                   // flow control is never a fetch
  // Puts a fetch opcode and unit 13 into the flow instruction's first word. Bit 13 is missing from
  // the expected masks, which shows that flow control is recognised before the opcode is looked
  // at.
  p.set_word(at, 0, p.word_at(at, 0) | (TEX << 24) | (13u << 17));
  p.add(op(MOV).to(0).src0(r(0)));
  const std::vector<u8>& bytes = p.end();
  u32 n = size_of(bytes);
  EXPECT_EQ(rsx_fp_texture_units(bytes.data(), n), (1u << 1) | (1u << 3) | (1u << 5) | (1u << 7) | (1u << 9));
  u8 flags[16] = {};
  // Unit 11 is flagged although only the MUL names it, so the flagged masks must leave it out
  // because of its opcode and not for want of a flag.
  for (u32 u : {1u, 3u, 5u, 7u, 9u, 11u}) flags[u] = 1;
  // Flagged: any fetch without bx2. Depth compare: TEX, TXP, TXL, TXB whatever bx2.
  EXPECT_EQ(rsx_fp_flagged_texture_units(bytes.data(), n, flags), (1u << 1) | (1u << 3) | (1u << 7) | (1u << 9));
  // Unit 5 counts here in spite of its bx2, while units 7 and 9 drop out because TXD and opcode
  // 0x33 are not among the compared fetches.
  EXPECT_EQ(rsx_fp_depth_compare_units(bytes.data(), n, flags), (1u << 1) | (1u << 3) | (1u << 5));
  flags[1] = 0;
  EXPECT_EQ(rsx_fp_depth_compare_units(bytes.data(), n, flags), (1u << 3) | (1u << 5));
  // Without an end instruction: the plain mask still answers, the flagged ones give 0.
  EXPECT_EQ(rsx_fp_texture_units(bytes.data(), 32), (1u << 1) | (1u << 3));
  // The first 32 bytes hold the TEX and the TXB. Unit 3 is still flagged, so the 0 comes from the
  // absent end instruction.
  EXPECT_EQ(rsx_fp_flagged_texture_units(bytes.data(), 32, flags), 0u);
  EXPECT_EQ(rsx_fp_depth_compare_units(bytes.data(), 32, flags), 0u);
  EXPECT_EQ(rsx_fp_flagged_texture_units(bytes.data(), n, nullptr), 0u);
  EXPECT_EQ(rsx_fp_depth_compare_units(nullptr, n, flags), 0u);
}

TEST(FpReader, WantsSrgbOutput) {
  struct row { u32 packer, control, format; bool want; };
  // Each refused row changes one value of the accepted first row. The last row has other bits set
  // as well (5 is binary 101, and 0xBF is the low eight bits without 0x40) and is still accepted.
  const row rows[] = {
      {1, 0, 8, true},   {0, 0, 8, false},  {1, 0x40, 8, false}, {1, 0, 11, false},
      {1, 0, 12, false}, {1, 0, 13, false}, {5, 0xBF, 3, true},
  };
  for (const row& r : rows)
    EXPECT_EQ(rsx_fp_wants_srgb_output(r.packer, r.control, r.format), r.want) << r.packer << " " << r.control << " " << r.format;
}

TEST(FpReader, OpcodeNames) {
  EXPECT_STREQ(rsx_fp_opcode_name(0x00), "NOP");
  EXPECT_STREQ(rsx_fp_opcode_name(0x17), "TEX");
  EXPECT_STREQ(rsx_fp_opcode_name(0x2A), "UP2US");
  EXPECT_STREQ(rsx_fp_opcode_name(0x31), "TXB");
  EXPECT_STREQ(rsx_fp_opcode_name(0x3E), "FENCB");
  // Gaps between the named opcodes and values of 0x40 and above all give the same text, so a
  // caller can print any number.
  for (u32 unnamed : {0x2Bu, 0x30u, 0x32u, 0x33u, 0x34u, 0x35u, 0x37u, 0x3Fu, 0x40u, 0xFFFFFFFFu})
    EXPECT_STREQ(rsx_fp_opcode_name(unnamed), "?") << unnamed;
}
