// Time on Linux: the monotonic clock in nanoseconds, and sleeps that survive signals.
#include "host.h"

#include <time.h>

#include <cerrno>

namespace {

void sleep_ns(std::uint64_t ns) {
  // Split because tv_nsec must stay below one second: 1,500,000,000 ns becomes 1 s and 500,000,000
  // ns.
  timespec left{static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
  // An interrupted nanosleep writes the unslept remainder back to left, so each retry sleeps only
  // what remains; any other error ends the wait early.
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

// Widened before multiplying, since 5000 ms is already 5,000,000,000 ns, too big for 32 bits.
void host_sleep_ms(unsigned ms) { sleep_ns(static_cast<std::uint64_t>(ms) * 1000000u); }

void host_sleep_us(unsigned us) { sleep_ns(static_cast<std::uint64_t>(us) * 1000u); }

void host_sleep_precise_us(std::uint64_t us) {
  timespec rel{static_cast<time_t>(us / 1000000u), static_cast<long>(us % 1000000u) * 1000L};
  // Unlike nanosleep, clock_nanosleep returns the error number itself and leaves errno alone.
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &rel, &rel) == EINTR) {
  }
}

void host_realtime(std::uint64_t* seconds, std::uint64_t* nanoseconds) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  *seconds = static_cast<std::uint64_t>(now.tv_sec);
  *nanoseconds = static_cast<std::uint64_t>(now.tv_nsec);
}

bool host_time_zone(std::int32_t* standard_minutes, std::int32_t* summer_minutes) {
  // POSIX does not require localtime_r to read the zone settings itself, so tzset comes first.
  tzset();
  const time_t now = time(nullptr);
  tm local;
  if (localtime_r(&now, &local) == nullptr) return false;
  // The standard offset is the smaller of January's and July's (summer time moves the
  // clock forward, in either hemisphere).
  tm probe = local;
  probe.tm_mon = 0;
  probe.tm_mday = 15;
  // -1 makes mktime work out whether summer time applies on the probed date, instead of reusing
  // today's flag.
  probe.tm_isdst = -1;
  time_t jan_t = mktime(&probe);
  tm jan, jul;
  if (jan_t == static_cast<time_t>(-1) || localtime_r(&jan_t, &jan) == nullptr) return false;
  probe = local;
  probe.tm_mon = 6;
  probe.tm_mday = 15;
  probe.tm_isdst = -1;
  time_t jul_t = mktime(&probe);
  if (jul_t == static_cast<time_t>(-1) || localtime_r(&jul_t, &jul) == nullptr) return false;
  // Offsets are seconds east of UTC. With 3600 in January and 7200 in July, standard is 3600: 60
  // minutes, plus 60 summer minutes while summer time is on.
  const long standard = jan.tm_gmtoff < jul.tm_gmtoff ? jan.tm_gmtoff : jul.tm_gmtoff;
  *standard_minutes = static_cast<std::int32_t>(standard / 60);
  *summer_minutes = local.tm_isdst > 0 ? static_cast<std::int32_t>((local.tm_gmtoff - standard) / 60) : 0;
  return true;
}

// Gives the whole offset in force now, summer time included; on failure *seconds is left
// unwritten.
bool host_local_offset_seconds(std::int32_t* seconds) {
  tzset();
  const time_t now = time(nullptr);
  tm local;
  if (localtime_r(&now, &local) == nullptr) return false;
  *seconds = static_cast<std::int32_t>(local.tm_gmtoff);
  return true;
}
