// The guest function table: guest code address -> translated host function, and the
// reverse question the diagnostics ask (which guest function holds a host address).
#pragma once
#include "guest_program.h"

// Inserts or replaces one mapping.
void ppu_ftab_insert(u32 guest, ppu_host_fn fn);
// Inserts every row of the guest program's table (ppu_guest_program_set) in order.
void ppu_ftab_register_all();
// The host function for a guest code address, null when absent.
ppu_host_fn ppu_ftab_lookup(u32 guest);
// Incremented on every insertion or replacement; caches of hits compare it.
u32 ppu_ftab_generation();
// Highest guest address of the generated table + 0x10000 (0x600000 for an empty table).
u32 ppu_code_top();
// Guest function whose host code contains `host_addr`; 0 below every translated function.
u32 ppu_guest_fn_of_host_ra(u64 host_addr);
// " func_%08X+0x%llX" for the caller's first host frames that lie in translated code.
void ppu_host_backtrace_text(char (&text)[300]);
