// The fragment-program reader: word decoding, length, constants, hashes, unit masks.
#include <cmath>
#include <cstring>

#include "shaders/rsx_fp_microcode.h"

// Walks a fragment program slot by slot to find its length, inline constants, hashes and texture
// units. The readers hand walk a callback, which sees each decoded slot until the end instruction,
// a refusal or the end of the buffer. They differ on a program with no end instruction: the
// length, the constant scan and the 64-bit hash reject it, while the 32-bit hash and the plain
// unit mask keep what was gathered. The counter here outlives a call and rises whenever a NaN or
// infinite constant is replaced.
u64 rsx_fp_sanitized_constants = 0;

namespace {

// One walk over the instructions: calls visit(slot) for each, stops after the end
// instruction or when the next slot would pass max_len. Returns whether the end
// instruction was reached.
template <typename Visit>
bool walk(const u8* program, u32 max_len, Visit visit) {
  // Held in 64 bits so that offset + 16 cannot wrap when max_len is close to the 32-bit limit.
  u64 offset = 0;
  while (offset + 16 <= max_len) {
    rsx_fp_slot slot;
    rsx_fp_decode(program, static_cast<u32>(offset), &slot);
    // A refusal returns the same false as a missing end instruction, so callers that need to tell
    // them apart keep their own flag.
    if (!visit(slot)) return false;
    // Tested after the visit, so the end instruction is itself visited.
    if (slot.is_end) return true;
    offset = slot.next;
  }
  return false;
}

const char* const k_opcode_names[64] = {
    "NOP", "MOV",   "MUL",  "ADD",   "MAD",   "DP3",  "DP4",   "DST",    // 0x00
    "MIN", "MAX",   "SLT",  "SGE",   "SLE",   "SGT",  "SNE",   "SEQ",    // 0x08
    "FRC", "FLR",   "KIL",  "PK4B",  "UP4B",  "DDX",  "DDY",   "TEX",    // 0x10
    "TXP", "TXD",   "RCP",  "RSQ",   "EX2",   "LG2",  "LIT",   "LRP",    // 0x18
    "STR", "SFL",   "COS",  "SIN",   "PK2H",  "UP2H", "POW",   "PK4UB",  // 0x20
    "UP4UB", "PK2US", "UP2US", "?",  "PKG",   "UPG",  "DP2A",  "TXL",    // 0x28
    "?",   "TXB",   "?",    "?",     "?",     "?",    "RFL",   "?",      // 0x30
    "DP2", "NRM",   "DIV",  "DIVSQ", "LIF",   "FENCT", "FENCB", "?",     // 0x38
};

// The unit mask of the fetches that `counts` accepts.
template <typename Counts>
u32 unit_mask(const u8* program, u32 max_len, bool* reached_end, Counts counts) {
  u32 mask = 0;
  *reached_end = walk(program, max_len, [&](const rsx_fp_slot& s) {
    // Flow-control slots are skipped first, because their words are not read as fetch fields.
    if (!s.flow && counts(s)) mask |= 1u << rsx_fp_unit(s.w[0]);
    return true;
  });
  return mask;
}

}  // namespace

u32 rsx_fp_word(const u8* p) {
  // Each 16-bit half is big-endian and the low half comes first: bytes 11 22 33 44 give
  // 0x33441122.
  return (u32(p[2]) << 24) | (u32(p[3]) << 16) | (u32(p[0]) << 8) | u32(p[1]);
}

u32 rsx_fp_length(const u8* program, u32 max_len) {
  if (!program) return 0;
  u32 length = 0;
  bool ended = walk(program, max_len, [&](const rsx_fp_slot& s) {
    // An end instruction at offset 32 gives 64 with a constant that fits, and 48 without one.
    if (s.is_end) length = s.has_const && rsx_fp_const_fits(s, max_len) ? s.offset + 32 : s.offset + 16;
    return true;
  });
  return ended ? length : 0;
}

u32 rsx_fp_sanitize_constant(u32 bits) {
  float value;
  // Copied as bytes, since reading the integer through a float pointer would break the aliasing
  // rules.
  std::memcpy(&value, &bits, 4);
  if (std::isnan(value)) {
    ++rsx_fp_sanitized_constants;
    return 0;
  }
  if (std::isinf(value)) {
    ++rsx_fp_sanitized_constants;
    // Both patterns are finite, about 3.0e38 in size, and keep the sign of the infinity.
    return (bits & 0x80000000u) ? 0xFF61B1E6u : 0x7F61B1E6u;
  }
  return bits;
}

