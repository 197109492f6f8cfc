// The dispatcher's environment switches, read once on first use.
#include <cstdlib>

#include "hle/hle_internal.h"
#include "ppu/env_switch.h"

// Turns the environment into one hle_switches value, which hle_sw() fetches through this table.
env_switch_table<hle_switches> g_hle_switches;

hle_switches hle_switches_read() {
  hle_switches sw{};
  sw.trace = env_u32("PS3_HLE_TRACE", 0, 10);
  // Kept apart from args_nid, where an unset variable and a NID of 0 both read as 0.
  sw.args_on = env_text("PS3_HLE_ARGS") != nullptr;
  sw.args_nid = env_u32("PS3_HLE_ARGS", 0, 16);
  sw.bt_every = env_u32("HLE_BT_EVERY", 0, 10);
  sw.ptrcheck = env_present("PS3_HLE_PTRCHECK");
  sw.exit_chain = env_present("PS3_EXIT_CHAIN");
  sw.nospill = env_present("FLOW_NOSPILL");
  sw.tunerfix = env_present("QOPH_TUNERFIX");
  sw.netoffline = env_present("QOPH_NETOFFLINE");
  const char* mode = env_text("PS3_HLE_UNRESOLVED");
  sw.fail_mode = mode != nullptr && (mode[0] == 'f' || mode[0] == 'F');
  const char* top = env_text("PS3_HLE_TOP");
  long seconds = top ? std::atol(top) : 0;
  // Text without a leading number, 0 and negative values all turn the report off.
  sw.top_seconds = seconds >= 1 ? seconds : 0;
  // Only these four raise diag; the other switches leave it at 0.
  sw.diag = (sw.trace | sw.args_on | sw.bt_every | sw.tunerfix) != 0;
  return sw;
}
