// The override rows, in registration order: rows of other subsystems (their handler
// slots in g_core_override_hooks; a null slot enters hle_transitional_ctx), their
// registration routines, the offline socket rows by literal NID, then the core rows by
// name. The first row registered for a NID wins, so this order decides, for example,
// that row 2 answers "sys_spu_image_import" ahead of the row lv2_init enters later.
#include "lv2/lv2_overrides.h"

#include <cstring>

#include "hle/hle.h"
#include "lv2/lv2_time.h"
#include "lv2/ppu_thread.h"
#include "ppu/env_switch.h"
#include "ppu/ftab.h"
#include "ppu/store_protocol.h"

// Fills the HLE registries from one table and gives some of the same handlers a plain-argument
// entry. ppu_hle_register_overrides walks k_rows from top to bottom, and each row's kind picks the
// registration call and the fields it reads. Hook slots are read during that walk, so a subsystem
// has to store its functions in g_core_override_hooks beforehand; a later store does not change a
// row already entered. The _main functions reach the handlers by another path, through forward,
// which builds a context from eight arguments and returns r3.
core_override_hooks g_core_override_hooks;

// Puts the TLS and bump cursors back to their bases and clears the count of allocator-full
// reports.
void core_calls_start();
void lwcond_reset_for_tests();
void lwmutex_reset_diagnostics();
void spinlock_reset_for_tests();

