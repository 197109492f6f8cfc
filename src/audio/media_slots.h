// The fixed record tables of the media libraries (handles, codec slots): a record is
// taken while its in_use word is non-zero. One place for the search and the check so
// that every library answers a free, a full and an unknown slot the same way.
#pragma once
#include <cstddef>

#include "guest_types.h"

// The index of the first record not in use, or the table's size when all are taken.
template <class Slot, std::size_t N>
u32 media_free_slot(const Slot (&slots)[N]) {
  u32 i = 0;
  while (i < N && slots[i].in_use != 0) ++i;
  return i;
}

// Record `i` when it lies in the table and is in use, else null.
template <class Slot, std::size_t N>
Slot* media_open_slot(Slot (&slots)[N], u32 i) {
  return i < N && slots[i].in_use != 0 ? &slots[i] : nullptr;
}
