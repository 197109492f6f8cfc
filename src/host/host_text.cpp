// UTF-8 and UTF-16 conversions for the text that crosses the platform boundary. Both
// directions are strict so that a bad name is refused whole rather than reaching the
// host as some other name.
#include "host.h"

namespace {

// Decodes one code point at text[i], advancing i; -1 for an invalid sequence.
long decode_utf8(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    i += 1;
    return lead;
  }
  std::size_t extra;
  long cp, min;
  // The lead byte fixes how many continuation bytes follow and the smallest code point allowed at
  // that length.
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, cp = lead & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  // The remainder counts the lead byte too, so it must exceed extra; this keeps the loop below
  // inside the text.
  if (text.size() - i <= extra) return -1;
  for (std::size_t k = 1; k <= extra; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return -1;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Refuses overlong forms (C0 80 gives 0, below min 0x80), values past the Unicode range, and
  // surrogate halves.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += extra + 1;
  return cp;
}

}  // namespace

bool host_utf8_to_utf16(std::string_view utf8, std::u16string* out) {
  // The result is built in a local string, so a failure part-way leaves out empty, never half
  // converted.
  out->clear();
  std::u16string w;
  // UTF-16 never needs more units than UTF-8 has bytes, so this is enough room.
  w.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const long cp = decode_utf8(utf8, i);
    if (cp < 0) return false;
    if (cp >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600: the top ten bits give D83D, the low ten DE00.
      w.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      w.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      w.push_back(static_cast<char16_t>(cp));
    }
  }
  *out = std::move(w);
  return true;
}

bool host_utf16_to_utf8(std::u16string_view utf16, std::string* out) {
  out->clear();
  std::string s;
  s.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    unsigned long cp = utf16[i];
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low half with no high half
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= utf16.size() || utf16[i + 1] < 0xDC00 || utf16[i + 1] > 0xDFFF) return false;
      // Joins the halves, D83D DE00 giving 0x1F600; the ++i consumes the low half so that the loop
      // does not meet it alone.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[++i] - 0xDC00);
    }
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  *out = std::move(s);
  return true;
}

bool host_path_to_utf16(std::string_view utf8, std::u16string* out) {
  if (!host_utf8_to_utf16(utf8, out)) return false;
  // The limit counts UTF-16 units, not UTF-8 bytes, and a path of exactly that length passes. A
  // longer one is cleared, so every failure leaves out empty.
  if (out->size() <= HOST_PATH_UNITS_MAX) return true;
  out->clear();
  return false;
}
