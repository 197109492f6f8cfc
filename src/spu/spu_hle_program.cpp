// The table of host handlers registered for SPU entry ids (see spu_group.h).
#include <mutex>

#include "spu/spu_group_internal.h"

namespace {

struct hle_program_row {
  u32 in_use;
  u32 entry_id;
  spu_hle_handler handler;
  u64 argument;
};
std::mutex g_lock;
hle_program_row g_rows[SPU_HLE_PROGRAM_MAX];

}  // namespace

int spu_hle_program_register(u32 entry_id, spu_hle_handler handler, u64 argument) {
  std::lock_guard<std::mutex> guard(g_lock);
  // Looks for the id among all rows before any free row is taken; otherwise a free row 0 would get
  // a second copy of an id held in row 3, and find would return the new one while the old stayed.
  for (hle_program_row& r : g_rows) {
    if (!r.in_use || r.entry_id != entry_id) continue;
    if (handler == nullptr) {
      r = {};
      return 1;
    }
    r.handler = handler;
    r.argument = argument;
    return 0;
  }
  if (handler == nullptr) return 0;
  for (hle_program_row& r : g_rows)
    if (!r.in_use) {
      r = {1, entry_id, handler, argument};
      return 0;
    }
  return -1;
}

// Handler and argument come from one hold of the lock, so a replacement cannot mix old and new.
spu_hle_handler spu_hle_program_find(u32 entry_id, u64* argument) {
  std::lock_guard<std::mutex> guard(g_lock);
  for (const hle_program_row& r : g_rows)
    if (r.in_use && r.entry_id == entry_id) {
      if (argument) *argument = r.argument;
      return r.handler;
    }
  if (argument) *argument = 0;
  return nullptr;
}

void spu_hle_program_reset_for_tests() {
  std::lock_guard<std::mutex> guard(g_lock);
  for (hle_program_row& r : g_rows) r = {};
}
