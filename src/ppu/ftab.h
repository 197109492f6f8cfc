// The guest function table: guest code address -> translated host function.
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
