// The product's wiring of start-up's seams (see boot_wiring.h). A subsystem whose
// header is not in this tree yet keeps its slots null; start-up then skips that step
// (or, for the loader and the entry call, reports the failure the step describes).
#include "boot/boot_wiring.h"

#include "boot/boot.h"
#include "host/host.h"
#include "ppu/ftab.h"
#include "ppu/vm.h"

#if __has_include("hle/hle.h")
#include "hle/hle.h"
#define BOOT_WIRE_HLE 1
#endif
#if __has_include("lv2/lv2.h")
#include "lv2/lv2.h"
#define BOOT_WIRE_LV2 1
#endif
#if __has_include("ppu/loader.h")
#include "ppu/loader.h"
#define BOOT_WIRE_LOADER 1
#endif
#if __has_include("ppu/ppu_run.h")
#include "ppu/ppu_run.h"
#define BOOT_WIRE_RUN 1
#endif
#if __has_include("ppu/guest_call.h")
#include "ppu/guest_call.h"
#define BOOT_WIRE_GUEST_CALL 1
#endif

static void install_vm_fault_handler() { host_fault_handler_install(vm_fault_handler); }

#ifdef BOOT_WIRE_GUEST_CALL
static void install_guest_caller() { g_guest_caller = guest_call_thunk; }
#endif

void boot_wire_runtime() {
  boot_hooks& h = g_boot_hooks;
  h.install_fault_handler = install_vm_fault_handler;
  h.reserve_guest_space = vm_reserve;
  h.ftab_register_all = ppu_ftab_register_all;
#ifdef BOOT_WIRE_HLE
  h.hle_init = ppu_hle_init;
  h.hle_register_stubs = ppu_hle_register_stubs;
#endif
#ifdef BOOT_WIRE_LV2
  h.lv2_init = lv2_init;
#endif
#ifdef BOOT_WIRE_LOADER
  h.load_elf = ppu_load_elf;
#endif
#ifdef BOOT_WIRE_RUN
  h.run_entry = ppu_run;
#endif
#ifdef BOOT_WIRE_GUEST_CALL
  h.install_guest_caller = install_guest_caller;
#endif
}
