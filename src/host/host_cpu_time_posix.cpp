// CPU time on Linux: the process and thread CPU-time clocks.
#include <time.h>

#include "host.h"

namespace {

bool clock_100ns(clockid_t clock, std::uint64_t* out) {
  timespec t;
  if (clock_gettime(clock, &t) != 0) return false;
  *out = static_cast<std::uint64_t>(t.tv_sec) * 10000000u + static_cast<std::uint64_t>(t.tv_nsec) / 100u;
  return true;
}

}  // namespace

bool host_cpu_times(std::uint64_t* process_100ns, std::uint64_t* thread_100ns) {
  *process_100ns = *thread_100ns = 0;
  // The thread first: read in this order, the thread's time never exceeds the process's.
  if (!clock_100ns(CLOCK_THREAD_CPUTIME_ID, thread_100ns) || !clock_100ns(CLOCK_PROCESS_CPUTIME_ID, process_100ns)) {
    *process_100ns = *thread_100ns = 0;
    return false;
  }
  return true;
}
