// CPU time on Windows: GetProcessTimes and GetThreadTimes (kernel + user, 100-ns units).
#include <windows.h>

#include "host.h"

namespace {

std::uint64_t ticks(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

}  // namespace

bool host_cpu_times(std::uint64_t* process_100ns, std::uint64_t* thread_100ns) {
  *process_100ns = *thread_100ns = 0;
  FILETIME created, exited, kernel, user, t_created, t_exited, t_kernel, t_user;
  // The thread first: read in this order, the thread's time never exceeds the process's.
  if (!GetThreadTimes(GetCurrentThread(), &t_created, &t_exited, &t_kernel, &t_user) ||
      !GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
    return false;
  *process_100ns = ticks(kernel) + ticks(user);
  *thread_100ns = ticks(t_kernel) + ticks(t_user);
  return true;
}