namespace {

// The id the lightweight calls write for a context without one.
constexpr u64 k_anonymous_thread = 0x7FFFFFFE;

// The kind tells the registration loop which fields of a row hold something; the others are null
// or 0.
enum row_kind : u8 {
  ROW_NID,        // literal NID; handler from a hook slot or fixed
  ROW_NAME,       // NID from the name
  ROW_PREHOOK,    // pre-hook, NID from the name
  ROW_REGISTER,   // a registration routine of another subsystem
  ROW_NET_ONLINE, // the online socket layer's registration, only with PS3_NET_ONLINE
  ROW_FTAB,       // the GCM ring-full callback, entered in the function table
};

// The helpers below fill this by position, as do the two rows written out in k_rows, so a new or
// moved field has to be followed in all of them.
struct override_row {
  row_kind kind;
  u32 nid;               // ROW_NID: the literal NID
  const char* name;      // the name (ROW_NAME, ROW_PREHOOK) or the row's label
  hle_ctx_fn handler;    // fixed handler (null: from the hook slot)
  // A pointer to member names the slot, not its present content, so the table can be constant
  // while the hooks are still being filled.
  hle_ctx_fn core_override_hooks::*slot;
  void (*core_override_hooks::*registration)();
  hle_prehook_fn prehook;
};

// The label does not take part in finding the NID; it is only handed on as the name at
// registration.
constexpr override_row nid_slot(u32 nid, const char* label, hle_ctx_fn core_override_hooks::*slot) {
  return {ROW_NID, nid, label, nullptr, slot, nullptr, nullptr};
}
constexpr override_row nid_fixed(u32 nid, const char* label, hle_ctx_fn fn) {
  return {ROW_NID, nid, label, fn, nullptr, nullptr, nullptr};
}
// The nid field stays 0 because the loop computes the NID from the name, so the exact spelling,
// capitals and underscores included, decides which import is answered.
constexpr override_row named(const char* name, hle_ctx_fn fn) {
  return {ROW_NAME, 0, name, fn, nullptr, nullptr, nullptr};
}
constexpr override_row named_slot(const char* name, hle_ctx_fn core_override_hooks::*slot) {
  return {ROW_NAME, 0, name, nullptr, slot, nullptr, nullptr};
}
constexpr override_row prehook(const char* name, hle_prehook_fn fn) {
  return {ROW_PREHOOK, 0, name, nullptr, nullptr, nullptr, fn};
}
constexpr override_row registration(const char* label, void (*core_override_hooks::*r)()) {
  return {ROW_REGISTER, 0, label, nullptr, nullptr, r, nullptr};
}

using H = core_override_hooks;

// A name may stand in both a named and a prehook row, as sys_lwmutex_lock does: the two go in
// through different registration calls.
const override_row k_rows[] = {
    nid_slot(0x15BAE46B, "_cellGcmInitBody", &H::gcm_init_body),
    nid_slot(0xEBE5F72F, "_sys_spu_image_import", &H::spu_image_import),
    {ROW_NET_ONLINE, 0, "sys_net_register_host_exports", nullptr, nullptr, nullptr, nullptr},
    registration("sceNpScore_register_by_name", &H::np_score_register),
    registration("cellSaveData_register_ctx_handlers", &H::savedata_register),
    registration("cellSpurs_register_ctx_handlers", &H::spurs_register),
    registration("cellAvconf_register_gamma_override", &H::avconf_register_gamma),
    nid_slot(0x6005CDE1, "_sys_net_errno_loc", &H::net_errno_loc),
    nid_slot(0x1F953B9F, "sys_net_bnet_recvfrom", &H::net_recv),
    nid_slot(0xFBA04F37, "sys_net_bnet_recv", &H::net_recv),
    nid_slot(0xC9D09C34, "sys_net_bnet_recvmsg", &H::net_recv),
    nid_slot(0x051EE3EE, "sys_net_bnet_poll", &H::net_poll),
    nid_slot(0x3F09E20A, "sys_net_bnet_select", &H::net_select),
    nid_fixed(0x139A9E9B, "netInitializeNetworkEx", hle_return_zero),
    nid_slot(0x9C056962, "netSocket", &H::net_socket),
    nid_fixed(0xB0A59804, "netBind", hle_return_zero),
    nid_fixed(0x88F03575, "netSetSockOpt", hle_return_zero),
    nid_slot(0x9647570B, "netSendTo", &H::net_send_to),
    nid_fixed(0x6DB6E8CD, "netClose", hle_return_zero),
    nid_fixed(0x71F4C717, "netGetHostByName", hle_return_zero),
    nid_fixed(0xB68D5625, "netFinalizeNetwork", hle_return_zero),
    nid_fixed(0xFDB8F926, "netFreethreadContext", hle_return_zero),
    {ROW_FTAB, 0, "gcm ring-full callback", nullptr, nullptr, nullptr, nullptr},
    named("sys_initialize_tls", sys_initialize_tls),
    named("sys_time_get_system_time", sys_time_get_system_time),
    named("sys_process_is_stack", sys_process_is_stack),
    named("_sys_process_atexitspawn", hle_return_zero),
    named("_sys_process_at_Exitspawn", hle_return_zero),
    named("sys_lwmutex_create", sys_lwmutex_create),
    named("sys_lwmutex_destroy", sys_lwmutex_destroy),
    named("sys_lwmutex_lock", sys_lwmutex_lock),
    named("sys_lwmutex_unlock", sys_lwmutex_unlock),
    named("sys_lwmutex_trylock", sys_lwmutex_trylock),
    prehook("sys_lwmutex_lock", sys_lwmutex_lock_prehook),
    prehook("sys_lwmutex_unlock", sys_lwmutex_unlock_prehook),
    named("sys_spinlock_initialize", sys_spinlock_initialize),
    named("sys_spinlock_lock", sys_spinlock_lock),
    named("sys_spinlock_trylock", sys_spinlock_trylock),
    named("sys_spinlock_unlock", sys_spinlock_unlock),
    named("sys_lwcond_create", sys_lwcond_create),
    named("sys_lwcond_destroy", hle_return_zero),
    named("sys_lwcond_signal", sys_lwcond_signal),
    named("sys_lwcond_signal_all", sys_lwcond_signal_all),
    named("sys_lwcond_signal_to", sys_lwcond_signal_to),
    named("sys_lwcond_wait", sys_lwcond_wait),
    named("sys_ppu_thread_get_id", sys_ppu_thread_get_id),
    named("sys_ppu_thread_create", sys_ppu_thread_create),
    named("sys_ppu_thread_exit", sys_ppu_thread_exit),
    named_slot("sys_mmapper_allocate_memory", &H::mmapper_allocate_memory),
    named_slot("sys_mmapper_allocate_memory_from_container", &H::mmapper_allocate_memory_from_container),
    named("sys_mmapper_map_memory", hle_return_zero),
    named("sys_mmapper_unmap_memory", hle_return_zero),
    named("sys_mmapper_free_memory", hle_return_zero),
};

// Only for ROW_NID and ROW_NAME rows, which carry either a fixed handler or a slot. Other kinds
// have neither, and reading through their null member pointer would be undefined. For example,
// 0x15BAE46B gets hle_transitional_ctx while gcm_init_body is null.
hle_ctx_fn handler_of(const override_row& r) {
  if (r.handler != nullptr) return r.handler;
  hle_ctx_fn fn = g_core_override_hooks.*(r.slot);
  return fn != nullptr ? fn : hle_transitional_ctx;
}

// A main-registry call of an override handler: the caller's context with r3..r10 set
// from the arguments; the handler's r3 is the answer.
u64 forward(hle_ctx_fn handler, u64 r3, u64 r4, u64 r5, u64 r6, u64 r7, u64 r8, u64 r9, u64 r10) {
  // Zeroed first, so that a thread without a current context still gives the handler defined
  // registers.
  ppu_context c{};
  // The handler works on a copy: it sees the caller's thread id and other registers, but its
  // register changes never reach the caller's context, and only r3 is returned.
  if (const ppu_context* cur = host_thread()->current_ctx) c = *cur;
  const u64 args[8] = {r3, r4, r5, r6, r7, r8, r9, r10};
  // Eight 64-bit values, 64 bytes in all, cover gpr[3] to gpr[10] in one copy.
  std::memcpy(&c.gpr[3], args, sizeof args);
  handler(&c);
  return c.gpr[3];
}

}  // namespace

