// Diagnostics of the memory and call paths: the capped-report helper every module
// uses, the guest-state dumps, and the watches the slow paths call.
#pragma once
#include <atomic>
#include <cstddef>

#include "guest_program.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_limits.h"

// A report budget: the first N occurrences print. Counts atomically so that the
// sanitizers stay quiet; under races a line may still print once more or less.
struct diag_budget {
  std::atomic<u32> seen{0};
  // The occurrence number of this call, counted from 0.
  u32 next() { return seen.fetch_add(1, std::memory_order_relaxed); }
  // True for the first `limit` calls.
  bool take(u32 limit) {
    if (seen.load(std::memory_order_relaxed) >= limit) return false;
    return next() < limit;
  }
};

// A sampled report: the 1st, (period+1)th, (2*period+1)th ... occurrence prints.
struct diag_every {
  std::atomic<u64> seen{0};
  // The occurrence number of this call (counted from 1) when it is to print, else 0.
  u64 take(u64 period) {
    u64 n = seen.fetch_add(1, std::memory_order_relaxed) + 1;
    return (n - 1) % period == 0 ? n : 0;
  }
};

// The dumps: callable from any thread; each takes a short tag naming the caller's
// situation (null prints "?"), writes each line with one call and never fails.
// Guest-state block of a context ("[GSTACK:%s] ..."): registers, raw stack words, the
// back chain and a scan of the stack, return addresses named "func_%08X+0x%X" after
// the guest functions of the generated table. Nothing without a context or guest memory.
void ppu_guest_stack_dump(const ppu_context* ctx, const char* tag);
// "[CHAIN:%s]" and the guest functions of up to 48 host frames of the caller.
void ppu_chain_dump(const char* tag);
// Writes into text (size bytes, terminated) "func_%08X+0x%llX" for the caller's
// innermost host frame (of 24) within 0x20000 bytes of a translated function, else "?".
void ppu_func_name_of_host_ra(char* text, std::size_t size);
// "[HOSTBT %s]" and " %08X+%llX" (guest function, distance) for each of the caller's
// host frames (up to 48) within 5,119 bytes of a translated function; flushes.
void host_backtrace_dump(const char* tag);
// "[GCS:%s] host rva:" with each host frame's module offset (and its translated
// function as "(f_%08X)"), then "[GCS:%s] host-bt->guest:" with the translated
// functions of the frames, one repeated in a row named once; flushes.
void ppu_guest_callstack_dump(const char* tag);

// The guard page: reports every host write into the 4 KiB host page of guest address
// ea ("[GUARD] WRITE ..."), lets it land by single-stepping it, and reports a write
// that clears the word at ea ("[GUARD] CLEARED ..."). Only the first call with guest
// memory reserved acts; the guard stays for the life of the process.
void ppu_guard_arm(u32 ea);
// The memory diagnostics that need a loaded image (the loader's seam): the guard of
// PPU_GUARD_EA, and the hold threads of PPU_POKE8 (bytes), PPU_POKE (words, through
// vm_write32) and PPU_KEEP_EA (a range restored from its snapshot), each rewriting
// its memory every 2 ms for the life of the process. Nothing without guest memory.
void ppu_image_diagnostics_start();
// Ends the hold threads and waits for them. For tests only.
void ppu_hold_stop();
// The write trap's callbacks: the fault (data and instruction address; false when
// this thread is already inside it, so the fault is passed on) and its single step.
bool ppu_guard_fault_handler(void* data_addr, void* insn_addr);
void ppu_guard_step_handler();
// Removes the guard, lets ppu_guard_arm act once more and restarts its report
// budgets. For tests only.
void ppu_guard_forget();
// Host frames of the caller as module offsets after `prefix` (" %llX" each), then a
// line feed; at most `max_frames`.
void ppu_host_rva_line(const char* prefix, int max_frames);
// The calling guest function of a slow path, from its host return address.
u32 ppu_diag_guest_fn(const void* ra);

// Watches of the slow paths (each does nothing unless its switch is set).
struct ppu_diag_switches {
  u32 rwatch_lo, rwatch_len;        // PPU_RWATCH (len 0: off)
  u32 force_read_on, force_read_addr, force_read_val;  // PPU_FORCE_READ_ADDR/_VAL
  u32 hotmap;                       // PPU_HOTMAP
  u32 qrwatch_on, qrwatch_lo;       // QOPH_RWATCH: [lo, lo + 128)
  u32 rval_on, rval;                // PPU_RVAL
  u32 rval64_on, rval64;            // PPU_RVAL64 (either half)
  u32 pt_on, pt_value;              // PT: the truncation tracker
  u32 wval, wval_lo, wval_hi;       // PPU_WVAL (0: off) in [PPU_WVAL_LO, PPU_WVAL_HI)
  char wval_gate[DIAG_GATE_PATH];   // PPU_WVAL_GATE ("" : no gate)
  u32 wwatch_ea;                    // PPU_WWATCH as given (0: off)
  u32 wwatch_lo, wwatch_hi;         // its window [lo, hi); hi 0: off
  u32 wwatch_max;                   // PPU_WWATCH_MAX (0: no cap)
  u32 ww_guard;                     // PPU_WW_GUARD (with PPU_WWATCH)
  u32 write_watch_any;              // a write-side switch is set (the slow stores call the watch)
};
// Resolved on first use (inline: the slow stores test it); tests may re-read them
// with ppu_diag_reload.
extern env_switch_table<ppu_diag_switches> g_ppu_diag;
// Nonzero while the write-watch hook may have work: 1 before the switches are
// resolved, then whether a write watch is configured. Read by every slow store.
extern std::atomic<u32> g_ppu_write_watch_gate;
ppu_diag_switches ppu_diag_read();  // reads the environment
inline const ppu_diag_switches& ppu_diag() { return g_ppu_diag.get(ppu_diag_read); }
void ppu_diag_reload();

// Read watch of an 8/16/32-bit slow read (width in bytes): PPU_RWATCH, the hot map,
// QOPH_RWATCH, PPU_RVAL and the truncation tracker's read-back.
void vm_read_watch(u32 ea, u32 width, u32 value, const void* ra);
// Read watch of a 64-bit slow read: the hot map and PPU_RVAL64.
void vm_read_watch64(u32 ea, u64 value, const void* ra);
// PPU_HOTMAP: one sample of a slow read (width in bytes); the 32-bit reads have a map
// of their own. Prints the two hottest addresses every 8,000,000 (32-bit: 20,000,000)
// samples and starts counting again.
void vm_hotmap_sample(u32 ea, u32 width);
void vm_hotmap_reset();
// PT, the truncation tracker: a slow store of `width` bytes (1 or 4; step 4 of the
// slow store) arms or disarms its word; a 32-bit slow read of an armed word that
// returns the value prints "[PT-HIT]" and disarms it.
void vm_trunc_track_store(u32 ea, u32 value, u32 width);
void vm_trunc_track_read(u32 ea, u32 value);
u32 vm_trunc_tracked();  // words recorded so far (at most 256)
void vm_trunc_reset();
// Write watch of a slow-path store or a store-conditional success (width in bytes).
void vm_write_watch(u32 ea, u32 value, u32 width, const void* ra);
// Write watch of a host store inside the PPU_WWATCH window.
void vm_write_watch_hle(u32 ea, u64 value, u32 width);
