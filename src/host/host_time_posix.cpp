// Time on Linux: the monotonic clock in nanoseconds, and sleeps that survive signals.
#include "host.h"

#include <time.h>

#include <cerrno>

namespace {

void sleep_ns(std::uint64_t ns) {
  timespec left{static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

std::uint64_t host_perf_counter() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

std::uint64_t host_perf_frequency() { return 1000000000u; }

void host_sleep_ms(unsigned ms) { sleep_ns(static_cast<std::uint64_t>(ms) * 1000000u); }

void host_sleep_us(unsigned us) { sleep_ns(static_cast<std::uint64_t>(us) * 1000u); }
