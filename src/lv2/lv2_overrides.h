// The core override handlers: the firmware's user-level calls that the runtime serves
// itself, registered in the override table (ahead of the main registry) at start-up.
#pragma once
#include "guest_program.h"

// Registers the rows in their order (the first row of a NID wins). Runs once on the
// main thread, after the main registry and before the file-call overrides.
void ppu_hle_register_overrides();

// Handlers of the rows (the caller's context; each writes r3).
void sys_ppu_thread_get_id(ppu_context* ctx);
void sys_ppu_thread_create(ppu_context* ctx);
void sys_ppu_thread_exit(ppu_context* ctx);
