// The override rows, in registration order. Rows whose subsystem is not built yet
// have a null handler and are skipped; the subsystem's change fills its row. Rows
// before "sys_initialize_tls" (GCM initialisation, SPU image import, the online and
// offline socket layers and the registration routines of save data, SPURS and
// video-out) go in front of these when their subsystems land.
#include "lv2/lv2_overrides.h"

#include "hle/hle.h"
#include "lv2/lv2_time.h"
#include "lv2/ppu_thread.h"
#include "ppu/store_protocol.h"

namespace {

// The id the lightweight calls write for a context without one.
constexpr u64 k_anonymous_thread = 0x7FFFFFFE;

struct override_row {
  const char* name;     // the NID is the name's
  hle_ctx_fn handler;   // null: subsystem not built yet
};

constexpr override_row k_rows[] = {
    {"sys_initialize_tls", nullptr},
    {"sys_time_get_system_time", sys_time_get_system_time},
    {"sys_process_is_stack", nullptr},
    {"_sys_process_atexitspawn", nullptr},
    {"_sys_process_at_Exitspawn", nullptr},
    {"sys_lwmutex_create", nullptr},
    {"sys_lwmutex_destroy", nullptr},
    {"sys_lwmutex_lock", nullptr},
    {"sys_lwmutex_unlock", nullptr},
    {"sys_lwmutex_trylock", nullptr},
    {"sys_spinlock_initialize", nullptr},
    {"sys_spinlock_lock", nullptr},
    {"sys_spinlock_trylock", nullptr},
    {"sys_spinlock_unlock", nullptr},
    {"sys_lwcond_create", nullptr},
    {"sys_lwcond_destroy", nullptr},
    {"sys_lwcond_signal", nullptr},
    {"sys_lwcond_signal_all", nullptr},
    {"sys_lwcond_signal_to", nullptr},
    {"sys_lwcond_wait", nullptr},
    {"sys_ppu_thread_get_id", sys_ppu_thread_get_id},
    {"sys_ppu_thread_create", sys_ppu_thread_create},
    {"sys_ppu_thread_exit", sys_ppu_thread_exit},
    {"sys_mmapper_allocate_memory", nullptr},
    {"sys_mmapper_allocate_memory_from_container", nullptr},
    {"sys_mmapper_map_memory", nullptr},
    {"sys_mmapper_unmap_memory", nullptr},
    {"sys_mmapper_free_memory", nullptr},
};

}  // namespace

void sys_ppu_thread_get_id(ppu_context* ctx) {
  const u32 out = static_cast<u32>(ctx->gpr[3]);
  if (out != 0) vm_store64_hle(out, ctx->thread_id != 0 ? ctx->thread_id : k_anonymous_thread);
  ctx->gpr[3] = 0;
}

void sys_ppu_thread_create(ppu_context* ctx) { ctx->gpr[3] = static_cast<u64>(ppu_thread_create(ctx)); }

void sys_ppu_thread_exit(ppu_context* ctx) { ctx->gpr[3] = static_cast<u64>(ppu_thread_exit(ctx)); }

void ppu_hle_register_overrides() {
  for (const override_row& r : k_rows)
    if (r.handler != nullptr) ppu_hle_register_ctx(ppu_hle_nid_from_name(r.name), r.name, r.handler);
}
