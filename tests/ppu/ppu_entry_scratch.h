// Test hygiene of the loader, entry and guest-call tests: they load executables and
// write guest memory at the addresses the fixtures use. Under Wine every test of the
// folder runs in one process, so each of these tests puts back what it changed (guest
// bytes zeroed, loader records and the calling thread's current context cleared) and
// the folder's other tests find fresh memory whatever the order.
#pragma once
#include <cstring>

#include "host/host.h"
#include "guest_kit.h"
#include "ppu/loader.h"
#include "ppu/ppu_run.h"
#include "ppu/vm.h"

struct ppu_entry_scratch {
  ppu_entry_scratch() { reset(); }
  ~ppu_entry_scratch() { reset(); }
  ppu_entry_scratch(const ppu_entry_scratch&) = delete;
  ppu_entry_scratch& operator=(const ppu_entry_scratch&) = delete;

  static void reset() {
    kit_guest_space();
    struct range {
      u32 start;
      u32 size;
    } ranges[] = {
        {0x10000, 0x40000},      // fixture segments, OPDs and fake code addresses
        {0x300000, 0x500000},    // the hostile-range and zero-size fixtures' targets
        {0x0FEF0000, 0x10000},   // the top of the main stack window (argument area)
        {0x10F00000, 0x100000},  // the TLS window
        {0xFFFFF000, 0x1000},    // the top of the guest space
    };
    for (const range& r : ranges) {
      host_vm_commit(vm_ptr(r.start), r.size);
      std::memset(vm_ptr(r.start), 0, r.size);
    }
    ppu_loaded_segments.clear();
    ppu_tls_template = {};
    ppu_primary_priority = PPU_PRIORITY_DEFAULT;
    ppu_tls_cursor.store(0);
    g_ppu_loader_hooks = {};
    host_thread()->current_ctx = nullptr;
  }
};
