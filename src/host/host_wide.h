// Wide-character forms of host.h's conversions, for the *_win32 files of every folder:
// on Windows wchar_t holds UTF-16, so a std::wstring is what the W calls take.
#pragma once
#include <string>
#include <string_view>

#include "host/host.h"

#ifdef _WIN32
static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16 units");

// UTF-8 text (or a path, refused past HOST_PATH_UNITS_MAX units) for a W call; false
// and an empty *out when it cannot be converted. A null text converts to empty.
inline bool host_wide(const char* utf8, std::wstring* out) {
  std::u16string w;
  const bool ok = host_utf8_to_utf16(utf8 ? std::string_view(utf8) : std::string_view(), &w);
  out->assign(w.begin(), w.end());
  return ok;
}
inline bool host_wide_path(const char* utf8, std::wstring* out) {
  std::u16string w;
  const bool ok = utf8 != nullptr && host_path_to_utf16(utf8, &w);
  out->assign(w.begin(), w.end());
  return ok;
}
// A W call's text as UTF-8; false and an empty *out for an unpaired surrogate.
inline bool host_narrow(std::wstring_view wide, std::string* out) {
  return host_utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()), out);
}
#endif