int rsx_fp_scan_constants(const u8* program, u32 max_len, rsx_fp_constant_table* table) {
  if (!program || !table) return -1;
  // Reset before the walk; a failing scan can still leave the entries it had stored so far.
  table->count = 0;
  bool bad = false;
  bool ended = walk(program, max_len, [&](const rsx_fp_slot& s) {
    if (!s.has_const) return true;
    if (!rsx_fp_const_fits(s, max_len) || table->count == RSX_FP_MAX_CONSTANTS) {
      bad = true;
      return false;
    }
    // Entries follow instruction order, and the translator numbers its constants the same way, so
    // the two counts must stay in step.
    float* value = table->values[table->count++];
    for (u32 i = 0; i < 4; ++i) {
      u32 bits = rsx_fp_sanitize_constant(rsx_fp_word(program + s.offset + 16 + 4 * i));
      std::memcpy(&value[i], &bits, 4);
    }
    return true;
  });
  if (bad || !ended) return -1;
  return static_cast<int>(table->count);
}

u64 rsx_fp_hash64(const u8* program, u32 max_len, u64 seed) {
  if (!program || max_len < 16) return 0;
  constexpr u64 prime = 0x100000001B3ull;
  u64 h = seed;
  auto mix = [&](const u8* bytes, u32 n) {
    // FNV-1a: exclusive-or first, then multiply. Swapping the two would change every stored or
    // configured hash.
    for (u32 i = 0; i < n; ++i) h = (h ^ bytes[i]) * prime;
  };
  mix(reinterpret_cast<const u8*>("FPS1"), 4);
  u32 instructions = 0, constants = 0;
  bool bad = false;
  bool ended = walk(program, max_len, [&](const rsx_fp_slot& s) {
    if (s.has_const) {
      if (!rsx_fp_const_fits(s, max_len) || constants == RSX_FP_MAX_CONSTANTS) {
        bad = true;
        return false;
      }
      ++constants;
    }
    // Only the 16 instruction bytes are mixed, not the constant after them, so programs that
    // differ just in constant values share a hash.
    mix(program + s.offset, 16);
    ++instructions;
    return true;
  });
  if (bad || !ended) return 0;
  // Split by shifts so that the result does not depend on host byte order: 3 instructions and 1
  // constant give 03 00 00 00 01 00 00 00.
  const u8 counts[8] = {u8(instructions), u8(instructions >> 8), u8(instructions >> 16),
                        u8(instructions >> 24), u8(constants), u8(constants >> 8),
                        u8(constants >> 16), u8(constants >> 24)};
  mix(counts, 8);
  return h;
}

u32 rsx_fp_hash32(const u8* program, u32 max_len) {
  u32 h = 0x811C9DC5u;
  if (!program) return h;
  // The result of walk is ignored, so a truncated program is hashed over the instructions that
  // fit.
  walk(program, max_len, [&](const rsx_fp_slot& s) {
    for (u32 i = 0; i < 16; ++i) h = (h ^ program[s.offset + i]) * 16777619u;
    return true;
  });
  return h;
}

u32 rsx_fp_texture_units(const u8* program, u32 max_len) {
  if (!program) return 0;
  bool ended;
  return unit_mask(program, max_len, &ended,
                   [](const rsx_fp_slot& s) { return rsx_fp_is_fetch(rsx_fp_opcode(s.w[0])); });
}

u32 rsx_fp_flagged_texture_units(const u8* program, u32 max_len, const u8 flags[16]) {
  if (!program || !flags) return 0;
  bool ended;
  u32 mask = unit_mask(program, max_len, &ended, [&](const rsx_fp_slot& s) {
    // The bx2 exclusion mirrors the gamma test in fetch_expression; the translator uses this mask
    // to decide on gamma support.
    return rsx_fp_is_fetch(rsx_fp_opcode(s.w[0])) && !rsx_fp_bx2(s.w[0]) &&
           flags[rsx_fp_unit(s.w[0])] != 0;
  });
  return ended ? mask : 0;
}

u32 rsx_fp_depth_compare_units(const u8* program, u32 max_len, const u8 flags[16]) {
  if (!program || !flags) return 0;
  bool ended;
  u32 mask = unit_mask(program, max_len, &ended, [&](const rsx_fp_slot& s) {
    return rsx_fp_is_compare_fetch(rsx_fp_opcode(s.w[0])) && flags[rsx_fp_unit(s.w[0])] != 0;
  });
  return ended ? mask : 0;
}

bool rsx_fp_wants_srgb_output(u32 shader_packer, u32 shader_control, u32 surface_format) {
  // Bit 0x40 must be clear, the same state in which the translator returns the half register file.
  return shader_packer != 0 && (shader_control & 0x40u) == 0 && surface_format != 11 &&
         surface_format != 12 && surface_format != 13;
}

const char* rsx_fp_opcode_name(u32 opcode) { return opcode < 64 ? k_opcode_names[opcode] : "?"; }
