// Back-traces on Windows: RtlCaptureStackBackTrace, and the executable's image from
// its PE header.
#include "host.h"

#include <windows.h>

int host_backtrace(void** frames, int max, int skip) {
  if (frames == nullptr || max <= 0 || skip < 0) return 0;
  if (max > HOST_BACKTRACE_MAX) max = HOST_BACKTRACE_MAX;
  // Frame 0 is this function itself; the caller's frame follows.
  return RtlCaptureStackBackTrace(static_cast<DWORD>(skip) + 1, static_cast<DWORD>(max), frames, nullptr);
}

std::uintptr_t host_module_base() { return reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr)); }

std::size_t host_module_size() {
  const auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
  if (base == nullptr) return 0;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return 0;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE) return 0;
  return nt->OptionalHeader.SizeOfImage;
}
