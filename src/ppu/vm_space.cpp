// The guest block: its reservation, the shared globals, the commit-on-touch fault
// handler and the fast-path flags of the translated program's inline accesses.
#include "host/host.h"
#include "ppu/vm.h"

#include <atomic>
#include <mutex>

#include "ppu/env_switch.h"

extern "C" {
u8* vm_base = nullptr;
u32 vm_bound = 0;
u32 vm_read_fast = 1;
u32 vm_write_fast = 1;
u32 vm_null_sweep_active = 0;
u32 spu_atom_watch_ea = 0;
u8* spu_line_bitmap = nullptr;
u32 gcm_driver_area_base = 0x20000000;
}

vm_side_hooks g_vm_side_hooks = {};

namespace {

// Switches that send every load (and so every store) through the slow paths.
constexpr const char* k_read_switches[] = {
    "PPU_RWATCH", "PPU_FORCE_READ_ADDR", "QOPH_RWATCH", "PPU_RVAL",
    "PPU_RVAL64", "PPU_HOTMAP",          "PPU_HOTREAD", "PPU_SPINBT",
};
// Switches that send every store through the slow paths.
constexpr const char* k_write_switches[] = {"PPU_WVAL", "PPU_WWATCH", "PT"};

std::once_flag g_reserve_once;
bool g_reserved = false;

struct vm_fastpath_boot {
  vm_fastpath_boot() { vm_fastpath_init(); }
} g_vm_fastpath_boot;

}  // namespace

void vm_fastpath_init() {
  u32 read_fast = 1;
  for (const char* name : k_read_switches) {
    if (env_present(name)) read_fast = 0;
  }
  u32 write_fast = 1;
  for (const char* name : k_write_switches) {
    if (env_present(name)) write_fast = 0;
  }
  vm_read_fast = read_fast;
  vm_write_fast = write_fast;
}

bool vm_reserve() {
  std::call_once(g_reserve_once, [] {
    void* p = host_vm_reserve(VM_RESERVE_SIZE);
    if (p == nullptr) return;
    vm_base = static_cast<u8*>(p);
    vm_bound = 0;
    g_reserved = true;
  });
  return g_reserved;
}

bool vm_fault_handler(void* fault_addr) {
  u8* base = vm_base;
  if (base == nullptr) return false;
  auto a = reinterpret_cast<std::uintptr_t>(fault_addr);
  auto b = reinterpret_cast<std::uintptr_t>(base);
  if (a < b || a - b >= VM_RESERVE_SIZE) return false;
  // A guard page must stay protected: the overflow is reported, then the fault goes on.
  if (auto guard = g_vm_side_hooks.stack_guard_fault; guard && a - b < VM_GUEST_SPACE && guard(static_cast<u32>(a - b)))
    return false;
  // Only memory not committed yet is taken (first touch, Windows); a fault on a
  // committed page is a protection fault (a read-only or guard page) and goes on to
  // the next handler, so the store never lands.
  return host_vm_commit_reserved(fault_addr);
}
