// System-utility callbacks, events and parameters: the four callback slots the game
// registers, the event ring that carries system events to them, the FIFO of guest
// callbacks that host code owes the game, the pump cellSysutilCheckCallback that
// delivers both on the game's own thread, the system-parameter queries, and the small
// calls for background music, the system cache, disc boot and the settings dialog.
#pragma once
#include "guest_types.h"

// ---- Seams owned by other subsystems ---------------------------------------------------
// Filled in the product's wiring by the subsystem that owns each slot; every slot says
// what null means. Set before guest code runs.
struct sysutil_hooks {
  // Relay-client pump of the network subsystem, step 2 of every pump, on the pumping
  // guest thread. Null: nothing to pump.
  void (*qrrl_pump)();
  // Delivers a pending network-terms result, step 3 of every pump; it queues through
  // cellSysutilQueueGuestCallbackArgs, so its entry runs in the same pump. Null: none.
  void (*sceNpEula_deliver_pending)();
  // The game's title id from its PARAM.SFO (read by the disc boot call). Null, or a
  // null or empty answer: "GAME00000".
  const char* (*cellGame_get_title_id)();
  // Non-zero while a save is being written; polled by the quit thread every 50 ms.
  // Null: no save is ever in flight.
  i32 (*savedata_busy)();
};
extern sysutil_hooks g_sysutil_hooks;

// ---- Firmware handlers (main registry) ---------------------------------------------------
i32 cellSysutilRegisterCallback(u32 slot, u32 func, u32 userdata);
i32 cellSysutilUnregisterCallback(u32 slot);
// The pump: message-dialog tick, relay pump, network-terms delivery, the keyboard
// dialog's hook, the FIFO, then the event ring. Always 0.
i32 cellSysutilCheckCallback();
i32 cellSysutilGetSystemParamInt(u32 id, u32 value_addr);
i32 cellSysutilGetSystemParamString(u32 id, u32 buf, u32 size);
i32 cellSysutilEnableBgmPlayback();
i32 cellSysutilDisableBgmPlayback();
i32 cellSysutilEnableBgmPlaybackEx(u32 param);
i32 cellSysutilDisableBgmPlaybackEx();
i32 cellSysutilSetBgmPlaybackExtraParam();
i32 cellSysutilGetBgmPlaybackStatus(u32 status_addr);
i32 cellSysCacheMount(u32 param);
i32 cellSysCacheClear();
i32 cellDiscGameGetBootDiscInfo(u32 param);
i32 cellDiscGameRegisterDiscChangeCallback(u32 func, u32 userdata);
i32 cellDiscGameUnregisterDiscChangeCallback();
i32 cellSysconfOpen(u32 type, u32 func, u32 userdata);
i32 cellSysconfAbort();

// ---- Producers, called by host code on any thread ---------------------------------------
// Appends the ring row {slot, status, param}; a full ring drops it with a (capped) line.
// Delivered by a later pump to the callback registered in `slot` at delivery time, as
// (r3 = status, r4 = param, r5 = userdata).
void cellSysutilQueueEvent(u32 slot, u32 status, u32 param);
// The same; false when the ring was full and the row was dropped.
bool sysutil_event_append(u32 slot, u32 status, u32 param);
// Appends the FIFO entry (func, a1, a2, then zeros): a later pump on a guest thread runs
// func with r3..r10 = the arguments and ignores its result. func 0 queues nothing and
// answers 0; 0x80010004 when no node could be allocated; else 0.
i32 cellSysutilQueueGuestCallback(u32 func, u64 a1, u64 a2);
// The same with all eight arguments copied from args.
i32 cellSysutilQueueGuestCallbackArgs(u32 func, const u64 args[8]);
// Installs the keyboard dialog's status hook, called by every later pump (step 4).
void cellSysutil_set_osk_pump(void (*pump)());
// 1 once any pump has run past its FIFO step, else 0.
u32 cellSysutil_pump_seen();

// ---- Registry rows of the runtime hooks -------------------------------------------------
// The main-registry forms of the hooks above, for a caller that reaches them by NID:
// QueueGuestCallbackArgs reads its eight arguments as big-endian words at the guest
// address in r4; set_osk_pump installs nothing (a guest value never becomes a host
// function) and answers 0x80010002.
u64 cellSysutilQueueGuestCallbackArgs_row(u64 func, u64 args_addr, u64, u64, u64, u64, u64, u64);
u64 cellSysutil_set_osk_pump_row(u64 pump, u64, u64, u64, u64, u64, u64, u64);

// ---- Language ---------------------------------------------------------------------------
// The id a Windows LANGID names (the host table, then sysutil_language_names), with its
// source: "host" when the table knows it, "default" (id 1) otherwise.
i32 sysutil_language_from_langid(u32 langid, const char** source);
// The id PS3_LANG's text names (a number 0..19 or a name, ASCII case ignored); -1 when
// it names none.
i32 sysutil_language_from_name(const char* text);
// The host user's user-interface language as a Windows LANGID; 0 when it has none.
// Platform pair: Windows asks the system; Linux maps LC_ALL, else LC_MESSAGES, else
// LANG to the LANGID Windows uses for that locale.
u32 sysutil_host_langid();
// Linux build only: its mapping as a plain function of a locale text ("en_GB.UTF-8");
// 0 for none.
u32 sysutil_langid_of_locale(const char* locale);

// ---- Tests ------------------------------------------------------------------------------
// Empties the slots, the ring and the FIFO, forgets the cached language, disc-boot value
// and cache path, and clears the pump-seen flag and the keyboard hook. For tests only:
// no other thread may be pumping or producing.
void sysutil_reset();
// The next n FIFO node allocations fail, as when the host is out of memory (tests).
void sysutil_fail_next_fifo_allocs(u32 n);
// The current slot record (tests).
struct sysutil_slot_view {
  u32 func, userdata, registered;
};
sysutil_slot_view sysutil_slot(u32 slot);
