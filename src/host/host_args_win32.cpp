// Process arguments on Windows: the C runtime's argv passed through the ANSI code page,
// which turns every name outside it into '?'; the UTF-16 command line keeps them.
#include "host.h"
#include "host_wide.h"

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

char** host_utf8_argv(int* argc, char** argv) {
  // Kept for the whole process: start-up holds on to these pointers.
  static std::vector<std::string> texts;
  static std::vector<char*> pointers;
  if (!pointers.empty()) {
    *argc = static_cast<int>(texts.size());
    return pointers.data();
  }
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr || count <= 0) return argv;
  texts.resize(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    if (!host_narrow(wide[i], &texts[static_cast<std::size_t>(i)]) && i < *argc) texts[static_cast<std::size_t>(i)] = argv[i];
  }
  LocalFree(wide);
  for (std::string& t : texts) pointers.push_back(t.data());
  pointers.push_back(nullptr);
  *argc = count;
  return pointers.data();
}
