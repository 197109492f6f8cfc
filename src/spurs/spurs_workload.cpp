// SPURS workloads: AddWorkload and its attribute form (with the attribute diagnostics)
// and RemoveWorkload.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "ppu/vm.h"
#include "spurs/cellSpurs.h"
#include "spurs/spurs_internal.h"
#include "spurs/spurs_switch.h"
#include "spurs/spurs_workload_attr.h"

namespace {

// Adds a workload by claiming a slot in a host table and mirroring its values into the guest's
// SPURS object; removal marks the slot free and takes the workload out of the guest's state and
// enabled words. The attribute form unpacks guest memory, prints diagnostics and hands over to the
// plain form. Work on an instance runs between spurs_enter and spurs_unlock_wake, so a return
// after a successful enter has to pass through the latter. The slot index is the workload id and
// also picks the bit, byte or nibble in the guest tables.
std::atomic<u32> g_wa_calls{0};


// "\n    +%02X:" and " %08X" per word, four words a row, then a line end.
void print_words(u32 ea, u32 words) {
  for (u32 i = 0; i < words; i++) {
    if (i % 4 == 0) std::printf("\n    +%02X:", i * 4);
    std::printf(" %08X", spurs_load32(ea + 4 * i));
  }
  std::printf("\n");
}

void add_workload_diagnostics(u32 attr, const spurs_workload_attribute& a) {
  // fetch_add returns the count before this call, so the first caller sees 0. Relaxed order is
  // enough because the number only decides what is printed.
  const u32 call = g_wa_calls.fetch_add(1, std::memory_order_relaxed);
  if (call < SPURS_WA_RAW_REPORTS) {
    std::printf("[cellSpurs] AddWorkloadWA attr=0x%08X raw:", attr);
    print_words(attr, 16);
  } else if (call == SPURS_WA_RAW_REPORTS) {
    // Equality, not >=, keeps this notice from repeating on later calls.
    std::printf("[cellSpurs] AddWorkloadWA raw dumps suppressed from here\n");
  }
  std::printf("[cellSpurs] AddWorkloadWA: pm=0x%08X size=%u data=0x%016" PRIX64 " minC=%u maxC=%u name=%s/%s\n", a.pm,
              a.pm_size, a.data, a.min_contention, a.max_contention, spurs_log_text(a.name_class).c_str(),
              spurs_log_text(a.name_instance).c_str());
  // Only the first call dumps the module, and only if its start address is nonzero and at most
  // 0x0FFFFFFF.
  if (call == 0 && a.pm >= 1 && a.pm <= 0x0FFFFFFF) {
    std::printf("[cellSpurs] PM@0x%08X first 96B:", a.pm);
    print_words(a.pm, 24);
  }
  spurs_pm_dump_check(a.pm, a.pm_size);
}

// Stores the contention byte (or the wid's nibble) at base + (wid & 15).
void put_contention(u32 spurs, u32 base, u32 wid, bool spurs2, u8 value) {
  // Ids 16 and up fold onto the bytes of 0 to 15: wid 18 and wid 2 both use byte 2. The old byte
  // is therefore passed to the nibble merge instead of being overwritten.
  u8* byte = spurs_ptr(spurs + base + (wid & 15));
  *byte = spurs_nibble_put(*byte, wid, spurs2, value);
}

}  // namespace

