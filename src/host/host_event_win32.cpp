// Events and semaphores on Windows: kernel event and semaphore objects.
#include "host.h"

#include <windows.h>

namespace {

// Each host_event or host_sem pointer is really a kernel HANDLE cast to that type, so nothing is
// allocated here and the pointer must not be dereferenced. Create gives null when the kernel
// refuses, and destroy accepts that null. Both waits turn a negative timeout into INFINITE and
// return true only when the object was signalled.
HANDLE handle_of(host_event* e) { return reinterpret_cast<HANDLE>(e); }

}  // namespace

host_event* host_event_create(bool manual_reset, bool initially_set) {
  return reinterpret_cast<host_event*>(CreateEventW(nullptr, manual_reset, initially_set, nullptr));
}

void host_event_destroy(host_event* e) {
  if (e != nullptr) CloseHandle(handle_of(e));
}

void host_event_set(host_event* e) { SetEvent(handle_of(e)); }

void host_event_reset(host_event* e) { ResetEvent(handle_of(e)); }

bool host_event_wait(host_event* e, int timeout_ms) {
  DWORD timeout = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
  return WaitForSingleObject(handle_of(e), timeout) == WAIT_OBJECT_0;
}

host_sem* host_sem_create() {
  // Starts at zero, so a wait blocks until a post has been made.
  return reinterpret_cast<host_sem*>(CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr));
}

void host_sem_destroy(host_sem* s) {
  if (s != nullptr) CloseHandle(reinterpret_cast<HANDLE>(s));
}

void host_sem_post(host_sem* s) { ReleaseSemaphore(reinterpret_cast<HANDLE>(s), 1, nullptr); }

bool host_sem_wait(host_sem* s, int timeout_ms) {
  DWORD timeout = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
  return WaitForSingleObject(reinterpret_cast<HANDLE>(s), timeout) == WAIT_OBJECT_0;
}
