// The library's records and switches, and the test reset that forgets them.
#include <cstdlib>
#include <cstring>

#include "gcm/gcm_internal.h"
#include "gcm/gcm_pacing.h"
#include "gcm/gcm_walker.h"
#include "host/host.h"

// Defines the records shared across the library, builds the switch structure from the environment,
// and returns everything to a known start for tests. The reset clears the records defined here
// first, then calls the clear and reset functions of the other subsystems, which also reach guest
// copies. Records made of atomics or guarded by a lock are cleared field by field instead of being
// assigned whole.
gcm_config g_gcm_config;
gcm_io_page_tables g_gcm_io;
gcm_io_map_record g_gcm_io_maps[GCM_IO_MAP_RECORDS];
u32 g_gcm_io_map_count;
gcm_display_buffer g_gcm_display[GCM_DISPLAY_BUFFERS];
gcm_state g_gcm;
gcm_flip_records g_gcm_flip;
gcm_fence_ring g_gcm_fence;
gcm_walker_words g_gcm_walker;
gcm_hooks g_gcm_hooks;

env_switch_table<gcm_switches> g_gcm_switches;

namespace {

// PS3_VERBOSE: a non-empty value not beginning with '0' is on; unset, verbose exactly
// when standard error is not a terminal.
bool read_verbose() {
  const char* v = env_text("PS3_VERBOSE");
  if (v == nullptr) return !host_stderr_is_terminal();
  return v[0] != '\0' && v[0] != '0';
}

// atoi of the value; 0 when unset.
int env_atoi(const char* name) {
  const char* v = env_text(name);
  return v != nullptr ? std::atoi(v) : 0;
}

}  // namespace

gcm_switches gcm_read_switches() {
  gcm_switches sw{};
  sw.default_ctx_repoint = env_present("GCM_DEFAULT_CTX_REPOINT");
  sw.spu_put_kick = env_equals("HALYARD_GCM_SPU_PUT_KICK", "1");
  if (sw.spu_put_kick) std::fprintf(stderr, "[gcm] an SPU DMA over the put word wakes the FIFO walker\n");
  sw.verbose = read_verbose();
  sw.rsx_debug = env_present("SYS_RSX_DBG");
  const char* off = env_text("SYS_RSX_DMACTL_OFF");
  // Base 0 accepts decimal, hex and octal: 64, 0x40 and 0100 all give 64. Unset or empty keeps the
  // default of 64.
  sw.dmactl_offset = off != nullptr && off[0] != '\0' ? static_cast<u32>(std::strtol(off, nullptr, 0)) : 64;
  // Goes through atoi, so a word such as "yes" counts as 0 and leaves the switch off.
  sw.prepare_flip_only = env_atoi("GCM_PREPARE_FLIP_ONLY") != 0;
  sw.flipcb_ontick = env_present("GCM_FLIPCB_ONTICK");
  sw.adaptive_pacing = env_equals("HALYARD_GCM_FLIP_PACING", "adaptive");
  if (sw.adaptive_pacing)
    std::fprintf(stderr, "[flip pacing] adaptive: an executed flip completes one period after the last\n");
  sw.flip_needs_fifo = env_atoi("GCM_FLIP_NEEDS_FIFO") != 0;
  sw.handler_thread = env_flag("GCM_HANDLER_THREAD", false);
  sw.handlerfix = env_present("QOPH_HANDLERFIX");
  sw.ppu_put_kick = env_equals("HALYARD_GCM_PPU_PUT_KICK", "1");
  if (sw.ppu_put_kick) std::fprintf(stderr, "[gcm] a PPU store of the put word wakes the FIFO walker\n");
  sw.fifo_kick = env_flag("GCM_FIFO_KICK", true);
  sw.perf = env_atoi("PERF") != 0;
  sw.reflog = env_present("GCM_REFLOG");
  const char* bt = env_text("GCM_FLIP_BT");
  // Base 10 only: "0x10" stops at the x and gives 0.
  sw.flip_bt = bt != nullptr ? std::strtoull(bt, nullptr, 10) : 0;
  return sw;
}

void gcm_fence_clear() {
  // Exclusive ownership, so a holder of the shared lock sees the ring before the clear or after
  // it, not halfway.
  std::unique_lock<std::shared_mutex> guard(g_gcm_fence.lock);
  g_gcm_fence.published = 0;
  g_gcm_fence.queued = 0;
  g_gcm_fence.command_read = 0;
  g_gcm_fence.command_write = 0;
  g_gcm_fence.last_publication_ns = 0;
  g_gcm_fence.have_last = 0;
  g_gcm_fence.last_released_command = 0;
}

void gcm_test_reset() {
  g_gcm_config = {};
  // Filled with 0xFF and not 0, so that a 16-bit page entry reads 0xFFFF instead of page 0.
  std::memset(&g_gcm_io, 0xFF, sizeof g_gcm_io);
  std::memset(g_gcm_io_maps, 0, sizeof g_gcm_io_maps);
  g_gcm_io_map_count = 0;
  g_gcm = {};
  // Has to follow the assignment above, which would otherwise wipe it.
  g_gcm.report_context = GCM_REPORT_CONTEXT_LOCAL;
  g_gcm_flip.flip_lock.store(0);
  g_gcm_flip.flip_status.store(0);
  g_gcm_flip.requested = g_gcm_flip.completed = 0;
  g_gcm_flip.immediate = g_gcm_flip.seen_markers = 0;
  g_gcm_flip.written_markers.store(0);
  g_gcm_flip.executed_markers.store(0);
  g_gcm_flip.flip_pending.store(0);
  g_gcm_flip.flip_request_count.store(0);
  g_gcm_flip.last_flip_time.store(0);
  g_gcm_flip.vblank_count.store(0);
  g_gcm_flip.pending_bits.store(0);
  g_gcm_flip.last_user_command.store(0);
  g_gcm_flip.pending_user_command.store(0);
  gcm_fence_clear();
  g_gcm_walker.get.store(0);
  g_gcm_walker.call_return.store(0);
  gcm_display_clear();
  // The tile and report clears also write the guest copies when vm_base is set, so it must be null
  // or point at live memory here.
  gcm_tiles_clear();
  gcm_reports_clear();
  gcm_inval_clear();
  gcm_spu_ranges_clear();
  gcm_tiles_test_reset();
  gcm_reports_test_reset();
  sys_rsx_test_reset();
  rsx_dispatch_test_reset();
  g_gcm_switches.reset();
  gcm_pacing_test_reset();
  // Takes the walker lock, which is not recursive: this reset must not be called from inside a
  // drain.
  gcm_walker_test_reset();
}
