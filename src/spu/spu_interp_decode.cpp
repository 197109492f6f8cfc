// The SPU interpreter's decoder table, built at compile time from the operation rows.
#include <array>

#include "spu/spu_interp_ops.h"

namespace {

struct op_row {
  spu_op op;
  u32 opcode;
  u32 width;
  spu_form form;
};

constexpr op_row k_rows[] = {
#define SPU_OP_ROW(name, opcode, width, form) {SPU_OP_##name, opcode, width, form},
    SPU_INTERP_OPS(SPU_OP_ROW)
#undef SPU_OP_ROW
};

// Indexed by spu_op, so "word" has to come first: the enum gives it 0 and numbers the rows from 1
// in the same order.
constexpr const char* k_names[SPU_OP_COUNT] = {
    "word",
#define SPU_OP_NAME(name, opcode, width, form) #name,
    SPU_INTERP_OPS(SPU_OP_NAME)
#undef SPU_OP_NAME
};

// An opcode of w bits leaves 11 - w index bits free, and each of their values gets the same entry.
// lqd (0x34, 8 bits) has spread 3 and fills 0x1A0 to 0x1A7. Entries that no row claims keep their
// zero value, which is SPU_OP_word with SPU_F_NONE.
constexpr std::array<spu_decoded, 2048> build() {
  std::array<spu_decoded, 2048> t{};
  for (const op_row& r : k_rows) {
    const u32 spread = 11 - r.width;
    for (u32 i = 0; i < (1u << spread); i++) t[(r.opcode << spread) | i] = {r.op, r.form};
  }
  return t;
}

}  // namespace

constinit const std::array<spu_decoded, 2048> g_spu_decode = build();

// The check also turns SPU_OP_COUNT and larger values into "word" instead of reading past the
// table.
const char* spu_op_name(spu_op op) { return op < SPU_OP_COUNT ? k_names[op] : "word"; }

bool spu_op_is_float(spu_op op) {
  switch (op) {
    case SPU_OP_fa: case SPU_OP_fs: case SPU_OP_fm: case SPU_OP_fma: case SPU_OP_fms: case SPU_OP_fnms:
    case SPU_OP_fceq: case SPU_OP_fcgt: case SPU_OP_fcmeq: case SPU_OP_fcmgt: case SPU_OP_csflt:
    case SPU_OP_cuflt: case SPU_OP_cflts: case SPU_OP_cfltu: case SPU_OP_frest: case SPU_OP_frsqest:
    case SPU_OP_fi: case SPU_OP_dfa: case SPU_OP_dfs: case SPU_OP_dfm: case SPU_OP_dfma: case SPU_OP_dfms:
    case SPU_OP_dfnma: case SPU_OP_dfnms: case SPU_OP_fesd: case SPU_OP_frds:
      return true;
    default:
      return false;
  }
}
