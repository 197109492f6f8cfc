// Locks (plain and recursive), condition variables on the monotonic clock and one-time
// initialisation on Linux: pthreads.
#include "host.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>

// Wraps pthread mutexes and condition variables in heap objects that the create functions allocate
// and the destroy functions free. The waits on the plain and the recursive lock share wait_on,
// which turns a relative time-out into an absolute deadline. The caller must hold the lock when it
// waits, and must test its own condition again afterwards, since a wake-up can be spurious.
struct host_mutex {
  pthread_mutex_t m;
};
struct host_cond {
  pthread_cond_t c;
};

static_assert(sizeof(pthread_once_t) <= sizeof(host_once_flag::raw) && PTHREAD_ONCE_INIT == 0,
              "a zeroed host_once_flag must be a fresh pthread_once_t");

namespace {
// A wait of timeout_ms (forever when negative) against a deadline on the monotonic clock,
// the clock every condition variable here is created on; false when it timed out.
bool wait_on(pthread_cond_t* c, pthread_mutex_t* m, std::int64_t timeout_ms) {
  if (timeout_ms < 0) return pthread_cond_wait(c, m) == 0;
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  // A time-out of 1500 ms adds 1 second here and 500000000 ns on the next line.
  deadline.tv_sec += static_cast<time_t>(timeout_ms / 1000);
  deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  // tv_nsec must stay below one second or the timed wait is refused: 700000000 + 500000000 carries
  // into tv_sec and leaves 200000000.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return pthread_cond_timedwait(c, m, &deadline) != ETIMEDOUT;
}
}  // namespace

host_mutex* host_mutex_create() {
  host_mutex* m = new host_mutex;
  // With default attributes on Linux, a thread that locks this mutex twice blocks itself; nesting
  // needs host_rlock.
  if (pthread_mutex_init(&m->m, nullptr) != 0) {
    delete m;
    return nullptr;
  }
  return m;
}

void host_mutex_destroy(host_mutex* m) {
  if (m == nullptr) return;
  pthread_mutex_destroy(&m->m);
  delete m;
}

void host_mutex_lock(host_mutex* m) { pthread_mutex_lock(&m->m); }
void host_mutex_unlock(host_mutex* m) { pthread_mutex_unlock(&m->m); }

host_cond* host_cond_create() {
  host_cond* c = new host_cond;
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // The default is the real-time clock, by which a monotonic deadline would normally have passed
  // long ago, ending every timed wait at once.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  const bool ok = pthread_cond_init(&c->c, &attr) == 0;
  pthread_condattr_destroy(&attr);
  if (!ok) {
    delete c;
    return nullptr;
  }
  return c;
}

void host_cond_destroy(host_cond* c) {
  if (c == nullptr) return;
  pthread_cond_destroy(&c->c);
  delete c;
}

bool host_cond_wait(host_cond* c, host_mutex* m, std::int64_t timeout_ms) { return wait_on(&c->c, &m->m, timeout_ms); }

void host_cond_signal(host_cond* c) { pthread_cond_signal(&c->c); }
void host_cond_broadcast(host_cond* c) { pthread_cond_broadcast(&c->c); }

// ---- Recursive lock (beside the condition variables that can wait on it) ----------------

struct host_rlock {
  pthread_mutex_t m;
};

host_rlock* host_rlock_create() {
  host_rlock* l = new host_rlock;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  const bool ok = pthread_mutex_init(&l->m, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  if (!ok) {
    delete l;
    return nullptr;
  }
  return l;
}

void host_rlock_destroy(host_rlock* l) {
  if (l == nullptr) return;
  pthread_mutex_destroy(&l->m);
  delete l;
}

void host_rlock_enter(host_rlock* l) { pthread_mutex_lock(&l->m); }
// Also succeeds when the calling thread already holds the lock; each success needs its own leave.
bool host_rlock_try_enter(host_rlock* l) { return pthread_mutex_trylock(&l->m) == 0; }
void host_rlock_leave(host_rlock* l) { pthread_mutex_unlock(&l->m); }

// The lock should be held exactly once here: the wait gives up one level, so a nested hold would
// keep other threads out.
bool host_cond_wait_rlock(host_cond* c, host_rlock* l, std::int64_t timeout_ms) {
  return wait_on(&c->c, &l->m, timeout_ms);
}

void host_once(host_once_flag* flag, void (*fn)()) { pthread_once(reinterpret_cast<pthread_once_t*>(flag->raw), fn); }
