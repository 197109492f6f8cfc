// The guest function table: guest code address -> translated host function, and the
// reverse question the diagnostics ask (which guest function holds a host address).
#pragma once
#include <atomic>

#include "guest_program.h"
#include "ppu/ppu_limits.h"

// Inserts or replaces one mapping; a null function is refused with a capped report.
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

// The nearest translated function at or below `host_addr`: its guest address and the
// distance above its host entry. False when the address lies below every function.
bool ppu_ftab_nearest(u64 host_addr, u32* guest, u64* distance);
// Occupied slots (the insertion count).
u32 ppu_ftab_count();
// Empties the table, forgets the reverse map, the code top and the calling thread's
// memo. For tests and re-initialisation only: no guest code may be running.
void ppu_ftab_reset();

// The generation counter itself, for the computed-call cache test (relaxed loads).
extern std::atomic<u32> g_ppu_ftab_generation;

// The native copy that QOPH_MEMFIX installs in place of guest function 0x0036FA74.
void ppu_memfix_copy(ppu_context* ctx);
