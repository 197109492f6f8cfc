// The process library's process calls: exit (also behind system calls 3 and 22), the
// fixed queries, the trap message, once-only initialisation, random numbers and the
// parameter block.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "host/host.h"
#include "lv2/sys_prx.h"
#include "ppu/console.h"
#include "ppu/env_switch.h"
#include "ppu/guest_call.h"
#include "ppu/ppu_diag.h"
#include "ppu/store_protocol.h"
#include "ppu/vm.h"

namespace {

std::atomic<bool> g_exit_recorded{false};
std::atomic<int> g_exit_code{0};
diag_budget g_once_reports;

// Control words whose first caller's init is still running, with that caller's host
// thread (a recursive once from inside the init must not wait for itself). Guarded by
// the heap lock; g_once_done wakes the callers that wait for one to finish.
struct once_running {
  u32 ctrl;
  std::thread::id runner;
};
std::vector<once_running> g_once_running;
std::condition_variable_any g_once_done;

struct heap_lock_ref {
  void lock() { sys_heap_lock(); }
  void unlock() { sys_heap_unlock(); }
};

[[noreturn]] void park_forever() {
  for (;;) host_sleep_ms(1000);
}

}  // namespace

void sys_process_exit(u32 code) {
  g_exit_code.store(static_cast<int>(code));
  g_exit_recorded.store(true);
  std::fprintf(stdout, "[sysPrxForUser] sys_process_exit(code=%d)\n", static_cast<int>(code));
  if (env_present("TOLVANE_HOLD")) {
    std::fflush(stdout);
    park_forever();
  }
  if (!env_present("QOPH_NOEXIT")) stdio_exit_process(static_cast<int>(code));  // flushes both streams first
  std::fprintf(stdout, "[sysPrxForUser] sys_process_exit IGNORED (QOPH_NOEXIT) -- parking thread\n");
  std::fflush(stdout);
  park_forever();
}

bool sys_process_recorded_exit_code(int* code) {
  if (!g_exit_recorded.load()) return false;
  *code = g_exit_code.load();
  return true;
}

u64 sys_process_exit_hle(SYS_PRX_ARGS) { sys_process_exit(lo32(a3)); }

u64 sys_process_getpid(SYS_PRX_ARGS) { return LV2_PROCESS_ID; }

u64 sys_process_get_number_of_object(SYS_PRX_ARGS) {
  if (lo32(a4) != 0) vm_store32_hle(lo32(a4), 0);
  return 0;
}

u64 sys_lwmutex_reset_all(SYS_PRX_ARGS) { return 0; }

u64 _sys_trap_process(SYS_PRX_ARGS) {
  char text[PRX_PRINTF_BUFFER];
  if (lo32(a3) == 0)
    std::strcpy(text, "(trap)\n");
  else
    vm_read_cstring(lo32(a3), text, sizeof text);
  std::printf("[PS3] %s", text);
  return 0;
}

u64 sys_ppu_thread_once(SYS_PRX_ARGS) {
  const u32 ctrl = lo32(a3);
  const u32 init = lo32(a4);
  if (ctrl == 0) return lv2_code(CELL_EINVAL);
  heap_lock_ref lock;
  std::unique_lock<heap_lock_ref> g(lock);
  if (vm_base == nullptr) return 0;
  if (be_load32(vm_ptr(ctrl)) != 0) {
    // A later caller: returns once the first caller's init has returned.
    const auto self = std::this_thread::get_id();
    g_once_done.wait(g, [&] {
      for (const once_running& r : g_once_running)
        if (r.ctrl == ctrl && r.runner != self) return false;
      return true;
    });
    return 0;
  }
  vm_store32_hle(ctrl, 1);
  g_once_running.push_back(once_running{ctrl, std::this_thread::get_id()});
  g.unlock();
  if (init != 0 && g_guest_caller != nullptr) {
    if (g_once_reports.take(PRX_ONCE_REPORTS))
      std::fprintf(stderr, "[sysPrxForUser] sys_ppu_thread_once: running init 0x%08X (ctrl 0x%08X)\n", init, ctrl);
    g_guest_caller(init, 0, 0, 0, 0, 0, 0, 0, 0);
  }
  g.lock();
  for (std::size_t i = 0; i < g_once_running.size(); i++)
    if (g_once_running[i].ctrl == ctrl) {
      g_once_running[i] = g_once_running.back();
      g_once_running.pop_back();
      break;
    }
  g.unlock();
  g_once_done.notify_all();
  return 0;
}

u64 sys_prx_exitspawn_with_level(SYS_PRX_ARGS) {
  std::puts("[sysPrxForUser] sys_prx_exitspawn_with_level() - no-op");
  return 0;
}

u64 sys_prx_get_module_id_by_name(SYS_PRX_ARGS) {
  char name[256];
  if (lo32(a3) == 0)
    std::strcpy(name, "(null)");
  else
    vm_read_cstring(lo32(a3), name, sizeof name);
  std::printf("[sysPrxForUser] sys_prx_get_module_id_by_name('%s')\n", name);
  if (lo32(a5) != 0 && vm_base != nullptr) be_store32(vm_ptr(lo32(a5)), 0);
  return lv2_code(PRX_NO_MODULE);
}

u64 sys_get_random_number(SYS_PRX_ARGS) {
  const u32 buf = lo32(a3);
  if (buf == 0 || a4 == 0 || vm_base == nullptr) return lv2_code(CELL_EFAULT);
  // The range is cut at the top of the guest space.
  const u64 room = 0x100000000ull - buf;
  const std::size_t size = static_cast<std::size_t>(a4 < room ? a4 : room);
  if (!host_random_bytes(vm_ptr(buf), size))
    for (std::size_t i = 0; i < size; i++) vm_ptr(buf)[i] = static_cast<u8>(std::rand());
  return 0;
}

u64 sys_process_get_paramsfo(SYS_PRX_ARGS) {
  const u32 buf = lo32(a3);
  if (buf == 0 || vm_base == nullptr) return lv2_code(CELL_EFAULT);
  std::memset(vm_ptr(buf), 0, PRX_PARAMSFO_SIZE);
  return 0;
}
