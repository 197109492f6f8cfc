// What the GCM library's own files share: the switches, the guest copies of host
// records, and the record clears that Init and Terminate run.
#pragma once
#include "gcm/gcm.h"
#include "guest_endian.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_diag.h"

// The library's switches, read once (tests re-read them through gcm_test_reset).
struct gcm_switches {
  bool default_ctx_repoint;  // GCM_DEFAULT_CTX_REPOINT set (any value)
  bool spu_put_kick;         // HALYARD_GCM_SPU_PUT_KICK exactly "1"
  bool verbose;              // PS3_VERBOSE (unset: standard error is not a terminal)
  bool rsx_debug;            // SYS_RSX_DBG set
  u32 dmactl_offset;         // SYS_RSX_DMACTL_OFF (strtol, base 0), default 64
  // Frame pacing.
  bool prepare_flip_only;    // GCM_PREPARE_FLIP_ONLY non-zero (atoi)
  bool flipcb_ontick;        // GCM_FLIPCB_ONTICK set (any value)
  bool adaptive_pacing;      // HALYARD_GCM_FLIP_PACING exactly "adaptive"
  bool flip_needs_fifo;      // GCM_FLIP_NEEDS_FIFO non-zero (atoi)
  bool handler_thread;       // GCM_HANDLER_THREAD non-empty, not beginning with '0'
  bool handlerfix;           // QOPH_HANDLERFIX set
  bool ppu_put_kick;         // HALYARD_GCM_PPU_PUT_KICK exactly "1"
  bool fifo_kick;            // GCM_FIFO_KICK unset or not beginning with '0'
  bool perf;                 // PERF non-zero (atoi)
  bool reflog;               // GCM_REFLOG set
  u64 flip_bt;               // GCM_FLIP_BT: the executor call whose neighbourhood is dumped; 0 off
};
extern env_switch_table<gcm_switches> g_gcm_switches;
gcm_switches gcm_read_switches();
inline const gcm_switches& gcm_sw() { return g_gcm_switches.get(gcm_read_switches); }

inline u32 gcm_base() { return gcm_driver_area_base; }
// A big-endian word of guest memory, read by host code.
inline u32 gcm_load32(u32 ea) { return be_load32(vm_base + ea); }
// True when [start, start + size) lies inside [0, limit), in 64 bits.
inline bool gcm_range_within(u32 start, u32 size, u64 limit) { return u64{start} + size <= limit; }

// Guest copies (gcm_guest_copies.cpp): each refreshes one record's big-endian copy in
// the copies block through the store protocol.
u32 gcm_copy_display_addr(u32 id);
u32 gcm_copy_tile_addr(u32 index);
u32 gcm_copy_zcull_addr(u32 index);
u32 gcm_copy_report_addr(u32 index);
void gcm_copy_display(u32 id);
void gcm_copy_tile(u32 index);
void gcm_copy_zcull(u32 index);
void gcm_copy_report(u32 index);

// Record clears of Init and Terminate (each file clears its own records).
void gcm_display_clear();      // display buffers and their set flags
void gcm_tiles_clear();        // tile records, render-side regions, zcull records
void gcm_reports_clear();      // the host report table and its guest copy
void gcm_inval_clear();        // surface-invalidation ring (tests)
void gcm_spu_ranges_clear();   // SPU-written IO ranges
void gcm_fence_clear();        // fence ring counts (under its lock)
void gcm_tiles_test_reset();   // report budgets of the tile files
void gcm_reports_test_reset();
void sys_rsx_test_reset();
void rsx_dispatch_test_reset();

// Both page-table entries of one page pair, then their mirror.
void gcm_map_page(u32 ea_page, u32 io_page);
void gcm_unmap_pages(u32 ea_page, u32 io_page);
// The lowest free mapping record (count raised to cover it), or -1.
int gcm_take_record();

// ---- Frame pacing's shared steps ------------------------------------------------------------
// The current display buffer id (guest threads write it, the walker and the renderer read it).
inline u32 gcm_current_display() {
  return std::atomic_ref<u32>(g_gcm.current_display).load(std::memory_order_relaxed);
}
void gcm_set_current_display(u32 id);  // also the dispatch engine's flip buffer when selected
// With the flip lock held and the status 1: one executed marker completes (seen :=
// executed), else a pending immediate flip does (flag cleared); true when one did.
bool gcm_flip_take_completion_locked();
// After a completion, outside the lock: counts it, sets pending bit 2, signals both events.
void gcm_flip_completed();
// A released user command: last := v, pending := v | 1 << 32, both events signalled.
void gcm_release_user_command(u32 value);
// The driver area has been built (its information block exists in guest memory).
bool sys_rsx_area_built();
// Test resets of the frame-pacing files (gcm_pacing_test_reset runs them).
void gcm_flip_test_reset();      // report budgets of the flip calls
void gcm_handlers_test_reset();  // stops and joins the handler thread, forgets the handlers
void gcm_fifo_kick_test_reset();
void gcm_fence_ring_test_reset();
