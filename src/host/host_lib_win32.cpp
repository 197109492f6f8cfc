// Dynamic libraries on Windows: LoadLibraryA and GetProcAddress.
#include "host.h"

#include <windows.h>

host_lib* host_lib_open(const char* name) {
  if (name == nullptr) return nullptr;
  return reinterpret_cast<host_lib*>(LoadLibraryA(name));
}

void* host_lib_symbol(host_lib* lib, const char* name) {
  if (lib == nullptr || name == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(lib), name));
}

void host_lib_close(host_lib* lib) {
  if (lib != nullptr) FreeLibrary(reinterpret_cast<HMODULE>(lib));
}
