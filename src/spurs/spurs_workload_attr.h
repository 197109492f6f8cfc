// The workload attribute: guest memory, big-endian, as the attribute initialisers write
// it and AddWorkloadWithAttribute reads it.
#pragma once
#include "guest_types.h"

inline constexpr u32 SPURS_WA_REVISION = 0;     // u32
inline constexpr u32 SPURS_WA_SDK = 4;          // u32
inline constexpr u32 SPURS_WA_PM = 8;           // u32 policy-module address
inline constexpr u32 SPURS_WA_PM_SIZE = 12;     // u32
inline constexpr u32 SPURS_WA_DATA = 16;        // u64 workload argument
inline constexpr u32 SPURS_WA_PRIORITY = 24;    // u8 x8
inline constexpr u32 SPURS_WA_MIN_CONT = 32;    // u32
inline constexpr u32 SPURS_WA_MAX_CONT = 36;    // u32
inline constexpr u32 SPURS_WA_NAME_CLASS = 40;  // u32 guest text address
inline constexpr u32 SPURS_WA_NAME_INST = 44;   // u32 guest text address
inline constexpr u32 SPURS_WA_SIZE = 56;        // +48 and +52 are zero
// Where the context form finds its ninth argument: the low word of the big-endian
// doubleword at r1 + 0x70.
inline constexpr u32 SPURS_WA_STACK_ARG = 0x70;

struct spurs_workload_attribute {
  u32 pm, pm_size;
  u64 data;
  u32 min_contention, max_contention;
  u32 name_class, name_instance;
};
spurs_workload_attribute spurs_workload_attribute_read(u32 attr);
