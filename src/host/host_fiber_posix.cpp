// Fibers on Linux: ucontext switches over stacks mapped here, each with a no-access
// guard page below it. The sanitizers cannot see a context switch by themselves: every
// switch is announced to the address sanitizer (so it knows which stack is live and
// keeps each fiber's fake frames apart) and to the thread sanitizer (so each fiber has
// its own history).
#include "host.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define HOST_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define HOST_FIBER_TSAN 1
#endif

struct host_fiber {
  ucontext_t uc;
  void* map;            // the whole mapping (guard page first); null for a thread's own fiber
  std::size_t map_size;
  const void* stack_lo;  // lowest usable stack byte, for the address sanitizer
  std::size_t stack_size;
  host_fiber_fn fn;
  void* arg;
  void* fake_stack;      // the address sanitizer's fake frames of this fiber while it is switched out
  void* tsan_fiber;      // the thread sanitizer's record of this fiber
};

namespace {

thread_local host_fiber t_thread_fiber;  // the thread itself, once host_fiber_of_thread ran
thread_local bool t_thread_fiber_made = false;
thread_local host_fiber* t_current = nullptr;   // the fiber this thread runs
thread_local host_fiber* t_previous = nullptr;  // the fiber that switched to it

// Before leaving `from` for `to`: a null `save` says `from` is never resumed.
void announce_leave(host_fiber* from, host_fiber* to, bool final) {
#ifdef HOST_FIBER_ASAN
  __sanitizer_start_switch_fiber(final ? nullptr : &from->fake_stack, to->stack_lo, to->stack_size);
#else
  (void)from;
  (void)final;
#endif
#ifdef HOST_FIBER_TSAN
  __tsan_switch_to_fiber(to->tsan_fiber, 0);
#else
  (void)to;
#endif
}

// On arrival in `self`: the stack left behind is recorded on the fiber that left it
// (this is how a thread's own stack bounds become known).
void announce_arrival(host_fiber* self) {
#ifdef HOST_FIBER_ASAN
  const void* lo = nullptr;
  std::size_t size = 0;
  __sanitizer_finish_switch_fiber(self != nullptr ? self->fake_stack : nullptr, &lo, &size);
  if (t_previous != nullptr && t_previous->map == nullptr) {
    t_previous->stack_lo = lo;
    t_previous->stack_size = size;
  }
#else
  (void)self;
#endif
}

void fiber_start(unsigned hi, unsigned lo) {
  host_fiber* f = reinterpret_cast<host_fiber*>((static_cast<std::uintptr_t>(hi) << 32) | lo);
  announce_arrival(nullptr);
  f->fn(f->arg);
  std::fprintf(stderr, "[host] fiber start routine returned: ending the process\n");
  std::abort();
}

}  // namespace

host_fiber* host_fiber_of_thread() {
  if (!t_thread_fiber_made) {
    t_thread_fiber = host_fiber{};
#ifdef HOST_FIBER_TSAN
    t_thread_fiber.tsan_fiber = __tsan_get_current_fiber();
#endif
    t_thread_fiber_made = true;
    t_current = &t_thread_fiber;
  }
  return &t_thread_fiber;
}

host_fiber* host_fiber_create(std::size_t stack_reserve, host_fiber_fn fn, void* arg) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t stack = (stack_reserve + page - 1) / page * page;
  const std::size_t size = stack + page;
  void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                   -1, 0);
  if (map == MAP_FAILED) return nullptr;
  if (mprotect(map, page, PROT_NONE) != 0) {
    munmap(map, size);
    return nullptr;
  }
  host_fiber* f = new host_fiber{};
  f->map = map;
  f->map_size = size;
  f->stack_lo = static_cast<char*>(map) + page;
  f->stack_size = stack;
  f->fn = fn;
  f->arg = arg;
  if (getcontext(&f->uc) != 0) {
    munmap(map, size);
    delete f;
    return nullptr;
  }
  f->uc.uc_stack.ss_sp = const_cast<void*>(f->stack_lo);
  f->uc.uc_stack.ss_size = stack;
  f->uc.uc_link = nullptr;
  const std::uintptr_t bits = reinterpret_cast<std::uintptr_t>(f);
  makecontext(&f->uc, reinterpret_cast<void (*)()>(fiber_start), 2, static_cast<unsigned>(bits >> 32),
              static_cast<unsigned>(bits & 0xFFFFFFFFu));
#ifdef HOST_FIBER_TSAN
  f->tsan_fiber = __tsan_create_fiber(0);
#endif
  return f;
}

void host_fiber_switch(host_fiber* to) {
  host_fiber* from = t_current;
  t_previous = from;
  t_current = to;
  announce_leave(from, to, false);
  swapcontext(&from->uc, &to->uc);
  announce_arrival(from);
}

void host_fiber_switch_final(host_fiber* to) {
  host_fiber* from = t_current;
  t_previous = from;
  t_current = to;
  announce_leave(from, to, true);
  setcontext(&to->uc);
  std::abort();  // setcontext returns only on failure
}

void host_fiber_delete(host_fiber* f) {
  if (f == nullptr || f->map == nullptr) return;
#ifdef HOST_FIBER_TSAN
  __tsan_destroy_fiber(f->tsan_fiber);
#endif
  munmap(f->map, f->map_size);
  delete f;
}
