// SPURS event flags: 128-byte guest objects through which PPU threads and the SPU tasks
// of a taskset exchange 16 event bits. The guest object holds every bit of state; the
// host gives each flag a sync slot (a recursive lock and a condition variable) so that
// PPU threads can block on it.
#pragma once
#include "guest_types.h"

// ---- Guest object (big-endian; offsets from the flag address) -----------------------------
inline constexpr u32 EF_EVENTS = 0x00;     // u16 current bits
inline constexpr u32 EF_PEND = 0x02;       // u16 wait slots delivered, not yet taken
inline constexpr u32 EF_USED = 0x08;       // u16 wait slots in use (slot j: bit 0x8000 >> j)
inline constexpr u32 EF_MODE = 0x0A;       // u16 per slot: set = AND wait, clear = OR wait
inline constexpr u32 EF_BYTE_0D = 0x0D;
inline constexpr u32 EF_DIRECTION = 0x0E;  // u8
inline constexpr u32 EF_CLEAR_MODE = 0x0F; // u8: 0 = bits that satisfy a wait are removed
inline constexpr u32 EF_WAIT_MASKS = 0x10; // 16 x u16
inline constexpr u32 EF_RECEIVED = 0x30;   // 16 x u16
inline constexpr u32 EF_TASK_IDS = 0x50;   // 16 x u8
inline constexpr u32 EF_TASKSET = 0x70;    // u64
inline constexpr u32 EF_SIZE = 128;

// ---- Firmware handlers ----------------------------------------------------------------------
i32 cellSpursEventFlagInitialize(u32 taskset, u32 flag, u32 clear_mode, u32 direction);
i32 _cellSpursEventFlagInitialize(u32 ignored, u32 taskset, u32 flag, u32 clear_mode, u32 direction);
i32 cellSpursEventFlagSet(u32 flag, u32 bits);
i32 cellSpursEventFlagWait(u32 flag, u32 pattern, u32 mode);
i32 cellSpursEventFlagTryWait(u32 flag, u32 pattern, u32 mode);
i32 cellSpursEventFlagClear(u32 flag, u32 bits);
i32 cellSpursEventFlagGetDirection(u32 flag, u32 out);
i32 cellSpursEventFlagAttachLv2EventQueue(u32 flag);
i32 cellSpursEventFlagDetachLv2EventQueue(u32 flag);
i32 _cellSpursSendSignal(u32 taskset, u32 task);

// ---- Host operations --------------------------------------------------------------------------
// A set from host code: the flag's slot (allocated when it has none; nothing when no
// slot is free), the set-and-wake rule under its lock, and a wake of its PPU waiters.
void spurs_event_flag_slot(u32 flag, u16 bits);
// The set-and-wake rule; the caller holds the flag's slot lock.
void spurs_event_flag_set_wake(u32 flag, u16 bits);
// Delivers the bits owed to a task's wait object (SPURS_EF_OBJ_DELIVER only).
void spurs_event_flag_deliver_owed(u32 object);
// After a write of the 128-byte line: wakes the PPU waiters of every flag in it (only
// while some PPU thread waits on a flag).
void spurs_event_flag_line_written(u32 line);
// PPU threads inside cellSpursEventFlagWait now.
u32 spurs_ef_waiter_count();
// Slots in use, and whether the flag has one (tests).
u32 spurs_ef_slots_in_use();
bool spurs_ef_has_slot(u32 flag);
// Frees every slot and re-reads the switches. No thread may wait on a flag.
void spurs_event_flag_reset_for_tests();