i32 cellSpursAddWorkload(u32 spurs, u32 wid_out, u32 pm, u32 pm_size, u64 data, u32 priorities, u32 min_contention,
                         u32 max_contention) {
  // 1.
  if (spurs == 0 || wid_out == 0) return SPURS_ERR_NULL;
  spurs_instance* in = nullptr;
  // A nonzero result goes straight back to the caller, without an unlock.
  if (const u32 r = spurs_enter(spurs, SPURS_NO_WID, &in)) return r;
  const bool spurs2 = in->spurs2.load() != 0;
  // 2. The first free slot, shared by all instances.
  const u32 slots = spurs2 ? SPURS_WORKLOADS : SPURS_WORKLOADS_GEN1;
  // Ids need not start at 0 for an instance: if another one holds slot 0, the first workload here
  // gets 1. The scan ends with wid equal to slots when none is free.
  u32 wid = 0;
  while (wid < slots && g_spurs_slots[wid].in_use != 0) wid++;
  if (wid == slots) {
    spurs_unlock_wake(in);
    return SPURS_ERR_NO_RESOURCE;
  }
  // 3.
  g_spurs_pm_cache[wid] = {};
  in->idle[wid] = 0;
  // 4. What policy modules read with reservations changes in a locked line update.
  spu_lockline_lock();
  // The ready count, contention and signal bit are cleared so that a reused id does not inherit
  // them from an earlier workload.
  spurs_ptr(spurs)[SPURS_OFF_READY + wid] = 0;
  put_contention(spurs, SPURS_OFF_CONTENTION, wid, spurs2, 0);
  u8* signal = spurs_ptr(spurs + spurs_signal_off(wid));
  // Only this workload's bit is masked out; the other signals in the halfword survive.
  be_store16(signal, static_cast<u16>(be_load16(signal) & ~spurs_signal_bit(wid)));
  spurs_line_notify_unlock(spurs);
  // 5.
  const u32 kept_max = max_contention < SPURS_MAX_CONTENTION ? max_contention : SPURS_MAX_CONTENTION;
  spurs_workload_slot& s = g_spurs_slots[wid];
  // Removal clears only in_use, so the old owner's fields are wiped here.
  s = {};
  s.in_use = 1;
  s.pm = pm;
  s.pm_size = pm_size;
  s.data = data;
  s.owner = spurs;
  s.min_contention = min_contention;
  s.max_contention = kept_max;
  // Without a table all eight priorities become 1, unlike the attribute initialiser, which writes
  // zeros.
  if (priorities != 0) std::memcpy(s.priority, spurs_ptr(priorities), 8);
  else std::memset(s.priority, 1, 8);
  // 6.
  const u32 info = spurs + spurs_info_off(wid);
  vm_store64_hle(info + SPURS_INFO_PM, pm);
  vm_store64_hle(info + SPURS_INFO_DATA, data);
  vm_store32_hle(info + SPURS_INFO_PM_SIZE, pm_size);
  // The id goes into the top byte of the word: wid 3 is stored as 0x03000000.
  vm_store32_hle(info + SPURS_INFO_UNIQUE, wid << 24);
  std::memcpy(spurs_ptr(info + SPURS_INFO_PRIORITY), s.priority, 8);
  // 7.
  spurs_ptr(spurs)[spurs_state_off(wid)] = SPURS_STATE_RUNNABLE;
  // Only the first 16 ids have a byte here. A minimum of 0 is written as 1, while the host slot
  // keeps the 0.
  if (wid < 16) spurs_ptr(spurs)[SPURS_OFF_MIN_CONT + wid] = static_cast<u8>(min_contention != 0 ? min_contention : 1);
  put_contention(spurs, SPURS_OFF_MAX_CONT, wid, spurs2, static_cast<u8>(max_contention != 0 ? kept_max : 1));
  // 8.
  vm_store32_hle(spurs + SPURS_OFF_ENABLED, spurs_load32(spurs + SPURS_OFF_ENABLED) | spurs_enabled_bit(wid));
  spurs_ptr(spurs)[SPURS_OFF_ADDED_MARK] = 0xFF;
  // Written only on success; the error returns leave the caller's word as it was.
  vm_store32_hle(wid_out, wid);
  // 9.
  std::printf("[cellSpurs] AddWorkload(wid=%u, pm=%p, size=%u)\n", wid,
              reinterpret_cast<void*>(static_cast<std::uintptr_t>(pm)), pm_size);
  spurs_unlock_wake(in);
  return 0;
}

i32 cellSpursAddWorkloadWithAttribute(u32 spurs, u32 wid_out, u32 attr) {
  if (attr == 0) return SPURS_ERR_NULL;
  const spurs_workload_attribute a = spurs_workload_attribute_read(attr);
  add_workload_diagnostics(attr, a);
  // Passes the address of the table inside the attribute, so zero priorities written by the
  // initialiser stay zero instead of turning into the default of 1.
  return cellSpursAddWorkload(spurs, wid_out, a.pm, a.pm_size, a.data, attr + SPURS_WA_PRIORITY, a.min_contention,
                              a.max_contention);
}

i32 cellSpursRemoveWorkload(u32 spurs, u32 wid) {
  // 1.
  if (spurs == 0) return SPURS_ERR_NULL;
  // Checked before wid indexes any table, and against the full slot count even for an instance
  // that can only add in the smaller range.
  if (wid >= SPURS_WORKLOADS) return SPURS_ERR_INVAL;
  spurs_instance* in = nullptr;
  if (const u32 r = spurs_enter(spurs, static_cast<i32>(wid), &in)) return r;
  // 2. Nothing changes while its policy module runs.
  if (in->active[wid] != 0 || spurs_pm_release_wid(spurs, wid) != 0) {
    spurs_unlock_wake(in);
    return SPURS_ERR_PM_RUNNING;
  }
  // 3. The slot keeps its other fields.
  g_spurs_slots[wid].in_use = 0;
  spurs_guest_store8(spurs + spurs_state_off(wid), SPURS_STATE_REMOVED);
  vm_store32_hle(spurs + SPURS_OFF_ENABLED, spurs_load32(spurs + SPURS_OFF_ENABLED) & ~spurs_enabled_bit(wid));
  // Drops the cached module state along with the workload, as an add also does before it fills a
  // slot.
  g_spurs_pm_cache[wid] = {};
  std::printf("[cellSpurs] RemoveWorkload(wid=%u)\n", wid);
  spurs_unlock_wake(in);
  return 0;
}
