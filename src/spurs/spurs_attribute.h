// The SPURS attribute: 192 bytes of guest memory private to the runtime, so its fields
// are kept in host byte order (no SPU code reads it).
#pragma once
#include "spurs/spurs_limits.h"

inline constexpr u32 SPURS_ATTR_SIZE = 192;
inline constexpr u32 SPURS_ATTR_NSPUS = 0;        // s32
inline constexpr u32 SPURS_ATTR_PRIORITIES = 4;   // u32 x8: the SPU thread priority
inline constexpr u32 SPURS_ATTR_NAME = 36;        // up to 15 characters and a NUL
inline constexpr u32 SPURS_ATTR_NAME_LENGTH = 52; // s32

struct spurs_attribute {
  i32 nspus;
  char name[SPURS_NAME_MAX + 1];  // always terminated
};
spurs_attribute spurs_attribute_read(u32 attr);
