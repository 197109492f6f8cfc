// Start-up registrations: every firmware function served through the main registry,
// the start-up override row, and the fixed-answer stub rows. The rows are data
// (hle_rows_main.inc, hle_rows_stubs.inc): {literal NID, firmware name, handler}.
// A row whose library belongs to a subsystem not built yet names hle_transitional;
// a built library's row names its handler, usually through hle_typed (hle_args.h).
#include "audio/cellAdec.h"
#include "audio/cellAtrac.h"
#include "audio/cellAudio.h"
#include "audio/cellDmux.h"
#include "audio/cellMusic.h"
#include "audio/cellPamf.h"
#include "audio/cellSail.h"
#include "audio/cellVdec.h"
#include "audio/cellVoice.h"
#include "fs/cellfs_util.h"
#include "fs/cellgame.h"
#include "fs/fs.h"
#include "fs/savedata.h"
#include "gcm/gcm.h"
#include "gcm/cellResc.h"
#include "gcm/gcm_pacing.h"
#include "gcm/gcm_reports.h"
#include "gcm/gcm_walker.h"
#include "gcm/sys_rsx.h"
#include "hle/cellSysmodule.h"
#include "hle/hle.h"
#include "hle/hle_args.h"
#include "lv2/fiber.h"         // the fiber library
#include "lv2/lv2_overrides.h"  // main forms of the lightweight calls
#include "lv2/ppu_thread.h"  // the interrupt-tag calls
#include "lv2/sys_prx.h"     // the process library
#include "net/cellHttp.h"
#include "net/net.h"
#include "net/sceNpMatching2.h"
#include "net/sceNpSignaling.h"
#include "net/sceNpSocial.h"
#include "net/sceNpTrophy.h"
#include "net/sceNpTus.h"
#include "ppu/icall.h"
#include "spurs/cellSpurs.h"  // SPURS instances and workloads
#include "spurs/cellSpursJobChain.h"  // SPURS job chains and guards
#include "spurs/cellSync.h"   // the synchronisation libraries
#include "spurs/spurs_event_flag.h"  // SPURS event flags
#include "spurs/spurs_taskset.h"     // tasksets and tasks
#include "sysutil/avconf.h"
#include "sysutil/cellSysutil.h"
#include "sysutil/font.h"
#include "sysutil/imgcodec.h"
#include "sysutil/input.h"
#include "sysutil/msgdialog.h"
#include "sysutil/osk.h"
#include "sysutil/pad.h"
#include "sysutil/rtc.h"
#include "sysutil/state_libs.h"

namespace {

struct hle_row_data {
  u32 nid;
  const char* name;
  hle_fn handler;
};

constexpr hle_row_data k_main_rows[] = {
#define HLE_ROW(nid, name, handler) {nid, name, handler},
#include "hle/hle_rows_main.inc"
#undef HLE_ROW
};

constexpr hle_row_data k_stub_rows[] = {
#define HLE_STUB_ROW(nid, name, handler) {nid, name, handler},
#include "hle/hle_rows_stubs.inc"
#undef HLE_STUB_ROW
};

static_assert(sizeof k_main_rows / sizeof k_main_rows[0] == 1242);
static_assert(sizeof k_stub_rows / sizeof k_stub_rows[0] == 111);

}  // namespace

void ppu_hle_init() {
  ppu_hle_register_all();
  // The computed-call path names the registry's size in its first unresolved report.
  g_icall_hooks.hle_main_registry_rows = ppu_hle_count;
}

void ppu_hle_register_all() {
  for (const hle_row_data& r : k_main_rows) ppu_hle_register(r.nid, r.name, r.handler);
  // The context form of cellSaveDataListAutoLoad; it shadows the main row of that name.
  ppu_hle_register_ctx(HLE_OVERRIDE_NID_AUTOLOAD, "cellSaveDataListAutoLoad", cellSaveDataListAutoLoad_ctx);
}

void ppu_hle_register_stubs() {
  for (const hle_row_data& r : k_stub_rows) ppu_hle_register(r.nid, r.name, r.handler);
}
