// The transform program and constants: program words at the load position, constant
// words at the constant load slot with the dirty range the renderer clears, and the
// prefilter that takes whole incrementing runs of both without a call per word.
#include "gcm/rsx_method_internal.h"
#include "guest_endian.h"

namespace {

inline void program_store(rsx_state* s, u32 data) {
  auto& p = s->program;
  if (u64{p.position} + 4 > RSX_PROGRAM_BYTES) return;  // past the buffer: dropped, position kept
  u32& w = p.words[p.position / 4];
  if (w != data) {
    w = data;
    p.changed = 1;
  }
  p.position += 4;
  if (p.position > p.length) {
    p.length = p.position;
    p.changed = 1;
  }
}

}  // namespace

void rsx_transform_constant_store(rsx_state* s, u32 word_index, u32 data) {
  const u64 slot = u64{s->shader.constant_load} + word_index / 4;
  if (slot >= RSX_TRANSFORM_CONSTANTS) return;
  const u32 n = static_cast<u32>(slot);
  s->constants.values[n][word_index & 3] = data;
  rsx_constant_range& r = s->constants.dirty;
  if (r.valid == 0) {
    r = {n, n, 1};
  } else {
    if (n < r.lowest) r.lowest = n;
    if (n > r.highest) r.highest = n;
  }
}

i32 rsx_program_word(rsx_state* s, u32, u32 data) {
  program_store(s, data);
  return 0;
}

i32 rsx_program_load(rsx_state* s, u32, u32 data) {
  s->shader.program_load = data;
  // A slot whose byte position would not fit in 32 bits lies past the buffer anyway.
  s->program.position = data >= (1u << 28) ? 0xFFFFFFF0u : data * 16;
  s->shader.dirty = 1;
  return 0;
}

i32 rsx_program_start(rsx_state* s, u32, u32 data) {
  if (data != s->shader.program_start) s->program.changed = 1;
  s->shader.program_start = data;
  s->shader.dirty = 1;
  return 0;
}

i32 rsx_constant_word(rsx_state* s, u32 m, u32 data) {
  rsx_transform_constant_store(s, (m - 0x1F00) / 4, data);
  return 0;
}

i32 rsx_method_prefilter(rsx_state* s, u32 method, const u32* words_be, u32 count) {
  rsx_flush_pending_draw();
  if (rsx_sw().trace_set || count == 0) return 0;
  const u64 end = u64{method} + 4ull * count;
  if (method >= 0x0B80 && end <= 0x0C00) {
    for (u32 i = 0; i < count; i++) program_store(s, be_load32(words_be + i));
    return 1;
  }
  if (method >= 0x1EFC && end <= 0x1F80) {
    u32 i = 0, index = 0;
    if (method == 0x1EFC) {
      rsx_method(s, 0x1EFC, be_load32(words_be));
      i = 1;
    } else {
      index = (method - 0x1F00) / 4;
    }
    for (; i < count; i++, index++) rsx_transform_constant_store(s, index, be_load32(words_be + i));
    return 1;
  }
  return 0;
}
