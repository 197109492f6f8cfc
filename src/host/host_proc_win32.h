// Functions of Windows DLLs looked up at run time, for those a host may lack.
#pragma once
#include <windows.h>

// The export `name` of the loaded module `module` as a function pointer of type Fn,
// or null when the module or the export is missing. The cast goes through void* so
// that the compiler does not compare the export's declared type with Fn's.
template <typename Fn>
Fn host_win32_proc(const wchar_t* module, const char* name) {
  HMODULE m = GetModuleHandleW(module);
  if (m == nullptr) return nullptr;
  FARPROC proc = GetProcAddress(m, name);
  if (proc == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
}
