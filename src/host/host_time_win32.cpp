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

namespace {

// The calling thread's sleep timer, created at its first precise sleep: a
// high-resolution waitable timer where the host has one, else a plain one. The
// attempt is made once per thread; the handle lives as long as the thread.
struct sleep_timer {
  HANDLE handle = nullptr;
  bool tried = false;
  ~sleep_timer() {
    if (handle != nullptr) CloseHandle(handle);
  }
};
thread_local sleep_timer t_sleep_timer;

}  // namespace

void host_sleep_precise_us(std::uint64_t us) {
  sleep_timer& t = t_sleep_timer;
  if (!t.tried) {
    t.tried = true;
    t.handle = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    if (t.handle == nullptr) t.handle = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
  }
  LARGE_INTEGER due;
  due.QuadPart = -static_cast<LONGLONG>(us * 10);  // relative, in 100 ns units
  if (t.handle != nullptr && SetWaitableTimer(t.handle, &due, 0, nullptr, nullptr, FALSE)) {
    WaitForSingleObject(t.handle, INFINITE);
    return;
  }
  Sleep(static_cast<DWORD>(us / 1000));
}

void host_realtime(std::uint64_t* seconds, std::uint64_t* nanoseconds) {
  FILETIME f;
  GetSystemTimePreciseAsFileTime(&f);
  const std::uint64_t ticks = ((static_cast<std::uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime) -
                              116444736000000000ull;  // 1601 to 1970 in 100 ns units
  *seconds = ticks / 10000000u;
  *nanoseconds = (ticks % 10000000u) * 100u;
}

bool host_time_zone(std::int32_t* standard_minutes, std::int32_t* summer_minutes) {
  TIME_ZONE_INFORMATION info;
  const DWORD id = GetTimeZoneInformation(&info);
  if (id == TIME_ZONE_ID_INVALID) return false;
  *standard_minutes = -(info.Bias + info.StandardBias);
  *summer_minutes = id == TIME_ZONE_ID_DAYLIGHT ? info.StandardBias - info.DaylightBias : 0;
  return true;
}

bool host_local_offset_seconds(std::int32_t* seconds) {
  TIME_ZONE_INFORMATION info;
  const DWORD id = GetTimeZoneInformation(&info);
  if (id == TIME_ZONE_ID_INVALID) return false;
  LONG bias = info.Bias;  // minutes west of UTC
  if (id == TIME_ZONE_ID_DAYLIGHT) bias += info.DaylightBias;
  else if (id == TIME_ZONE_ID_STANDARD) bias += info.StandardBias;
  *seconds = static_cast<std::int32_t>(-bias * 60);
  return true;
}
