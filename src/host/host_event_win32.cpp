// Events on Windows: kernel event objects.
#include "host.h"

#include <windows.h>

namespace {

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
