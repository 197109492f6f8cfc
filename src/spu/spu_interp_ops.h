// The SPU interpreter's operations: every instruction of the SPU ISA's base set as one
// row {name, opcode, opcode width in bits, operand form}, from the ISA's opcode map.
// The decoder table (2,048 entries on the first 11 bits) is built from these rows, so
// an instruction with an opcode of w bits fills 2^(11 - w) entries.
#pragma once
#include <array>

#include "guest_types.h"

// Operand forms: where the immediate sits and how it is widened.
enum spu_form : u8 {
  // Being 0, this is also the form of table entries that no row fills; the step then leaves the
  // immediate at 0.
  SPU_F_NONE,    // register operands only
  // Taken from bits 7 to 24 of the word and zero-extended, so ila can load any local store address
  // from 0 to 0x3FFFF directly.
  SPU_F_I18,     // unsigned 18-bit
  // Taken from bits 7 to 22. Besides the halfword loads it carries the 16 mask bits of fsmbi; the
  // branch hints use it too, though the step ignores their operands.
  SPU_F_I16U,    // unsigned 16-bit
  // Used by il alone: a field of 0xFFFF becomes -1 and fills every word with 0xFFFFFFFF, where the
  // unsigned form would give 0x0000FFFF.
  SPU_F_I16S,    // sign-extended 16-bit
  // The field counts words but the access is a whole quadword, so the mask drops the low four
  // bits: a field of 7 gives 0x1C and then 0x10.
  SPU_F_QABS,    // (I16 << 2) & 0x3FFF0
  // The field is signed here. With PC 0x100 and a field of 0xFFFF the sum is 0xFC, and the
  // quadword mask makes it 0xF0.
  SPU_F_QREL,    // (PC + (I16 << 2)) & 0x3FFF0
  // Also signed, in words from the branch itself and not from the instruction after it: PC 0x100
  // with a field of 0xFFFE (-2) gives 0xF8.
  SPU_F_BREL,    // (PC + (I16 << 2)) & 0x3FFFF
  // The field is unsigned, and its largest value, 0xFFFF, gives 0x3FFFC, the last word of the
  // 18-bit address space.
  SPU_F_BABS,    // I16 << 2
  // Taken from bits 14 to 23, giving -512 to 511. The halfword and byte instructions use this form
  // as well and cut the value to their lane size afterwards.
  SPU_F_I10,     // sign-extended 10-bit
  // Only lqd and stqd use it. The offset counts quadwords, so it spans -8192 to 8176 bytes around
  // the address in ra.
  SPU_F_I10X16,  // sign-extended 10-bit times 16
  // The scale of the integer/float conversions. The step extracts it like the other forms, but
  // spu_interp_float is handed the whole word and takes the field from there again.
  SPU_F_I8,      // unsigned 8-bit
  // The code that stop leaves in stop_code, 0 to 0x3FFF.
  SPU_F_CODE14,  // low 14 bits
  // Shift and rotate counts, -64 to 63. The right shifts negate the count, so rotmi with a field
  // of 0x7C (-4) shifts right by 4.
  SPU_F_I7S,     // sign-extended 7-bit
  // A byte offset that cbd, chd, cwd and cdd add to ra. They keep at most the low four bits of the
  // sum.
  SPU_F_I7U,     // unsigned 7-bit
};

