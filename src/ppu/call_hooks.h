// Services of later subsystems that both guest entries into the runtime reach: the
// firmware-call dispatcher (ppu_hle_call) and the system-call entry (lv2_syscall).
// Every slot is null until its subsystem installs it at start-up, before the guest
// runs; a null slot is skipped.
#pragma once
#include "guest_program.h"

struct ppu_call_hooks {
  // cellGcm_pump_handlers: runs due GCM handlers on this thread (or starts their
  // thread). Called on every firmware call and on system calls 141 and 142.
  // Filled by the GCM library.
  void (*pump_handlers)();
  // ppu_thread_note_call_site: records the guest function that made a call as the
  // calling thread's last call site. Only when set is the function looked up.
  // Filled by the PPU thread table.
  void (*note_call_site)(ppu_context* ctx, u32 guest_fn);
};
extern ppu_call_hooks g_ppu_call_hooks;
