// Fuzz target of the HTTP utilities' URI parser: the input is a URI text (cut at its
// first NUL, as the guest's text is read); every field must fit its place in the
// 2,708-byte record and a port never passes 65,535.
#include <string>

#include "net/cellHttp.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const cellHttp_uri u = cellHttp_parse_uri(text.c_str());
  if (u.scheme.size() > 15 || u.host.size() > 255 || u.path.size() > 1023 || u.query.size() > 1023 ||
      u.fragment.size() > 255 || u.user.size() > 63 || u.password.size() > 63 || u.port > 65535 || u.path.empty())
    __builtin_trap();
  if (u.port_refused && u.port != 0) __builtin_trap();
  return 0;
}
