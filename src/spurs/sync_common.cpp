// The spin rule, the locked big-endian word update, the switches and the capped-report
// record of the synchronisation libraries.
#include "spurs/sync_common.h"

#include <new>

#include "host/host.h"
#include "ppu/env_switch.h"
#include "spurs/sync2_objects.h"

sync_reports g_sync_reports;

namespace {

env_switch_table<sync_switches> g_switches;

sync_switches resolve() {
  sync_switches s{};
  // SYNC_WATCH is hexadecimal, with or without 0x; unparsable text reads as 0 (off).
  s.watch_ea = static_cast<u32>(env_parse_u64(env_text("SYNC_WATCH"), 16, nullptr));
  s.trace = env_present("SYNC_TRACE");
  s.qtrace = env_present("SYNC_QTRACE");
  return s;
}

}  // namespace

void sync_spin::pause() {
  if (++reads < SYNC_SPIN_READS) return;
  reads = 0;
  host_thread_yield();
}

bool sync_be_cas_locked(u32 ea, u32 expected, u32 desired) {
  u32 want = bswap32(expected);
  if (!std::atomic_ref<u32>(*reinterpret_cast<u32*>(vm_base + ea))
           .compare_exchange_strong(want, bswap32(desired), std::memory_order_acq_rel)) {
    return false;
  }
  if (spu_line_is_watched(ea)) spu_resv_store_notify(ea);
  return true;
}

const sync_switches& sync_env() { return g_switches.get(resolve); }

void sync_reset_for_tests() {
  g_switches.reset();
  g_sync_reports.~sync_reports();
  new (&g_sync_reports) sync_reports();
  spurs_job_queue_reset_for_tests();
  daisy_reset_for_tests();
  sheap_reset_for_tests();
  sync2_reset_for_tests();
}
