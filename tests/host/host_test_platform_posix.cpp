// Host facts for the platform-layer tests on Linux.
#include "host/host.h"
#include "host_test_platform.h"

#include <pthread.h>
#include <signal.h>

host_test_library host_test_known_library() { return {"libm.so.6", "cos"}; }

// A name longer than HOST_THREAD_NAME_MAX is expected back cut to that many bytes, a shorter one
// unchanged.
std::string host_test_name_read_back(const std::string& given) { return given.substr(0, HOST_THREAD_NAME_MAX); }

std::size_t host_test_stack_size() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

std::size_t host_test_overflow_reserve() {
  stack_t now{};
  // The null first argument only queries, so the thread's signal stack stays as it is; SS_DISABLE
  // means none is set.
  if (sigaltstack(nullptr, &now) != 0 || (now.ss_flags & SS_DISABLE)) return 0;
  return now.ss_size;
}

const char* host_test_exe_name() { return "host_tests"; }

void host_test_quiet_crash() {}
