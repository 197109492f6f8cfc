// Time on Windows: the performance counter; microsecond sleeps on a high-resolution
// waitable timer where the host has one (Windows 10 1803 on), else a plain one.
#include "host.h"

#include <windows.h>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

std::uint64_t host_perf_counter() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<std::uint64_t>(now.QuadPart);
}

std::uint64_t host_perf_frequency() {
  static const std::uint64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<std::uint64_t>(f.QuadPart);
  }();
  return frequency;
}

void host_sleep_ms(unsigned ms) { Sleep(ms); }

void host_sleep_us(unsigned us) {
  if (us == 0) {
    Sleep(0);
    return;
  }
  HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
  if (timer == nullptr) timer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
  LARGE_INTEGER due;
  due.QuadPart = -static_cast<LONGLONG>(us) * 10;  // relative, in 100 ns units
  if (timer == nullptr || !SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
    Sleep((us + 999) / 1000);  // no timer: round up to whole milliseconds
  } else {
    WaitForSingleObject(timer, INFINITE);
  }
  if (timer != nullptr) CloseHandle(timer);
}