// Each user passes a macro taking (name, opcode, width, form), and the row order fixes the enum
// values and the name table together. The opcode is right-aligned in its own width, so equal
// numbers of different widths do not clash: cflts (0x1D8, 10 bits) fills entries 0x3B0 and 0x3B1,
// while rotqbi (0x1D8, 11 bits) fills 0x1D8. If two rows did claim one entry, the later row would
// win. Names such as and, or and xor are C++ operator tokens, so a user macro must paste or
// stringize the name and not use it bare.
#define SPU_INTERP_OPS(X)                                                                                      \
  /* RRR: 4-bit opcodes */                                                                                     \
  X(selb, 0x8, 4, SPU_F_NONE) X(shufb, 0xB, 4, SPU_F_NONE) X(mpya, 0xC, 4, SPU_F_NONE)                         \
  X(fnms, 0xD, 4, SPU_F_NONE) X(fma, 0xE, 4, SPU_F_NONE) X(fms, 0xF, 4, SPU_F_NONE)                            \
  /* RI18: 7-bit opcodes */                                                                                    \
  X(ila, 0x21, 7, SPU_F_I18) X(hbra, 0x08, 7, SPU_F_I16U) X(hbrr, 0x09, 7, SPU_F_I16U)                         \
  /* RI10: 8-bit opcodes */                                                                                    \
  X(lqd, 0x34, 8, SPU_F_I10X16) X(stqd, 0x24, 8, SPU_F_I10X16)                                                 \
  X(ai, 0x1C, 8, SPU_F_I10) X(ahi, 0x1D, 8, SPU_F_I10) X(sfi, 0x0C, 8, SPU_F_I10) X(sfhi, 0x0D, 8, SPU_F_I10)  \
  X(andi, 0x14, 8, SPU_F_I10) X(andhi, 0x15, 8, SPU_F_I10) X(andbi, 0x16, 8, SPU_F_I10)                        \
  X(ori, 0x04, 8, SPU_F_I10) X(orhi, 0x05, 8, SPU_F_I10) X(orbi, 0x06, 8, SPU_F_I10)                           \
  X(xori, 0x44, 8, SPU_F_I10) X(xorhi, 0x45, 8, SPU_F_I10) X(xorbi, 0x46, 8, SPU_F_I10)                        \
  X(ceqi, 0x7C, 8, SPU_F_I10) X(ceqhi, 0x7D, 8, SPU_F_I10) X(ceqbi, 0x7E, 8, SPU_F_I10)                        \
  X(cgti, 0x4C, 8, SPU_F_I10) X(cgthi, 0x4D, 8, SPU_F_I10) X(cgtbi, 0x4E, 8, SPU_F_I10)                        \
  X(clgti, 0x5C, 8, SPU_F_I10) X(clgthi, 0x5D, 8, SPU_F_I10) X(clgtbi, 0x5E, 8, SPU_F_I10)                     \
  X(mpyi, 0x74, 8, SPU_F_I10) X(mpyui, 0x75, 8, SPU_F_I10)                                                     \
  X(heqi, 0x7F, 8, SPU_F_I10) X(hgti, 0x4F, 8, SPU_F_I10) X(hlgti, 0x5F, 8, SPU_F_I10)                         \
  /* RI16: 9-bit opcodes */                                                                                    \
  X(bra, 0x060, 9, SPU_F_BABS) X(brasl, 0x062, 9, SPU_F_BABS) X(br, 0x064, 9, SPU_F_BREL)                      \
  X(brsl, 0x066, 9, SPU_F_BREL) X(brz, 0x040, 9, SPU_F_BREL) X(brnz, 0x042, 9, SPU_F_BREL)                     \
  X(brhz, 0x044, 9, SPU_F_BREL) X(brhnz, 0x046, 9, SPU_F_BREL)                                                 \
  X(lqa, 0x061, 9, SPU_F_QABS) X(lqr, 0x067, 9, SPU_F_QREL) X(stqa, 0x041, 9, SPU_F_QABS)                      \
  X(stqr, 0x047, 9, SPU_F_QREL)                                                                                \
  X(il, 0x081, 9, SPU_F_I16S) X(ilh, 0x083, 9, SPU_F_I16U) X(ilhu, 0x082, 9, SPU_F_I16U)                       \
  X(iohl, 0x0C1, 9, SPU_F_I16U) X(fsmbi, 0x065, 9, SPU_F_I16U)                                                 \
  /* RI8: 10-bit opcodes */                                                                                    \
  X(cflts, 0x1D8, 10, SPU_F_I8) X(cfltu, 0x1D9, 10, SPU_F_I8) X(csflt, 0x1DA, 10, SPU_F_I8)                    \
  X(cuflt, 0x1DB, 10, SPU_F_I8)                                                                                \
  /* RR and RI7: 11-bit opcodes */                                                                             \
  X(stop, 0x000, 11, SPU_F_CODE14) X(stopd, 0x140, 11, SPU_F_NONE) X(lnop, 0x001, 11, SPU_F_NONE)              \
  X(nop, 0x201, 11, SPU_F_NONE) X(sync, 0x002, 11, SPU_F_NONE) X(dsync, 0x003, 11, SPU_F_NONE)                 \
  X(mfspr, 0x00C, 11, SPU_F_NONE) X(mtspr, 0x10C, 11, SPU_F_NONE) X(rdch, 0x00D, 11, SPU_F_NONE)               \
  X(wrch, 0x10D, 11, SPU_F_NONE) X(rchcnt, 0x00F, 11, SPU_F_NONE)                                              \
  X(lqx, 0x1C4, 11, SPU_F_NONE) X(stqx, 0x144, 11, SPU_F_NONE)                                                 \
  X(cbx, 0x1D4, 11, SPU_F_NONE) X(chx, 0x1D5, 11, SPU_F_NONE) X(cwx, 0x1D6, 11, SPU_F_NONE)                    \
  X(cdx, 0x1D7, 11, SPU_F_NONE) X(cbd, 0x1F4, 11, SPU_F_I7U) X(chd, 0x1F5, 11, SPU_F_I7U)                      \
  X(cwd, 0x1F6, 11, SPU_F_I7U) X(cdd, 0x1F7, 11, SPU_F_I7U)                                                    \
  X(a, 0x0C0, 11, SPU_F_NONE) X(ah, 0x0C8, 11, SPU_F_NONE) X(sf, 0x040, 11, SPU_F_NONE)                        \
  X(sfh, 0x048, 11, SPU_F_NONE) X(addx, 0x340, 11, SPU_F_NONE) X(sfx, 0x341, 11, SPU_F_NONE)                   \
  X(cg, 0x0C2, 11, SPU_F_NONE) X(cgx, 0x342, 11, SPU_F_NONE) X(bg, 0x042, 11, SPU_F_NONE)                      \
  X(bgx, 0x343, 11, SPU_F_NONE)                                                                                \
  X(mpy, 0x3C4, 11, SPU_F_NONE) X(mpyu, 0x3CC, 11, SPU_F_NONE) X(mpyh, 0x3C5, 11, SPU_F_NONE)                  \
  X(mpys, 0x3C7, 11, SPU_F_NONE) X(mpyhh, 0x3C6, 11, SPU_F_NONE) X(mpyhha, 0x346, 11, SPU_F_NONE)              \
  X(mpyhhu, 0x3CE, 11, SPU_F_NONE) X(mpyhhau, 0x34E, 11, SPU_F_NONE)                                           \
  X(clz, 0x2A5, 11, SPU_F_NONE) X(cntb, 0x2B4, 11, SPU_F_NONE) X(fsmb, 0x1B6, 11, SPU_F_NONE)                  \
  X(fsmh, 0x1B5, 11, SPU_F_NONE) X(fsm, 0x1B4, 11, SPU_F_NONE) X(gbb, 0x1B2, 11, SPU_F_NONE)                   \
  X(gbh, 0x1B1, 11, SPU_F_NONE) X(gb, 0x1B0, 11, SPU_F_NONE)                                                   \
  X(avgb, 0x0D3, 11, SPU_F_NONE) X(absdb, 0x053, 11, SPU_F_NONE) X(sumb, 0x253, 11, SPU_F_NONE)                \
  X(xsbh, 0x2B6, 11, SPU_F_NONE) X(xshw, 0x2AE, 11, SPU_F_NONE) X(xswd, 0x2A6, 11, SPU_F_NONE)                 \
  X(and, 0x0C1, 11, SPU_F_NONE) X(andc, 0x2C1, 11, SPU_F_NONE) X(or, 0x041, 11, SPU_F_NONE)                    \
  X(orc, 0x2C9, 11, SPU_F_NONE) X(orx, 0x1F0, 11, SPU_F_NONE) X(xor, 0x241, 11, SPU_F_NONE)                    \
  X(nand, 0x0C9, 11, SPU_F_NONE) X(nor, 0x049, 11, SPU_F_NONE) X(eqv, 0x249, 11, SPU_F_NONE)                   \
  X(shlh, 0x05F, 11, SPU_F_NONE) X(shlhi, 0x07F, 11, SPU_F_I7S) X(shl, 0x05B, 11, SPU_F_NONE)                  \
  X(shli, 0x07B, 11, SPU_F_I7S) X(shlqbi, 0x1DB, 11, SPU_F_NONE) X(shlqbii, 0x1FB, 11, SPU_F_I7S)              \
  X(shlqby, 0x1DF, 11, SPU_F_NONE) X(shlqbyi, 0x1FF, 11, SPU_F_I7S) X(shlqbybi, 0x1CF, 11, SPU_F_NONE)         \
  X(roth, 0x05C, 11, SPU_F_NONE) X(rothi, 0x07C, 11, SPU_F_I7S) X(rot, 0x058, 11, SPU_F_NONE)                  \
  X(roti, 0x078, 11, SPU_F_I7S) X(rotqby, 0x1DC, 11, SPU_F_NONE) X(rotqbyi, 0x1FC, 11, SPU_F_I7S)              \
  X(rotqbybi, 0x1CC, 11, SPU_F_NONE) X(rotqbi, 0x1D8, 11, SPU_F_NONE) X(rotqbii, 0x1F8, 11, SPU_F_I7S)         \
  X(rothm, 0x05D, 11, SPU_F_NONE) X(rothmi, 0x07D, 11, SPU_F_I7S) X(rotm, 0x059, 11, SPU_F_NONE)               \
  X(rotmi, 0x079, 11, SPU_F_I7S) X(rotqmby, 0x1DD, 11, SPU_F_NONE) X(rotqmbyi, 0x1FD, 11, SPU_F_I7S)           \
  X(rotqmbybi, 0x1CD, 11, SPU_F_NONE) X(rotqmbi, 0x1D9, 11, SPU_F_NONE) X(rotqmbii, 0x1F9, 11, SPU_F_I7S)      \
  X(rotmah, 0x05E, 11, SPU_F_NONE) X(rotmahi, 0x07E, 11, SPU_F_I7S) X(rotma, 0x05A, 11, SPU_F_NONE)            \
  X(rotmai, 0x07A, 11, SPU_F_I7S)                                                                              \
  X(heq, 0x3D8, 11, SPU_F_NONE) X(hgt, 0x258, 11, SPU_F_NONE) X(hlgt, 0x2D8, 11, SPU_F_NONE)                   \
  X(ceqb, 0x3D0, 11, SPU_F_NONE) X(ceqh, 0x3C8, 11, SPU_F_NONE) X(ceq, 0x3C0, 11, SPU_F_NONE)                  \
  X(cgtb, 0x250, 11, SPU_F_NONE) X(cgth, 0x248, 11, SPU_F_NONE) X(cgt, 0x240, 11, SPU_F_NONE)                  \
  X(clgtb, 0x2D0, 11, SPU_F_NONE) X(clgth, 0x2C8, 11, SPU_F_NONE) X(clgt, 0x2C0, 11, SPU_F_NONE)               \
  X(bi, 0x1A8, 11, SPU_F_NONE) X(iret, 0x1AA, 11, SPU_F_NONE) X(bisled, 0x1AB, 11, SPU_F_NONE)                 \
  X(bisl, 0x1A9, 11, SPU_F_NONE) X(biz, 0x128, 11, SPU_F_NONE) X(binz, 0x129, 11, SPU_F_NONE)                  \
  X(bihz, 0x12A, 11, SPU_F_NONE) X(bihnz, 0x12B, 11, SPU_F_NONE) X(hbr, 0x1AC, 11, SPU_F_NONE)                 \
  /* floating point (decoded; executed only by the floating-point half of the interpreter) */                 \
  X(fa, 0x2C4, 11, SPU_F_NONE) X(dfa, 0x2CC, 11, SPU_F_NONE) X(fs, 0x2C5, 11, SPU_F_NONE)                      \
  X(dfs, 0x2CD, 11, SPU_F_NONE) X(fm, 0x2C6, 11, SPU_F_NONE) X(dfm, 0x2CE, 11, SPU_F_NONE)                     \
  X(dfma, 0x35C, 11, SPU_F_NONE) X(dfnms, 0x35E, 11, SPU_F_NONE) X(dfms, 0x35D, 11, SPU_F_NONE)                \
  X(dfnma, 0x35F, 11, SPU_F_NONE) X(frest, 0x1B8, 11, SPU_F_NONE) X(frsqest, 0x1B9, 11, SPU_F_NONE)            \
  X(fi, 0x3D4, 11, SPU_F_NONE) X(frds, 0x3B9, 11, SPU_F_NONE) X(fesd, 0x3B8, 11, SPU_F_NONE)                   \
  X(fceq, 0x3C2, 11, SPU_F_NONE) X(fcmeq, 0x3CA, 11, SPU_F_NONE) X(fcgt, 0x2C2, 11, SPU_F_NONE)                \
  X(fcmgt, 0x2CA, 11, SPU_F_NONE) X(fscrwr, 0x3BA, 11, SPU_F_NONE) X(fscrrd, 0x398, 11, SPU_F_NONE)