// The output address has to be taken from r3 before the result overwrites it.
void sys_ppu_thread_get_id(ppu_context* ctx) {
  const u32 out = static_cast<u32>(ctx->gpr[3]);
  // Address 0 skips the store and the call still answers 0. The id is written as 64 bits, and a
  // context with thread id 0 stores 0x7FFFFFFE.
  if (out != 0) vm_store64_hle(out, ctx->thread_id != 0 ? ctx->thread_id : k_anonymous_thread);
  ctx->gpr[3] = 0;
}

// Adapts a function that returns its result to the handler form, which leaves it in r3.
void sys_ppu_thread_create(ppu_context* ctx) { ctx->gpr[3] = static_cast<u64>(ppu_thread_create(ctx)); }

void sys_ppu_thread_exit(ppu_context* ctx) { ctx->gpr[3] = static_cast<u64>(ppu_thread_exit(ctx)); }

// Meant for start-up: running it again moves the bump cursor back to its base, so guest_bump_alloc
// would hand out addresses already in use.
void ppu_hle_register_overrides() {
  // Comes before the rows, since a registration routine may be given guest_bump_alloc and a later
  // reset would free its blocks for others.
  core_calls_start();
  lwcond_reset_for_tests();
  for (const override_row& r : k_rows) {
    switch (r.kind) {
      case ROW_NID:
        ppu_hle_register_ctx(r.nid, r.name, handler_of(r));
        break;
      case ROW_NAME:
        ppu_hle_register_ctx(ppu_hle_nid_from_name(r.name), r.name, handler_of(r));
        break;
      case ROW_PREHOOK:
        ppu_hle_register_prehook(ppu_hle_nid_from_name(r.name), r.prehook);
        break;
      case ROW_REGISTER:
        // A null routine is skipped and enters nothing, unlike a null handler slot, which still
        // gets the transitional handler.
        if (void (*fn)() = g_core_override_hooks.*(r.registration)) fn();
        break;
      case ROW_NET_ONLINE:
        // Needs both the switch and the hook. The routine receives the allocator as an argument,
        // so its guest memory comes from the same cursor as other callers'.
        if (env_present("PS3_NET_ONLINE") && g_core_override_hooks.net_register_host_exports != nullptr)
          g_core_override_hooks.net_register_host_exports(guest_bump_alloc);
        break;
      case ROW_FTAB:
        // With no hook the function table is left as it is.
        if (g_core_override_hooks.gcm_ring_full != nullptr)
          ppu_ftab_insert(gcm_driver_area_base + 0x2F00, g_core_override_hooks.gcm_ring_full);
        break;
    }
  }
}

// Name and handler are separate parameters because they can differ: sys_lwcond_destroy_main runs
// hle_return_zero, the same handler its table row uses.
#define LV2_MAIN_FORWARD(name, handler)                                               \
  u64 name##_main(u64 r3, u64 r4, u64 r5, u64 r6, u64 r7, u64 r8, u64 r9, u64 r10) { \
    return forward(handler, r3, r4, r5, r6, r7, r8, r9, r10);                          \
  }
LV2_MAIN_FORWARD(sys_lwmutex_create, sys_lwmutex_create)
LV2_MAIN_FORWARD(sys_lwmutex_destroy, sys_lwmutex_destroy)
LV2_MAIN_FORWARD(sys_lwmutex_lock, sys_lwmutex_lock)
LV2_MAIN_FORWARD(sys_lwmutex_trylock, sys_lwmutex_trylock)
LV2_MAIN_FORWARD(sys_lwmutex_unlock, sys_lwmutex_unlock)
LV2_MAIN_FORWARD(sys_lwcond_create, sys_lwcond_create)
LV2_MAIN_FORWARD(sys_lwcond_destroy, hle_return_zero)
LV2_MAIN_FORWARD(sys_lwcond_signal, sys_lwcond_signal)
LV2_MAIN_FORWARD(sys_lwcond_signal_all, sys_lwcond_signal_all)
LV2_MAIN_FORWARD(sys_lwcond_wait, sys_lwcond_wait)
#undef LV2_MAIN_FORWARD

void lightweight_reset_diagnostics() {
  // Leaves the condition variables alone; their reset runs in ppu_hle_register_overrides.
  lwmutex_reset_diagnostics();
  spinlock_reset_for_tests();
}
