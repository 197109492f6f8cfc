// PPU reservations: the registry of contexts that take part, and the kills that the
// store protocol and the SPU side run.
#pragma once
#include "guest_program.h"
#include "ppu/ppu_limits.h"

// Adds a context to the reservation registry (before it runs translated code).
void ppu_resv_register_ctx(ppu_context* ctx);
// Takes away every held reservation on the aligned word of ea.
void ppu_resv_store_kill(u32 ea);
// Takes away every held reservation in the 128-byte line of ea except the calling
// thread's own; returns the calling thread's current_ctx.
ppu_context* ppu_resv_line_kill(u32 ea);

// PPU_RESV_STORE (host stores take away reservations on their word); resolved at the
// first registration, off before it.
bool ppu_resv_store_on();
// Registered contexts.
int ppu_resv_registered_count();
// Forgets every registered context and re-reads the switches. For tests only: no
// registered context may be running guest code.
void ppu_resv_reset();
