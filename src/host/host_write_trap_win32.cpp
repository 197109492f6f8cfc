// The write trap on Windows: a vectored handler added in front of every other (so
// also of the fault handler) takes write faults inside the trapped page, makes the
// page writable with VirtualProtect and sets the trap flag (EFLAGS bit 8) in the
// faulting context; the EXCEPTION_SINGLE_STEP after the write protects it again.
#include "host.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace {

constexpr DWORD k_trap_flag = 0x100;

std::atomic<std::uintptr_t> g_page{0};
std::atomic<host_write_trap_fn> g_on_write{nullptr};
std::atomic<host_write_step_fn> g_on_step{nullptr};
// Threads between a taken fault and its step; the page is writable while it is not 0.
// Changed together with the protection under g_prot_lock.
std::atomic<int> g_pending{0};
std::atomic_flag g_prot_lock = ATOMIC_FLAG_INIT;
// Set between this thread's taken fault and its step.
thread_local int t_stepping = 0;

std::mutex g_arm_lock;
void* g_handler = nullptr;

void prot_lock() {
  while (g_prot_lock.test_and_set(std::memory_order_acquire)) {
  }
}
void prot_unlock() { g_prot_lock.clear(std::memory_order_release); }

bool set_page(std::uintptr_t page, bool writable) {
  DWORD old = 0;
  return VirtualProtect(reinterpret_cast<void*>(page), HOST_TRAP_PAGE, writable ? PAGE_READWRITE : PAGE_READONLY,
                        &old) != 0;
}

LONG CALLBACK on_exception(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  CONTEXT* context = info->ContextRecord;
  if (record->ExceptionCode == EXCEPTION_SINGLE_STEP) {
    if (t_stepping == 0) return EXCEPTION_CONTINUE_SEARCH;
    context->EFlags &= ~k_trap_flag;
    t_stepping = 0;
    if (host_write_step_fn step = g_on_step.load(std::memory_order_acquire)) step();
    prot_lock();
    if (g_pending.fetch_sub(1, std::memory_order_relaxed) == 1) set_page(g_page.load(std::memory_order_relaxed), false);
    prot_unlock();
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  if (record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record->NumberParameters < 2) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  // ExceptionInformation[0] is the kind of access (1: write), [1] the data address.
  std::uintptr_t page = g_page.load(std::memory_order_acquire);
  std::uintptr_t a = record->ExceptionInformation[1];
  if (page == 0 || record->ExceptionInformation[0] != 1 || a < page || a - page >= HOST_TRAP_PAGE) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  host_write_trap_fn on_write = g_on_write.load(std::memory_order_acquire);
  if (on_write == nullptr || !on_write(reinterpret_cast<void*>(a), record->ExceptionAddress)) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  prot_lock();
  // A fault while this thread's own step is pending counts no second time.
  if (t_stepping == 0) g_pending.fetch_add(1, std::memory_order_relaxed);
  set_page(page, true);
  prot_unlock();
  t_stepping = 1;
  context->EFlags |= k_trap_flag;
  return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

bool host_write_trap_arm(void* page_addr, host_write_trap_fn on_write, host_write_step_fn on_step) {
  std::lock_guard<std::mutex> lock(g_arm_lock);
  auto page = reinterpret_cast<std::uintptr_t>(page_addr) & ~(HOST_TRAP_PAGE - 1);
  // Added (again) in front, so that it stays before a fault handler installed earlier.
  if (g_handler != nullptr) RemoveVectoredExceptionHandler(g_handler);
  g_handler = AddVectoredExceptionHandler(1, on_exception);
  if (g_handler == nullptr) return false;
  prot_lock();
  std::uintptr_t old = g_page.exchange(0, std::memory_order_acq_rel);
  if (old != 0) set_page(old, true);
  g_on_write.store(on_write, std::memory_order_release);
  g_on_step.store(on_step, std::memory_order_release);
  bool ok = set_page(page, false);
  if (ok) g_page.store(page, std::memory_order_release);
  prot_unlock();
  return ok;
}

void host_write_trap_disarm() {
  std::lock_guard<std::mutex> lock(g_arm_lock);
  prot_lock();
  std::uintptr_t old = g_page.exchange(0, std::memory_order_acq_rel);
  if (old != 0) set_page(old, true);
  prot_unlock();
}

int host_write_trap_pending() { return g_pending.load(std::memory_order_relaxed); }
