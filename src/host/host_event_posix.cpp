// Events on Linux: a mutex, a condition variable on the monotonic clock, and a flag.
// Semaphores: POSIX semaphores, waited for on the monotonic clock.
#include "host.h"
#include "host_internal.h"

#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <cerrno>

// lock guards set, and cond is signalled when set becomes true. manual_reset is fixed at creation,
// so it is read without further care.
struct host_event {
  pthread_mutex_t lock;
  pthread_cond_t cond;
  bool manual_reset;
  bool set;
};

host_event* host_event_create(bool manual_reset, bool initially_set) {
  host_event* e = new host_event;
  e->manual_reset = manual_reset;
  e->set = initially_set;
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Must match the clock host_event_wait builds its deadline from; on the monotonic clock, a
  // change of the system time neither shortens nor lengthens a wait.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  bool ok = pthread_mutex_init(&e->lock, nullptr) == 0;
  if (ok && pthread_cond_init(&e->cond, &attr) != 0) {
    pthread_mutex_destroy(&e->lock);
    ok = false;
  }
  pthread_condattr_destroy(&attr);
  if (!ok) {
    delete e;
    return nullptr;
  }
  return e;
}

void host_event_destroy(host_event* e) {
  if (e == nullptr) return;
  pthread_cond_destroy(&e->cond);
  pthread_mutex_destroy(&e->lock);
  delete e;
}

void host_event_set(host_event* e) {
  pthread_mutex_lock(&e->lock);
  e->set = true;
  // A manual-reset event stays set, so all waiters may go. An auto-reset event lets one through,
  // so waking one is enough.
  if (e->manual_reset) {
    pthread_cond_broadcast(&e->cond);
  } else {
    pthread_cond_signal(&e->cond);
  }
  pthread_mutex_unlock(&e->lock);
  // Called after the unlock, so it never runs with this event's mutex held.
  host_either_notify();
}

void host_event_reset(host_event* e) {
  pthread_mutex_lock(&e->lock);
  e->set = false;
  pthread_mutex_unlock(&e->lock);
}

// Negative waits without limit, 0 only polls the flag, and a positive value waits up to that many
// milliseconds. Returns whether the event was set.
bool host_event_wait(host_event* e, int timeout_ms) {
  pthread_mutex_lock(&e->lock);
  if (timeout_ms < 0) {
    while (!e->set) pthread_cond_wait(&e->cond, &e->lock);
  } else if (!e->set && timeout_ms > 0) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    // Keeps tv_nsec below one second, as the timed wait requires: 1500 ms from 10.7 s gives 11 s
    // and 1200000000 ns, carried to 12 s and 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    // The deadline is absolute, so a spurious wake-up loops without extending the wait.
    while (!e->set) {
      if (pthread_cond_timedwait(&e->cond, &e->lock, &deadline) == ETIMEDOUT) break;
    }
  }
  // Read from the flag, not the wait's result, so a set that arrives just at the timeout still
  // counts.
  bool was_set = e->set;
  if (was_set && !e->manual_reset) e->set = false;  // an auto-reset event releases one waiter
  pthread_mutex_unlock(&e->lock);
  return was_set;
}

struct host_sem {
  sem_t sem;
};

host_sem* host_sem_create() {
  host_sem* s = new host_sem;
  if (sem_init(&s->sem, 0, 0) != 0) {
    delete s;
    return nullptr;
  }
  return s;
}

void host_sem_destroy(host_sem* s) {
  if (s == nullptr) return;
  sem_destroy(&s->sem);
  delete s;
}

void host_sem_post(host_sem* s) { sem_post(&s->sem); }

bool host_sem_wait(host_sem* s, int timeout_ms) {
  if (timeout_ms < 0) {
    while (sem_wait(&s->sem) != 0) {
      // A signal handler can interrupt the wait; only that case is retried.
      if (errno != EINTR) return false;
    }
    return true;
  }
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += timeout_ms / 1000;
  deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  // With a timeout of 0 the deadline is already reached, yet an available count is still taken, so
  // this works as a poll.
  while (sem_clockwait(&s->sem, CLOCK_MONOTONIC, &deadline) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}