// Values run without gaps from 0 to SPU_OP_COUNT - 1, which lets an operation index the name table
// directly. Adding a row in the middle renumbers those after it, so the numbers should not be
// stored anywhere that outlives a build.
enum spu_op : u16 {
  // It must stay 0: the decoder table starts out zeroed, and an entry no row fills then decodes to
  // this operation.
  SPU_OP_word = 0,  // no instruction of the base set (".word")
#define SPU_OP_ENUM(name, opcode, width, form) SPU_OP_##name,
  SPU_INTERP_OPS(SPU_OP_ENUM)
#undef SPU_OP_ENUM
  SPU_OP_COUNT
};

// The form tells the step how to extract the immediate before it switches on op, so the handlers
// of one form share one piece of decoding.
struct spu_decoded {
  spu_op op;
  spu_form form;
};

// The decoder: entry i for the words whose first 11 bits are i.
extern const std::array<spu_decoded, 2048> g_spu_decode;
// The word must already be in host order. A 32-bit value shifted right by 21 is at most 2047, so
// the index needs no range check; 0x34000000 gives 0x1A0, an lqd entry.
inline spu_decoded spu_decode(u32 word) { return g_spu_decode[word >> 21]; }
// The operation's name ("word" for operation 0).
const char* spu_op_name(spu_op op);
// True for the floating-point operations, which this interpreter decodes but leaves to
// the floating-point half (they stop the SPU with the unimplemented-op line until then).
bool spu_op_is_float(spu_op op);
