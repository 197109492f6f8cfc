// The write trap on Linux: the trapped page is read-only; the fault-signal entry
// offers each fault to it first (host_write_trap_offer). A taken write sets the trap
// flag (EFLAGS bit 8) in the signal context, so the write re-runs on a writable page
// and the next instruction boundary raises SIGTRAP, where the page is protected again.
#include "host.h"
#include "host_internal.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

namespace {

constexpr greg_t k_trap_flag = 0x100;

std::atomic<std::uintptr_t> g_page{0};
std::atomic<host_write_trap_fn> g_on_write{nullptr};
std::atomic<host_write_step_fn> g_on_step{nullptr};
// Threads between a taken fault and its step; the page is writable while it is not 0.
// Changed together with the protection under g_prot_lock, a spin lock, since both
// sides run in signal handlers.
std::atomic<int> g_pending{0};
std::atomic_flag g_prot_lock = ATOMIC_FLAG_INIT;
// Set between this thread's taken fault and its step.
thread_local int t_stepping = 0;

std::mutex g_arm_lock;
bool g_trap_signal_taken = false;
struct sigaction g_previous_trap;

void prot_lock() {
  while (g_prot_lock.test_and_set(std::memory_order_acquire)) {
  }
}
void prot_unlock() { g_prot_lock.clear(std::memory_order_release); }

void set_page(std::uintptr_t page, bool writable) {
  mprotect(reinterpret_cast<void*>(page), HOST_TRAP_PAGE, writable ? PROT_READ | PROT_WRITE : PROT_READ);
}

void chain_previous_trap(int sig, siginfo_t* info, void* context) {
  const struct sigaction& previous = g_previous_trap;
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(sig, info, context);
  } else if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler != SIG_DFL &&
             previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
    previous.sa_handler(sig);
  } else if (previous.sa_handler != SIG_IGN) {
    sigaction(sig, &previous, nullptr);
    raise(sig);
  }
}

void on_trap_signal(int sig, siginfo_t* info, void* context) {
  int saved_errno = errno;
  if (t_stepping == 0) {
    chain_previous_trap(sig, info, context);
    errno = saved_errno;
    return;
  }
  auto* uc = static_cast<ucontext_t*>(context);
  uc->uc_mcontext.gregs[REG_EFL] &= ~k_trap_flag;
  t_stepping = 0;
  if (host_write_step_fn step = g_on_step.load(std::memory_order_acquire)) step();
  prot_lock();
  if (g_pending.fetch_sub(1, std::memory_order_relaxed) == 1) {
    set_page(g_page.load(std::memory_order_relaxed), false);
  }
  prot_unlock();
  errno = saved_errno;
}

}  // namespace

bool host_write_trap_offer(void* addr, void* ucontext) {
  std::uintptr_t page = g_page.load(std::memory_order_acquire);
  auto a = reinterpret_cast<std::uintptr_t>(addr);
  if (page == 0 || a < page || a - page >= HOST_TRAP_PAGE || ucontext == nullptr) return false;
  host_write_trap_fn on_write = g_on_write.load(std::memory_order_acquire);
  auto* uc = static_cast<ucontext_t*>(ucontext);
  void* insn = reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
  if (on_write == nullptr || !on_write(addr, insn)) return false;
  prot_lock();
  // A fault while this thread's own step is pending counts no second time.
  if (t_stepping == 0) g_pending.fetch_add(1, std::memory_order_relaxed);
  set_page(page, true);
  prot_unlock();
  t_stepping = 1;
  uc->uc_mcontext.gregs[REG_EFL] |= k_trap_flag;
  return true;
}

bool host_write_trap_arm(void* page_addr, host_write_trap_fn on_write, host_write_step_fn on_step) {
  std::lock_guard<std::mutex> lock(g_arm_lock);
  auto page = reinterpret_cast<std::uintptr_t>(page_addr) & ~(HOST_TRAP_PAGE - 1);
  if (!g_trap_signal_taken) {
    struct sigaction action = {};
    action.sa_sigaction = on_trap_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGTRAP, &action, &g_previous_trap) != 0) return false;
    g_trap_signal_taken = true;
  }
  host_fault_signals_take();
  prot_lock();
  std::uintptr_t old = g_page.exchange(0, std::memory_order_acq_rel);
  if (old != 0) set_page(old, true);
  g_on_write.store(on_write, std::memory_order_release);
  g_on_step.store(on_step, std::memory_order_release);
  bool ok = mprotect(reinterpret_cast<void*>(page), HOST_TRAP_PAGE, PROT_READ) == 0;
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
