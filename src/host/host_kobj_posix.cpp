// Kernel-object primitives on Linux: a reader-writer lock and a counting semaphore of our own (pthread_rwlock_unlock from a thread that holds
// no read lock is undefined), and the wait for a semaphore or an event, which sleeps
// on one process-wide condition variable that every event set and semaphore release
// broadcasts while such a waiter exists.
#include "host.h"
#include "host_internal.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>

namespace {

// Builds reader-writer locks and counting semaphores from a mutex, a condition variable and plain
// counters, which after creation are touched only under that mutex. Timed waits run against
// CLOCK_MONOTONIC deadlines, so setting the wall clock does not move them. host_wait_sema_or_event
// tries both objects without blocking, then sleeps on one shared condition until the generation
// moves. That relies on an order: a release changes its object first and calls host_either_notify
// afterwards.
void deadline_after(timespec* t, int timeout_ms) {
  clock_gettime(CLOCK_MONOTONIC, t);
  t->tv_sec += timeout_ms / 1000;
  t->tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  // Carries into the seconds, since a timed wait rejects a nanosecond part of a full second or
  // more: 1500 ms added at 0.7 s gives 1 s and 1.2 s of nanoseconds, stored as 2 s and 0.2 s.
  if (t->tv_nsec >= 1000000000L) {
    t->tv_sec += 1;
    t->tv_nsec -= 1000000000L;
  }
}

bool init_cond(pthread_cond_t* c) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Must match the clock in deadline_after: the default is CLOCK_REALTIME, against which a
  // monotonic deadline would normally lie far in the past.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  const bool ok = pthread_cond_init(c, &attr) == 0;
  pthread_condattr_destroy(&attr);
  return ok;
}

// The waiters of host_wait_sema_or_event: their count, and a generation that every
// notification raises under the lock.
std::atomic<int> g_either_waiters{0};
pthread_mutex_t g_either_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_either_cond;
pthread_once_t g_either_once = PTHREAD_ONCE_INIT;
unsigned long g_either_generation = 0;

void either_init() { init_cond(&g_either_cond); }

}  // namespace

void host_either_notify() {
  // Without a registered waiter a release stops here. No wake-up is lost, because a waiter raises
  // the count before it tries the objects and so finds the change itself.
  if (g_either_waiters.load(std::memory_order_seq_cst) == 0) return;
  pthread_once(&g_either_once, either_init);
  pthread_mutex_lock(&g_either_lock);
  g_either_generation++;
  pthread_cond_broadcast(&g_either_cond);
  pthread_mutex_unlock(&g_either_lock);
}

// ---- Reader-writer lock -----------------------------------------------------------------

// readers: read holds granted; writer: a write hold is granted; writers_waiting keeps
// new readers out while a writer waits, so that a stream of readers cannot starve it.
struct host_rwlock {
  pthread_mutex_t m;
  pthread_cond_t c;
  int readers;
  int writers_waiting;
  bool writer;
};

host_rwlock* host_rwlock_create() {
  host_rwlock* l = new host_rwlock{};
  if (pthread_mutex_init(&l->m, nullptr) != 0) {
    delete l;
    return nullptr;
  }
  if (!init_cond(&l->c)) {
    pthread_mutex_destroy(&l->m);
    delete l;
    return nullptr;
  }
  return l;
}

void host_rwlock_destroy(host_rwlock* l) {
  if (l == nullptr) return;
  pthread_cond_destroy(&l->c);
  pthread_mutex_destroy(&l->m);
  delete l;
}

// Read holds must not be nested in one thread: with a writer queued between them, the second
// request waits for the writer, which waits for the first hold.
void host_rwlock_lock_shared(host_rwlock* l) {
  pthread_mutex_lock(&l->m);
  while (l->writer || l->writers_waiting > 0) pthread_cond_wait(&l->c, &l->m);
  l->readers++;
  pthread_mutex_unlock(&l->m);
}

bool host_rwlock_try_shared(host_rwlock* l) {
  pthread_mutex_lock(&l->m);
  const bool ok = !l->writer && l->writers_waiting == 0;
  if (ok) l->readers++;
  pthread_mutex_unlock(&l->m);
  return ok;
}

void host_rwlock_unlock_shared(host_rwlock* l) {
  pthread_mutex_lock(&l->m);
  // A writer needs zero readers, so only the last one to leave wakes the waiters. With no read
  // hold granted the call changes nothing.
  if (l->readers > 0 && --l->readers == 0) pthread_cond_broadcast(&l->c);
  pthread_mutex_unlock(&l->m);
}

void host_rwlock_lock_exclusive(host_rwlock* l) {
  pthread_mutex_lock(&l->m);
  // Counted before the wait, which is what turns new readers away while the present ones drain.
  l->writers_waiting++;
  while (l->writer || l->readers > 0) pthread_cond_wait(&l->c, &l->m);
  l->writers_waiting--;
  l->writer = true;
  pthread_mutex_unlock(&l->m);
}

