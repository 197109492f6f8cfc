// Shared state of the dispatcher's files: the tables, the switches read once, and the
// cold paths the dispatcher calls out to.
#pragma once
#include "ppu/env_switch.h"
#include <atomic>

#include "hle/hle.h"

// The three tables (hle_registry.cpp).
extern hle_main_row ppu_hle_main_registry[HLE_MAIN_ROWS];
extern u32 ppu_hle_main_count;
extern u32 ppu_hle_main_ready;
extern hle_override_row ppu_hle_override_table[HLE_OVERRIDE_ROWS];
extern u32 ppu_hle_override_count_;
extern hle_prehook_slot ppu_hle_prehook_table[HLE_PREHOOK_SLOTS];

inline u32 hle_hash(u32 nid) { return nid * HLE_HASH; }

// The dispatcher's environment switches, resolved once on first use.
struct hle_switches {
  u32 diag;            // nonzero when any switch below changes or reports the call path
  u32 trace;           // PS3_HLE_TRACE count (the countdown lives in hle_diag.cpp)
  u32 args_on;         // PS3_HLE_ARGS is set
  u32 args_nid;        //   its NID
  u32 bt_every;        // HLE_BT_EVERY
  u32 ptrcheck;        // PS3_HLE_PTRCHECK
  u32 exit_chain;      // PS3_EXIT_CHAIN
  u32 nospill;         // FLOW_NOSPILL
  u32 tunerfix;        // QOPH_TUNERFIX
  u32 netoffline;      // QOPH_NETOFFLINE
  u32 fail_mode;       // PS3_HLE_UNRESOLVED begins with f or F
  long top_seconds;    // PS3_HLE_TOP (0: off)
};
extern env_switch_table<hle_switches> g_hle_switches;
hle_switches hle_switches_read();  // reads the environment
inline const hle_switches& hle_sw() { return g_hle_switches.get(hle_switches_read); }

// NIDs the dispatcher treats specially without any switch.
inline constexpr u32 HLE_NID_PROCESS_EXIT = 0xE6F2C1E7;     // sys_process_exit
inline constexpr u32 HLE_NID_GCM_SET_TILE = 0xD0B1D189;     // cellGcmSetTile
inline constexpr u32 HLE_NID_GCM_SET_FLIP = 0xDC09357E;     // cellGcmSetFlip
inline constexpr u32 HLE_NID_PRX_MODULE_ID = 0xE0998DBF;    // sys_prx_get_module_id_by_name
inline constexpr u32 HLE_NID_SAVEDATA_UNRESOLVED = 0x27CB8BC2;
inline constexpr u32 HLE_TUNERFIX_RESULT = 0x8001112E;
inline constexpr u32 HLE_NETOFFLINE_RESULT = 0x80010002;

// Cold paths (hle_diag.cpp, hle_unresolved.cpp, hle_top.cpp, hle_transitional.cpp).
// Switch reports before the lookup; true when the call is already answered (TUNERFIX).
bool hle_diag_before(u32 nid, ppu_context* ctx, const hle_switches& sw);
// Reports of cellGcmSetTile/SetFlip and of sys_process_exit that print without a switch.
void hle_default_reports(u32 nid, ppu_context* ctx, const hle_switches& sw);
// PS3_HLE_PTRCHECK on a main-registry result.
void hle_ptrcheck(u32 nid, const char* name, u64 result);
// Unresolved path of step 6 (QOPH_NETOFFLINE, the save-data report, then the policy).
void hle_unresolved_step(u32 nid, ppu_context* ctx, const hle_switches& sw);
// PS3_HLE_TOP counting of a call served by a main row.
void hle_top_count(u32 nid, const char* name, ppu_context* ctx, long seconds);
// First call of a transitional row: prints its name once (row index in the main
// registry, or HLE_MAIN_ROWS + index in the override table).
void hle_transitional_note(u32 row, const char* name);
// Resets of the cold paths' records (ppu_hle_reset).
void hle_unresolved_reset();
void hle_top_reset();
void hle_diag_reset();
void hle_transitional_reset();
