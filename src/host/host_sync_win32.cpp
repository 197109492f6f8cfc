// Locks (plain and recursive), condition variables and one-time initialisation on
// Windows: critical sections, condition variables and InitOnceExecuteOnce.
#include "host.h"

#include <windows.h>

// Builds the same lock, condition and one-time calls on critical sections, CONDITION_VARIABLE and
// INIT_ONCE, each lock or condition living in a heap object from create to destroy. A wait
// releases the critical section while it sleeps and takes it again before returning, so the caller
// must hold it and test its condition again on waking.
struct host_mutex {
  CRITICAL_SECTION cs;
};
struct host_cond {
  CONDITION_VARIABLE cv;
};

static_assert(sizeof(INIT_ONCE) <= sizeof(host_once_flag::raw), "a zeroed host_once_flag is INIT_ONCE_STATIC_INIT");

host_mutex* host_mutex_create() {
  host_mutex* m = new host_mutex;
  InitializeCriticalSection(&m->cs);
  return m;
}

void host_mutex_destroy(host_mutex* m) {
  if (m == nullptr) return;
  DeleteCriticalSection(&m->cs);
  delete m;
}

void host_mutex_lock(host_mutex* m) { EnterCriticalSection(&m->cs); }
void host_mutex_unlock(host_mutex* m) { LeaveCriticalSection(&m->cs); }

host_cond* host_cond_create() {
  host_cond* c = new host_cond;
  InitializeConditionVariable(&c->cv);
  return c;
}

// A CONDITION_VARIABLE has nothing to tear down, and delete accepts null.
void host_cond_destroy(host_cond* c) { delete c; }

bool host_cond_wait(host_cond* c, host_mutex* m, std::int64_t timeout_ms) {
  DWORD timeout = INFINITE;
  // INFINITE is 0xFFFFFFFF, so a long finite time-out is capped one below it, about 49.7 days,
  // rather than turning into an endless wait.
  if (timeout_ms >= 0) timeout = timeout_ms >= 0xFFFFFFFEll ? 0xFFFFFFFEu : static_cast<DWORD>(timeout_ms);
  return SleepConditionVariableCS(&c->cv, &m->cs, timeout) != 0;
}

void host_cond_signal(host_cond* c) { WakeConditionVariable(&c->cv); }
void host_cond_broadcast(host_cond* c) { WakeAllConditionVariable(&c->cv); }

namespace {

BOOL CALLBACK run_once(PINIT_ONCE, PVOID fn, PVOID*) {
  reinterpret_cast<void (*)()>(fn)();
  // TRUE marks the flag as done; FALSE would let a later host_once run the function again.
  return TRUE;
}

}  // namespace

// A recursive lock: a critical section, which a condition variable can wait on.
struct host_rlock {
  CRITICAL_SECTION cs;
};

host_rlock* host_rlock_create() {
  host_rlock* l = new host_rlock;
  InitializeCriticalSection(&l->cs);
  return l;
}

void host_rlock_destroy(host_rlock* l) {
  if (l == nullptr) return;
  DeleteCriticalSection(&l->cs);
  delete l;
}

void host_rlock_enter(host_rlock* l) { EnterCriticalSection(&l->cs); }
bool host_rlock_try_enter(host_rlock* l) { return TryEnterCriticalSection(&l->cs) != 0; }
void host_rlock_leave(host_rlock* l) { LeaveCriticalSection(&l->cs); }

// Enter the lock exactly once before waiting, because the sleep releases a single level.
bool host_cond_wait_rlock(host_cond* c, host_rlock* l, std::int64_t timeout_ms) {
  DWORD timeout = INFINITE;
  if (timeout_ms >= 0) timeout = timeout_ms >= 0xFFFFFFFEll ? 0xFFFFFFFEu : static_cast<DWORD>(timeout_ms);
  return SleepConditionVariableCS(&c->cv, &l->cs, timeout) != 0;
}

void host_once(host_once_flag* flag, void (*fn)()) {
  InitOnceExecuteOnce(reinterpret_cast<PINIT_ONCE>(flag->raw), run_once, reinterpret_cast<PVOID>(fn), nullptr);
}