bool host_rwlock_try_exclusive(host_rwlock* l) {
  pthread_mutex_lock(&l->m);
  // Queued writers are not considered, so this can take a free lock ahead of them.
  const bool ok = !l->writer && l->readers == 0;
  if (ok) l->writer = true;
  pthread_mutex_unlock(&l->m);
  return ok;
}

void host_rwlock_unlock_exclusive(host_rwlock* l) {
  pthread_mutex_lock(&l->m);
  l->writer = false;
  // Readers and writers sleep on the same condition, so all are woken and each checks its own
  // terms again.
  pthread_cond_broadcast(&l->c);
  pthread_mutex_unlock(&l->m);
}

// ---- Semaphore ----------------------------------------------------------------------------

struct host_sema {
  pthread_mutex_t m;
  pthread_cond_t c;
  std::int32_t value;
  std::int32_t maximum;
};

host_sema* host_sema_create(std::int32_t initial, std::int32_t maximum) {
  if (maximum < 1 || initial < 0 || initial > maximum) return nullptr;
  host_sema* s = new host_sema{};
  if (pthread_mutex_init(&s->m, nullptr) != 0) {
    delete s;
    return nullptr;
  }
  if (!init_cond(&s->c)) {
    pthread_mutex_destroy(&s->m);
    delete s;
    return nullptr;
  }
  s->value = initial;
  s->maximum = maximum;
  return s;
}

void host_sema_destroy(host_sema* s) {
  if (s == nullptr) return;
  pthread_cond_destroy(&s->c);
  pthread_mutex_destroy(&s->m);
  delete s;
}

void host_sema_release(host_sema* s, std::int32_t count) {
  if (count < 1) return;
  pthread_mutex_lock(&s->m);
  // Fills up to the maximum and drops the rest: at 3 of 5, a release of 4 adds 2. Comparing with
  // the room also keeps the sum from overflowing.
  const std::int32_t room = s->maximum - s->value;
  s->value += count < room ? count : room;
  pthread_cond_broadcast(&s->c);
  pthread_mutex_unlock(&s->m);
  host_either_notify();
}

bool host_sema_wait(host_sema* s, int timeout_ms) {
  pthread_mutex_lock(&s->m);
  if (timeout_ms < 0) {
    while (s->value < 1) pthread_cond_wait(&s->c, &s->m);
  } else if (s->value < 1 && timeout_ms > 0) {
    timespec deadline;
    deadline_after(&deadline, timeout_ms);
    while (s->value < 1)
      if (pthread_cond_timedwait(&s->c, &s->m, &deadline) == ETIMEDOUT) break;
  }
  // The value decides, not the time-out, so a release that arrives together with the time-out is
  // still taken.
  const bool taken = s->value > 0;
  if (taken) s->value--;
  pthread_mutex_unlock(&s->m);
  return taken;
}

// ---- Either of two ---------------------------------------------------------------------------

host_either host_wait_sema_or_event(host_sema* s, host_event* e, int timeout_ms) {
  pthread_once(&g_either_once, either_init);
  g_either_waiters.fetch_add(1, std::memory_order_seq_cst);
  timespec deadline;
  // Fixed once, before the loop, so wake-ups meant for other waiters do not lengthen the wait.
  if (timeout_ms > 0) deadline_after(&deadline, timeout_ms);
  host_either fired = HOST_EITHER_TIMEOUT;
  for (;;) {
    pthread_mutex_lock(&g_either_lock);
    // Must be read before the objects are tried: a notification that comes between the tries and
    // the sleep then makes the generation differ, and the wait below is skipped.
    const unsigned long seen = g_either_generation;
    pthread_mutex_unlock(&g_either_lock);
    // Tried first, so when both are ready the semaphore loses one count and the event is left
    // untouched.
    if (host_sema_wait(s, 0)) {
      fired = HOST_EITHER_SEMA;
      break;
    }
    if (host_event_wait(e, 0)) {
      fired = HOST_EITHER_EVENT;
      break;
    }
    if (timeout_ms == 0) break;
    pthread_mutex_lock(&g_either_lock);
    bool timed_out = false;
    while (g_either_generation == seen && !timed_out) {
      if (timeout_ms < 0)
        pthread_cond_wait(&g_either_cond, &g_either_lock);
      else
        timed_out = pthread_cond_timedwait(&g_either_cond, &g_either_lock, &deadline) == ETIMEDOUT;
    }
    pthread_mutex_unlock(&g_either_lock);
    if (timed_out) {
      // One last look: a release may have come with the time-out.
      if (host_sema_wait(s, 0))
        fired = HOST_EITHER_SEMA;
      else if (host_event_wait(e, 0))
        fired = HOST_EITHER_EVENT;
      break;
    }
  }
  g_either_waiters.fetch_sub(1, std::memory_order_seq_cst);
  return fired;
}
