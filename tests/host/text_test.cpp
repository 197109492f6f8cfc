// The UTF-8 / UTF-16 conversions that every Win32 call's text goes through: exact
// round trips, strict refusal of malformed input, and the path limit.
#include <gtest/gtest.h>

#include <string>

#include "host/host.h"

namespace {

struct text_case {
  const char* name;
  std::string utf8;
  std::u16string utf16;
  bool valid;
};

TEST(HostText, ConversionsRoundTripAndRefuseMalformedText) {
  const text_case cases[] = {
      {"ascii", "C:\\games\\Velmora", u"C:\\games\\Velmora", true},
      {"latin1", "Spiele J\xC3\xB6rg", u"Spiele J\u00F6rg", true},
      {"cjk", "\xE6\xB8\xB8\xE6\x88\x8F", u"\u6E38\u620F", true},
      {"four-byte code point", "\xF0\x9F\x8E\xAE", u"\U0001F3AE", true},
      {"empty", "", u"", true},
      {"invalid byte", "ab\xFF" "cd", u"", false},
      {"cut-short sequence", "ab\xE6\xB8", u"", false},
      {"overlong slash", "\xC0\xAF", u"", false},
      {"encoded surrogate", "\xED\xA0\x80", u"", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", u"", false},
  };
  for (const text_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string wide = u"left over";
    EXPECT_EQ(host_utf8_to_utf16(c.utf8, &wide), c.valid);
    EXPECT_EQ(wide, c.utf16) << "refused text leaves nothing half-converted";
    if (!c.valid) continue;
    std::string back = "left over";
    EXPECT_TRUE(host_utf16_to_utf8(c.utf16, &back));
    EXPECT_EQ(back, c.utf8);
  }
}

TEST(HostText, UnpairedSurrogatesAreRefused) {
  const std::u16string unpaired[] = {std::u16string(1, u'\xD83C'), std::u16string(u"a") + char16_t(0xDF2E) + u"b",
                                     std::u16string(1, u'\xD83C') + u"x"};
  for (const std::u16string& w : unpaired) {
    std::string out = "left over";
    EXPECT_FALSE(host_utf16_to_utf8(w, &out));
    EXPECT_EQ(out, "");
  }
}

TEST(HostText, PathsPastTheHostLimitAreRefusedNotCut) {
  std::u16string wide;
  const std::string at_limit(HOST_PATH_UNITS_MAX, 'p');
  EXPECT_TRUE(host_path_to_utf16(at_limit, &wide));
  EXPECT_EQ(wide.size(), HOST_PATH_UNITS_MAX);
  EXPECT_FALSE(host_path_to_utf16(at_limit + "p", &wide));
  EXPECT_EQ(wide, u"");
  // The limit counts UTF-16 units: 86 CJK characters (258 bytes) and a 4-byte one
  // (a surrogate pair) come to 88 units, well inside it.
  std::string cjk;
  for (int i = 0; i < 86; ++i) cjk += "\xE6\xB8\xB8";
  EXPECT_TRUE(host_path_to_utf16(cjk + "\xF0\x9F\x8E\xAE", &wide));
  EXPECT_EQ(wide.size(), 88u);
}

}  // namespace
