// The language tables: the names the system knows with their ids, and the Windows
// LANGID primary languages that name them. Both are data; the lookups only walk them.
#include <cstdlib>
#include <initializer_list>
#include <cstring>

#include "sysutil/cellSysutil.h"
#include "sysutil/sysutil_limits.h"

namespace {

struct sysutil_language_name {
  const char* name;
  i32 id;
};

// Compared with the whole text, ASCII case ignored; the first match wins.
constexpr sysutil_language_name sysutil_language_names[] = {
    {"ja", 0},     {"en", 1},     {"en-us", 1},  {"fr", 2},     {"es", 3},    {"de", 4},
    {"it", 5},     {"nl", 6},     {"pt", 7},     {"pt-pt", 7},  {"ru", 8},    {"ko", 9},
    {"zh-t", 10},  {"zh-s", 11},  {"fi", 12},    {"sv", 13},    {"da", 14},   {"no", 15},
    {"pl", 16},    {"pt-br", 17}, {"en-gb", 18}, {"tr", 19},
};
static_assert(sizeof sysutil_language_names / sizeof sysutil_language_names[0] == 22);

// One primary language of a LANGID: `alt_name` for the sublanguages whose bits are set
// in `alt_sublanguages`, `name` for the others.
struct sysutil_host_language {
  u32 primary;
  const char* name;
  const char* alt_name;
  u32 alt_sublanguages;
};

constexpr u32 bits(std::initializer_list<u32> subs) {
  u32 m = 0;
  for (u32 s : subs) m |= 1u << s;
  return m;
}

constexpr sysutil_host_language k_host_languages[] = {
    {0x11, "ja", nullptr, 0},
    {0x09, "en", "en-gb", bits({2, 3, 5, 6, 7, 16})},
    {0x0C, "fr", nullptr, 0},
    {0x0A, "es", nullptr, 0},
    {0x07, "de", nullptr, 0},
    {0x10, "it", nullptr, 0},
    {0x13, "nl", nullptr, 0},
    {0x16, "pt", "pt-br", bits({1})},  // LANGID 0x0416
    {0x19, "ru", nullptr, 0},
    {0x12, "ko", nullptr, 0},
    {0x04, "zh-s", "zh-t", bits({1, 3, 5, 31})},
    {0x0B, "fi", nullptr, 0},
    {0x1D, "sv", nullptr, 0},
    {0x06, "da", nullptr, 0},
    {0x14, "no", nullptr, 0},
    {0x15, "pl", nullptr, 0},
    {0x1F, "tr", nullptr, 0},
};

bool equal_ascii_nocase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return *a == *b;
}

i32 id_of_name(const char* text) {
  for (const sysutil_language_name& row : sysutil_language_names)
    if (equal_ascii_nocase(text, row.name)) return row.id;
  return -1;
}

}  // namespace

i32 sysutil_language_from_name(const char* text) {
  if (text == nullptr || text[0] == '\0') return -1;
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (end != text && *end == '\0' && text[0] != '+' && text[0] != '-' && text[0] != ' ' && n >= 0 &&
      n <= SYSUTIL_LANG_MAX) {
    return static_cast<i32>(n);
  }
  return id_of_name(text);
}

i32 sysutil_language_from_langid(u32 langid, const char** source) {
  const u32 primary = langid & 0x3FF, sub = (langid >> 10) & 0x3F;
  for (const sysutil_host_language& row : k_host_languages) {
    if (row.primary != primary) continue;
    const char* name = (row.alt_name != nullptr && sub < 32 && (row.alt_sublanguages >> sub) & 1) ? row.alt_name : row.name;
    const i32 id = id_of_name(name);
    if (id >= 0) {
      *source = "host";
      return id;
    }
    break;
  }
  *source = "default";
  return SYSUTIL_LANG_ENGLISH;
}
