// Host facts for the platform-layer tests on Windows (and Wine).
#include "host/host.h"
#include "host_test_platform.h"

#include <windows.h>

host_test_library host_test_known_library() { return {"kernel32.dll", "GetTickCount"}; }

std::string host_test_name_read_back(const std::string& given) {
  // GetThreadDescription is missing on older hosts and some Wine versions.
  HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
  if (kernel32 == nullptr || GetProcAddress(kernel32, "GetThreadDescription") == nullptr) return std::string();
  return given;
}

std::size_t host_test_stack_size() {
  ULONG_PTR low = 0, high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  return static_cast<std::size_t>(high - low);
}

std::size_t host_test_overflow_reserve() {
  ULONG size = 0;  // 0 asks for the current guarantee
  return SetThreadStackGuarantee(&size) ? size : 0;
}

const char* host_test_exe_name() { return "host_tests.exe"; }

namespace {

// An unhandled exception ends the process at once, with no debugger started.
LONG WINAPI end_on_crash(EXCEPTION_POINTERS*) { return EXCEPTION_EXECUTE_HANDLER; }

}  // namespace

void host_test_quiet_crash() {
  SetErrorMode(GetErrorMode() | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(end_on_crash);
}
