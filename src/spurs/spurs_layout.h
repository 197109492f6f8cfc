// The guest SPURS instance as far as the runtime reads or writes it: one table of
// offsets (big-endian fields, offsets from the instance address) used by every SPURS
// file. The first 128 bytes are what a policy module sees of the instance. wids 16..31
// exist only in SPURS2 instances (bit 0x40 of SPURS_OFF_FLAGS).
#pragma once
#include "guest_types.h"

// ---- The instance ---------------------------------------------------------------------
inline constexpr u32 SPURS_OFF_READY = 0x00;        // u8 x16 (x32 in SPURS2): ready count of wid w at +w
inline constexpr u32 SPURS_OFF_IDLE_REQ = 0x10;     // u8 x16: idle-SPU request of wid 0..15 (first generation)
inline constexpr u32 SPURS_OFF_CONTENTION = 0x20;   // u8 x16 at wid & 15: current contention (SPURS2: nibbles)
inline constexpr u32 SPURS_OFF_MIN_CONT = 0x40;     // u8 x16: minimum contention of wid 0..15
inline constexpr u32 SPURS_OFF_MAX_CONT = 0x50;     // u8 x16 at wid & 15: maximum contention (SPURS2: nibbles)
inline constexpr u32 SPURS_OFF_FLAG_BLOCK = 0x60;   // the workload flag address: u64 all ones at creation
inline constexpr u32 SPURS_OFF_FLAG_WORD = 0x6C;    // u32: 0 = raised by the game, 0xFFFFFFFF = clear
inline constexpr u32 SPURS_OFF_SIGNAL_LO = 0x70;    // u16: signal bit 0x8000 >> wid of wid 0..15
inline constexpr u32 SPURS_OFF_FLAGS = 0x74;        // u8: SPURS_FLAG_SPURS2
inline constexpr u32 SPURS_OFF_NSPUS = 0x76;        // u8: number of SPUs
inline constexpr u32 SPURS_OFF_FLAG_RECEIVER = 0x77;// u8: the flag receiver's wid, SPURS_NO_RECEIVER none
inline constexpr u32 SPURS_OFF_SIGNAL_HI = 0x78;    // u16: signal bit 0x8000 >> (wid - 16) of wid 16..31
inline constexpr u32 SPURS_OFF_STATE_LO = 0x80;     // u8 x16: state of wid 0..15
inline constexpr u32 SPURS_OFF_ENABLED = 0xB0;      // u32: bit 0x80000000 >> wid
inline constexpr u32 SPURS_OFF_ADDED_MARK = 0xBD;   // u8: 0xFF after every AddWorkload
inline constexpr u32 SPURS_OFF_STATE_HI = 0xC0;     // u8 x16: state of wid 16..31
inline constexpr u32 SPURS_OFF_INFO_LO = 0xB00;     // workload info x16 of wid 0..15
inline constexpr u32 SPURS_OFF_INFO_HI = 0x1000;    // workload info x16 of wid 16..31
inline constexpr u32 SPURS_PM_VIEW = 128;           // bytes a policy module sees

inline constexpr u8 SPURS_FLAG_SPURS2 = 0x40;
inline constexpr u8 SPURS_NO_RECEIVER = 0xFF;
inline constexpr u32 SPURS_FLAG_CLEAR = 0xFFFFFFFF;
inline constexpr u8 SPURS_STATE_RUNNABLE = 2;
inline constexpr u8 SPURS_STATE_REMOVED = 3;  // removed or shut down

// ---- Workload info (32 bytes per wid) ----------------------------------------------------
inline constexpr u32 SPURS_INFO_SIZE = 32;
inline constexpr u32 SPURS_INFO_PM = 0x00;        // u64 policy-module address
inline constexpr u32 SPURS_INFO_DATA = 0x08;      // u64 workload argument
inline constexpr u32 SPURS_INFO_PM_SIZE = 0x10;   // u32
inline constexpr u32 SPURS_INFO_UNIQUE = 0x14;    // u8 wid, then three zero bytes
inline constexpr u32 SPURS_INFO_PRIORITY = 0x18;  // u8 x8: priority per SPU (0: never there)

// ---- Where a wid's fields are --------------------------------------------------------------
inline u32 spurs_state_off(u32 wid) { return wid < 16 ? SPURS_OFF_STATE_LO + wid : SPURS_OFF_STATE_HI + wid - 16; }
inline u32 spurs_info_off(u32 wid) {
  return wid < 16 ? SPURS_OFF_INFO_LO + SPURS_INFO_SIZE * wid : SPURS_OFF_INFO_HI + SPURS_INFO_SIZE * (wid - 16);
}
inline u32 spurs_signal_off(u32 wid) { return wid < 16 ? SPURS_OFF_SIGNAL_LO : SPURS_OFF_SIGNAL_HI; }
inline u16 spurs_signal_bit(u32 wid) { return static_cast<u16>(0x8000u >> (wid & 15)); }
inline u32 spurs_enabled_bit(u32 wid) { return 0x80000000u >> wid; }

// A contention byte (current at SPURS_OFF_CONTENTION, maximum at SPURS_OFF_MAX_CONT) of
// a wid: the whole byte at wid & 15 in first-generation instances; in SPURS2 the low
// nibble for wid 0..15 and the high nibble for wid 16..31.
inline u8 spurs_nibble_get(u8 byte, u32 wid, bool spurs2) {
  if (!spurs2) return byte;
  return wid < 16 ? (byte & 0x0F) : static_cast<u8>(byte >> 4);
}
inline u8 spurs_nibble_put(u8 byte, u32 wid, bool spurs2, u8 value) {
  if (!spurs2) return value;
  if (wid < 16) return static_cast<u8>((byte & 0xF0) | (value & 0x0F));
  return static_cast<u8>((byte & 0x0F) | ((value & 0x0F) << 4));
}

// ---- Pseudo SPU thread ids -------------------------------------------------------------------
// SPU k of the instance in host record n: SPURS_PSEUDO_ID | n << 4 | k; the instance's
// thread group: SPURS_PSEUDO_ID | n << 4 | 0xF.
inline constexpr u32 SPURS_PSEUDO_ID = 0x70000000;
inline constexpr u32 SPURS_PSEUDO_GROUP = 0xF;
