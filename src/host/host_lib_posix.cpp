// Dynamic libraries on Linux: dlopen and dlsym.
#include "host.h"

#include <dlfcn.h>

// Passes dlopen's own handle around as an opaque host_lib pointer, and binds symbols at open so
// unresolved functions fail there, not later.
host_lib* host_lib_open(const char* name) {
  if (name == nullptr) return nullptr;
  return static_cast<host_lib*>(dlopen(name, RTLD_NOW | RTLD_LOCAL));
}

void* host_lib_symbol(host_lib* lib, const char* name) {
  if (lib == nullptr || name == nullptr) return nullptr;
  return dlsym(lib, name);
}

void host_lib_close(host_lib* lib) {
  if (lib != nullptr) dlclose(lib);
}
