// The strict UTF-8 decoder of the keyboard's seed text: every malformed form (a lead
// byte 0x80..0xC1 or above 0xF4, a missing or bad continuation byte, an overlong form,
// a surrogate code point, a value above 0x10FFFF) refuses the whole input.
#include "sysutil/osk.h"

namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// One code point from s[i..size); advances i. False when malformed.
bool next_code_point(const unsigned char* s, std::size_t size, std::size_t* i, u32* cp) {
  const unsigned char lead = s[*i];
  u32 need = 0, value = 0, min = 0;
  if (lead < 0x80) {
    *cp = lead;
    *i += 1;
    return true;
  }
  if (lead < 0xC2) return false;  // a stray continuation byte, or an overlong two-byte lead
  if (lead < 0xE0) {
    need = 1, value = lead & 0x1F, min = 0x80;
  } else if (lead < 0xF0) {
    need = 2, value = lead & 0x0F, min = 0x800;
  } else if (lead < 0xF5) {
    need = 3, value = lead & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (size - *i <= need) return false;  // truncated
  for (u32 k = 1; k <= need; k++) {
    const unsigned char c = s[*i + k];
    if (!continuation(c)) return false;
    value = value << 6 | (c & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  *cp = value;
  *i += need + 1;
  return true;
}

}  // namespace

bool osk_utf8_to_utf16(const char* bytes, std::size_t size, u16* out, u32 room, u32* count) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(bytes);
  u32 n = 0;
  bool full = false;
  for (std::size_t i = 0; i < size;) {
    u32 cp = 0;
    if (!next_code_point(s, size, &i, &cp)) return false;
    const u32 units = cp > 0xFFFF ? 2 : 1;
    if (full || n + units > room) {
      full = true;  // this character and every later one are dropped; the rest is still checked
      continue;
    }
    if (units == 1) {
      out[n++] = static_cast<u16>(cp);
    } else {
      cp -= 0x10000;
      out[n++] = static_cast<u16>(0xD800 + (cp >> 10));
      out[n++] = static_cast<u16>(0xDC00 + (cp & 0x3FF));
    }
  }
  *count = n;
  return true;
}
