// Process settings of start-up on Windows: per-monitor DPI awareness (looked up at run
// time, so older systems fall back to the system-wide form), a 1 ms system timer
// resolution for the 1 ms waits of the render loop, and unbuffered standard output.
#include <windows.h>

#include <cstdio>

#include "boot/boot.h"
#include "host/host.h"

using set_dpi_context_fn = BOOL(WINAPI*)(HANDLE);
using time_begin_period_fn = UINT(WINAPI*)(UINT);

void boot_process_settings() {
  auto set_context = reinterpret_cast<set_dpi_context_fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")));
  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2 is the handle value -4.
  if (set_context == nullptr || !set_context(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)))) {
    SetProcessDPIAware();
  }
  auto begin_period = reinterpret_cast<time_begin_period_fn>(host_lib_symbol(host_lib_open("winmm.dll"), "timeBeginPeriod"));
  if (begin_period != nullptr) begin_period(1);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
}
