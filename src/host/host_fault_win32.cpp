// The fault handler on Windows: a vectored exception handler, first in line, that
// offers access violations to the installed function with the faulting data address.
#include "host.h"

#include <windows.h>

#include <atomic>
#include <mutex>

namespace {

std::atomic<host_fault_fn> g_fault_fn{nullptr};
std::once_flag g_installed;

LONG CALLBACK host_fault_on_exception(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  if (record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record->NumberParameters < 2) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  host_fault_fn fn = g_fault_fn.load(std::memory_order_acquire);
  // ExceptionInformation[0] is the kind of access, [1] the data address.
  void* addr = reinterpret_cast<void*>(record->ExceptionInformation[1]);
  if (fn != nullptr && fn(addr)) return EXCEPTION_CONTINUE_EXECUTION;
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void host_fault_handler_install(host_fault_fn fn) {
  g_fault_fn.store(fn, std::memory_order_release);
  std::call_once(g_installed, [] { AddVectoredExceptionHandler(1, host_fault_on_exception); });
}

void host_fault_passed_hook_install(host_fault_passed_fn) {
  // A fault passed on reaches the unhandled-exception filter, where the crash paths
  // run on Windows.
}
