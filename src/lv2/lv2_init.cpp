// Kernel start-up: the system-call table's fill order, the installers of the
// subsystems that serve system calls, and the firmware rows of the SPU image calls.
//
// An installer or SPU handler whose subsystem is not built yet is a null entry below;
// the issue that builds the subsystem puts its function in its row. The order of the
// rows is the fill order (a later store to the same slot wins).
#include "fs/sys_fs.h"
#include "gcm/sys_rsx.h"
#include "hle/hle.h"
#include "lv2/event.h"
#include "lv2/lv2.h"
#include "lv2/lv2_locks.h"
#include "lv2/lv2_time.h"
#include "lv2/ppu_thread.h"
#include "lv2/sys_memory.h"
#include "ppu/syscall.h"
#include "spu/spu_group.h"
#include "spu/spu_image.h"
#include "spu/raw_spu.h"
#include "spu/spu_channels.h"
#include "spu/spu_thread_events.h"

namespace {

struct lv2_installer_row {
  const char* name;
  lv2_installer_fn install;  // null: subsystem not built yet
};

constexpr lv2_installer_row k_installers[] = {
    {"ppu_thread_module_init", ppu_thread_module_init},  // PPU threads
    {"mutex_module_init", mutex_module_init},          // mutexes
    {"cond_module_init", cond_module_init},            // condition variables
    {"semaphore_module_init", semaphore_module_init},  // semaphores
    {"rwlock_module_init", rwlock_module_init},        // reader-writer locks
    {"timer_module_init", timer_module_init},  // timers and time
    {"event_module_init", event_module_init},  // event queues, ports and flags
    {"sys_memory_module_init", sys_memory_module_init},  // user memory, containers, memory mapper
    {"sys_vm_module_init", sys_vm_module_init},  // virtual memory
    {"sys_fs_register_syscalls", sys_fs_register_syscalls},  // file-system calls
    {"sys_rsx_init", sys_rsx_init},          // RSX calls
    {"raw_spu_register_syscalls", raw_spu_register_syscalls},  // raw SPUs and interrupts
};

struct lv2_slot_row {
  u32 number;
  lv2_syscall_fn handler;  // null: subsystem not built yet
};

// Step 4: the console and identity calls, and 25 once more.
constexpr lv2_slot_row k_late_rows[] = {
    {402, tty_read}, {403, tty_write}, {988, tty_write}, {872, ss_get_open_psid}, {25, process_get_sdk_version},
    {540, lv2_syscall_540},
};

// Step 5: the SPU system calls, before and after the SPU hook pointers (which the SPU
// runtime owns and sets when it lands). The 158, 174-176 and 192-194 rows answer 0.
constexpr lv2_slot_row k_spu_rows[] = {
    {169, sys_spu_initialize}, {156, sys_spu_image_open}, {157, sys_spu_image_import}, {158, lv2_return_ok},
    {170, sys_spu_thread_group_create}, {171, sys_spu_thread_group_destroy}, {173, sys_spu_thread_group_start},
    {174, lv2_return_ok}, {175, lv2_return_ok}, {176, lv2_return_ok}, {177, sys_spu_thread_group_terminate},
    {178, sys_spu_thread_group_join}, {172, sys_spu_thread_initialize}, {166, sys_spu_thread_set_argument},
    {165, sys_spu_thread_get_exit_status}, {191, sys_spu_thread_connect_event},
};
constexpr lv2_slot_row k_spu_late_rows[] = {
    {192, lv2_return_ok},
    {185, sys_spu_thread_group_connect_event},
    {186, sys_spu_thread_group_disconnect_event},
    {181, sys_spu_thread_write_ls},
    {182, sys_spu_thread_read_ls},
    {184, sys_spu_thread_write_snr},
    {187, sys_spu_thread_set_spu_cfg},
    {188, sys_spu_thread_get_spu_cfg},
    {190, sys_spu_thread_write_spu_mb},
    {193, lv2_return_ok},
    {194, lv2_return_ok},
    {251, sys_spu_thread_group_connect_event_all_threads},
};

void put_rows(lv2_syscall_fn* table, const lv2_slot_row* rows, u32 count) {
  for (u32 i = 0; i < count; i++)
    if (rows[i].handler != nullptr) table[rows[i].number] = rows[i].handler;
}

template <u32 N>
void put_rows(lv2_syscall_fn* table, const lv2_slot_row (&rows)[N]) {
  put_rows(table, rows, N);
}

// The firmware forms of the SPU image calls run the system-call handler of the same
// number on the caller's context; that handler writes r3 itself.
void run_slot(u32 number, ppu_context* ctx) {
  lv2_syscall_fn h = lv2_syscall_table[number];
  if (h == nullptr || h == lv2_unimplemented) {
    ctx->gpr[3] = 0;
    return;
  }
  ctx->gpr[3] = static_cast<u64>(h(ctx));
}

void sys_spu_image_import_hle(ppu_context* ctx) { run_slot(157, ctx); }
void sys_spu_image_open_hle(ppu_context* ctx) { run_slot(156, ctx); }

}  // namespace

void lv2_syscall_table_init(lv2_syscall_fn* table) {
  for (u32 i = 0; i < LV2_SYSCALL_SLOTS; i++) table[i] = lv2_unimplemented;
  table[1] = process_getpid;
  table[3] = process_exit;
  table[22] = process_exit;
  table[25] = process_get_sdk_version;
  table[14] = process_is_spu_lock_line_reservation_address;
  for (const lv2_installer_row& r : k_installers)
    if (r.install != nullptr) r.install(table);
  put_rows(table, k_late_rows);
  put_rows(table, k_spu_rows);
  // The interrupt mailbox's ways to the PPU side.
  spu_event_send_hook = spu_ppu_event_send;
  spu_mbox_deliver_hook = spu_ppu_mbox_deliver;
  put_rows(table, k_spu_late_rows);
}

void lv2_init() {
  lv2_syscall_table_init(lv2_syscall_table);
  g_ppu_entry_hooks.syscall_dispatch = lv2_syscall_dispatch;
  ppu_hle_register_ctx(lv2_nid_from_name("sys_spu_image_import"), "sys_spu_image_import", sys_spu_image_import_hle);
  ppu_hle_register_ctx(lv2_nid_from_name("sys_spu_image_open"), "sys_spu_image_open", sys_spu_image_open_hle);
  raw_spu_register_firmware();
}
