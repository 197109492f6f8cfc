// Guest ranges of the media libraries: every buffer a handler reads or writes in bulk
// is checked to lie inside the guest space first.
#pragma once
#include "guest_program.h"
#include "ppu/ppu_limits.h"

// True when [ea, ea + size) lies inside the guest space: below 4 GiB and, with a
// non-zero vm_bound, at or below it. False while no space is reserved.
inline bool media_guest_range_ok(u32 ea, u64 size) {
  const u64 end = vm_bound != 0 ? u64{vm_bound} : VM_GUEST_SPACE;
  return vm_base != nullptr && u64{ea} + size <= end;
}
