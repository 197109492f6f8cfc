// Kernel-object primitives on Windows: SRW locks (their read holds
// are not tied to a thread), kernel semaphores and WaitForMultipleObjects.
#include "host.h"
#include "host_internal.h"

#include <windows.h>

// Maps the primitives onto Windows objects: an SRW lock inside a heap-allocated struct, and
// semaphore and event pointers that are really kernel HANDLEs. Waiting for either of two objects
// is a single kernel wait that a release or set ends by itself, so the notification has nothing to
// do here.
void host_either_notify() {}

struct host_rwlock {
  SRWLOCK srw;
};

host_rwlock* host_rwlock_create() {
  host_rwlock* l = new host_rwlock;
  InitializeSRWLock(&l->srw);
  return l;
}

// An SRW lock needs no cleanup of its own, but nobody may hold it or wait for it at this point.
void host_rwlock_destroy(host_rwlock* l) { delete l; }
void host_rwlock_lock_shared(host_rwlock* l) { AcquireSRWLockShared(&l->srw); }
bool host_rwlock_try_shared(host_rwlock* l) { return TryAcquireSRWLockShared(&l->srw) != 0; }
void host_rwlock_unlock_shared(host_rwlock* l) { ReleaseSRWLockShared(&l->srw); }
void host_rwlock_lock_exclusive(host_rwlock* l) { AcquireSRWLockExclusive(&l->srw); }
bool host_rwlock_try_exclusive(host_rwlock* l) { return TryAcquireSRWLockExclusive(&l->srw) != 0; }
void host_rwlock_unlock_exclusive(host_rwlock* l) { ReleaseSRWLockExclusive(&l->srw); }

namespace {

HANDLE sema_handle(host_sema* s) { return reinterpret_cast<HANDLE>(s); }
HANDLE event_handle(host_event* e) { return reinterpret_cast<HANDLE>(e); }
DWORD wait_ms(int timeout_ms) { return timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms); }

}  // namespace

host_sema* host_sema_create(std::int32_t initial, std::int32_t maximum) {
  if (maximum < 1 || initial < 0 || initial > maximum) return nullptr;
  return reinterpret_cast<host_sema*>(CreateSemaphoreW(nullptr, initial, maximum, nullptr));
}

void host_sema_destroy(host_sema* s) {
  if (s != nullptr) CloseHandle(sema_handle(s));
}

void host_sema_release(host_sema* s, std::int32_t count) {
  // ReleaseSemaphore refuses a count that passes the maximum: add one at a time then.
  if (count < 1) return;
  // A refused call adds nothing, so the loop starts from the same count: at 3 of 5, a count of 4
  // is refused, two single steps succeed and the third ends the loop.
  if (ReleaseSemaphore(sema_handle(s), count, nullptr)) return;
  for (std::int32_t i = 0; i < count; i++)
    if (!ReleaseSemaphore(sema_handle(s), 1, nullptr)) break;
}

bool host_sema_wait(host_sema* s, int timeout_ms) {
  return WaitForSingleObject(sema_handle(s), wait_ms(timeout_ms)) == WAIT_OBJECT_0;
}

host_either host_wait_sema_or_event(host_sema* s, host_event* e, int timeout_ms) {
  const HANDLE both[2] = {sema_handle(s), event_handle(e)};
  // FALSE waits for either one. If both are signalled the lower index wins and only that object
  // changes, so the semaphore comes first in the array.
  const DWORD r = WaitForMultipleObjects(2, both, FALSE, wait_ms(timeout_ms));
  if (r == WAIT_OBJECT_0) return HOST_EITHER_SEMA;
  if (r == WAIT_OBJECT_0 + 1) return HOST_EITHER_EVENT;
  return HOST_EITHER_TIMEOUT;
}
