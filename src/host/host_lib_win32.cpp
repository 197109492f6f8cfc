// Dynamic libraries on Windows: LoadLibraryW (the name or path arrives as UTF-8) and
// GetProcAddress.
#include "host.h"
#include "host_wide.h"

#include <windows.h>

host_lib* host_lib_open(const char* name) {
  std::wstring wide;
  if (name == nullptr || !host_wide_path(name, &wide)) return nullptr;
  return reinterpret_cast<host_lib*>(LoadLibraryW(wide.c_str()));
}

void* host_lib_symbol(host_lib* lib, const char* name) {
  if (lib == nullptr || name == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(lib), name));
}

void host_lib_close(host_lib* lib) {
  if (lib != nullptr) FreeLibrary(reinterpret_cast<HMODULE>(lib));
}
