// Fibers on Windows: the system's own (ConvertThreadToFiber, CreateFiberEx, SwitchToFiber,
// DeleteFiber), with the floating-point state switched too. Each fiber's stack is
// reserved by CreateFiberEx with the system's guard page.
#include "host.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

struct host_fiber {
  void* handle;  // the system's fiber
  host_fiber_fn fn;
  void* arg;
};

namespace {

thread_local host_fiber t_thread_fiber;  // the thread itself, once host_fiber_of_thread ran

void WINAPI fiber_start(void* param) {
  host_fiber* f = static_cast<host_fiber*>(param);
  f->fn(f->arg);
  std::fprintf(stderr, "[host] fiber start routine returned: ending the process\n");
  std::abort();
}

// GetCurrentFiber reads the thread block through gs:[0x20]; g++ takes that inline read
// of a zero-length array for an out-of-bounds access (-Warray-bounds), wrongly.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
void* current_fiber() { return GetCurrentFiber(); }
#pragma GCC diagnostic pop

}  // namespace

host_fiber* host_fiber_of_thread() {
  if (t_thread_fiber.handle == nullptr) {
    void* h = ConvertThreadToFiberEx(nullptr, FIBER_FLAG_FLOAT_SWITCH);
    // Made a fiber elsewhere already: that fiber is the thread's.
    if (h == nullptr && GetLastError() == ERROR_ALREADY_FIBER) h = current_fiber();
    if (h == nullptr) return nullptr;
    t_thread_fiber.handle = h;
  }
  return &t_thread_fiber;
}

host_fiber* host_fiber_create(std::size_t stack_reserve, host_fiber_fn fn, void* arg) {
  host_fiber* f = new host_fiber{nullptr, fn, arg};
  f->handle = CreateFiberEx(0, stack_reserve, FIBER_FLAG_FLOAT_SWITCH, fiber_start, f);
  if (f->handle == nullptr) {
    delete f;
    return nullptr;
  }
  return f;
}

void host_fiber_switch(host_fiber* to) { SwitchToFiber(to->handle); }

void host_fiber_switch_final(host_fiber* to) {
  SwitchToFiber(to->handle);
  std::abort();  // never resumed
}

void host_fiber_delete(host_fiber* f) {
  if (f == nullptr || f == &t_thread_fiber) return;
  DeleteFiber(f->handle);
  delete f;
}
