// The guest address space on the host.
#pragma once
#include "guest_program.h"

inline constexpr u64 VM_RESERVE_SIZE = 0x100010000ull;  // 4 GiB + 64 KiB

// Reserves the guest block into vm_base (once; later calls return the same answer)
// and sets vm_bound to 0. False when the host refuses the reservation.
bool vm_reserve();
// Host pointer of guest address ea (no checks; vm_base must be reserved).
inline u8* vm_ptr(u32 ea) { return vm_base + ea; }
