// The contract between the runtime and the translated guest program: the generated
// tables it provides and the runtime entry points that its code calls.
#pragma once
#include "guest_types.h"
#include "ppu_context.h"
#include "host_thread_state.h"

// One row of the generated PPU function table: three 64-bit words. The table ends
// with a zero row; a separate 64-bit word holds the row count.
struct ppu_guest_function_row {
  u64 guest_addr;
  u64 host_fn;  // ppu_host_fn
  u64 name;     // const char* "func_%08X", not used by the runtime
};
static_assert(sizeof(ppu_guest_function_row) == 24);

// Symbols the translated guest program defines (generated with it). Only the product
// executable links them; it hands them to the runtime with ppu_guest_program_set, so
// that tests can run the runtime on tables of their own.
extern "C" const ppu_guest_function_row ppu_guest_function_table[];
extern "C" const u64 ppu_guest_function_count;

// Registration: the runtime keeps the table the product (or a test) gives it.
void ppu_guest_program_set(const ppu_guest_function_row* table, u64 count);

// Globals the translated program reads to decide whether a memory access may be done
// inline (written by the runtime only; plain words that never move).
extern "C" {
extern u8* vm_base;                 // host base of the 4 GiB + 64 KiB guest block
extern u32 vm_bound;                // upper bound of guest addresses; 0 = none
extern u32 vm_read_fast;            // 1: inline loads allowed
extern u32 vm_write_fast;           // 1: inline stores allowed (with vm_read_fast)
extern u32 vm_null_sweep_active;    // nonzero: every store takes the slow path
extern u32 spu_atom_watch_ea;       // nonzero: every store takes the slow path
extern u8* spu_line_bitmap;         // watched 128-byte lines: byte ea>>10, bit (ea>>7)&7
extern u32 gcm_driver_area_base;    // 0x20000000; put word +0x2000, reference word +0x2008
}

// Memory slow paths: every load or store that the inline rule does not allow. Each
// takes its caller's host return address itself (for the diagnostics).
u8 vm_read8(u32 ea);
u16 vm_read16(u32 ea);
u32 vm_read32(u32 ea);
u64 vm_read64(u32 ea);
void vm_write8(u32 ea, u8 value);
void vm_write16(u32 ea, u16 value);
void vm_write32(u32 ea, u32 value);
void vm_write64(u32 ea, u64 value);

// Store-conditionals (lwarx/ldarx are inline: load, then set resv_addr and resv_value).
// Called with the reserved value as `expected`; return 1 when stored, 0 when failed.
u32 ppu_stwcx(u32 ea, u32 expected, u32 value);
u32 ppu_stdcx(u32 ea, u64 expected, u64 value);

// Computed calls: bctr/bctrl through CTR, blrl through an explicit target.
void ppu_icall_gate(ppu_context* ctx);
void ppu_icall_target(ppu_context* ctx, u32 target);

// Firmware call by NID from a translated import stub.
void ppu_hle_call(u32 nid, ppu_context* ctx);

// System call: the number is in r11, the result goes to r3.
void lv2_syscall(ppu_context* ctx);

// Drains the tail-call slot after a call, as translated code does after every call.
VM_FORCEINLINE void ppu_drain_tail_calls(ppu_context* ctx, host_thread_state* s) {
  while (ppu_host_fn next = s->pending_tail_call) {
    s->pending_tail_call = nullptr;
    next(ctx);
  }
}
