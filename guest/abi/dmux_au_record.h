// The demultiplexer's guest form of an ES's current access unit: cellDmuxGetAu and
// cellDmuxPeekAu refresh ES e's record at gcm_driver_area_base + DMUX_AU_RECORD_OFFSET
// + e x DMUX_AU_RECORD_SIZE and store the record's guest address as a big-endian u32 at
// the address the game passes in r4 (nothing for r4 = 0). The record is big-endian:
//
//   0x00 u32 AU address      0x04 u32 AU size
//   0x08 u64 pts             0x10 u64 dts
//   0x18 u64 user data       0x20 u32 random access (1 for the first AU after open,
//   0x24..0x3F zero                   a discontinuity or a reset)
//
// It lives in the driver area's media scratch beside the video decoder's picture items
// (+0x50000..+0x50400) and stays valid until the next GetAu or PeekAu of the same ES.
#pragma once
#include "guest_types.h"

inline constexpr u32 DMUX_AU_RECORD_OFFSET = 0x50400;
inline constexpr u32 DMUX_AU_RECORD_SIZE = 64;
inline constexpr u32 DMUX_AU_RECORD_ADDR = 0x00;
inline constexpr u32 DMUX_AU_RECORD_AU_SIZE = 0x04;
inline constexpr u32 DMUX_AU_RECORD_PTS = 0x08;
inline constexpr u32 DMUX_AU_RECORD_DTS = 0x10;
inline constexpr u32 DMUX_AU_RECORD_USER_DATA = 0x18;
inline constexpr u32 DMUX_AU_RECORD_RANDOM_ACCESS = 0x20;
