// The product's wiring of start-up's seams (see boot_wiring.h). A subsystem that is
// not built yet keeps its slots null; start-up then skips that step.
#include "boot/boot_wiring.h"

#include "boot/boot.h"
#include "d3d12/d3d12_frame_report.h"
#include "d3d12/rsx_live_draw.h"
#include "host/host.h"
#include "ppu/ftab.h"
#include "ppu/vm.h"

#include "fs/cellgame.h"
#include "fs/fs.h"
#include "fs/game_data.h"
#include "fs/savedata.h"
#include "fs/sys_fs.h"
#include "gcm/cellResc.h"
#include "gcm/gcm.h"
#include "gcm/gcm_pacing.h"
#include "gcm/rsx_backend.h"
#include "gcm/gcm_walker.h"
#include "hle/hle.h"
#include "lv2/lv2.h"
#include "lv2/lv2_locks.h"
#include "lv2/lv2_overrides.h"
#include "lv2/ppu_thread.h"
#include "lv2/sys_memory.h"
#include "lv2/sys_prx.h"
#include "net/net.h"
#include "net/qrrl.h"
#include "ppu/loader.h"
#include "ppu/console.h"
#include "ppu/ppu_diag.h"
#include "ppu/ppu_run.h"
#include "ppu/call_hooks.h"
#include "ppu/guest_call.h"
#include "ppu/syscall.h"
#include "spu/spu_channels.h"
#include "spu/spu_hooks.h"
#include "spurs/cellSpurs.h"
#include "spu/spu_image.h"
#include "spu/spu_interp.h"
#include "spu/raw_spu.h"
#include "spurs/edge_prof.h"
#include "spurs/spurs.h"
#include "spurs/spurs_taskset.h"
#include "sysutil/avconf.h"
#include "sysutil/cellSysutil.h"
#include "sysutil/pad.h"
#include "sysutil/sysutil_quit.h"

static void install_vm_fault_handler() { host_fault_handler_install(vm_fault_handler); }

static void install_guest_caller() { g_guest_caller = guest_call_thunk; }

// The stack information of threads without a recorded stack reports start-up's main stack.
static void main_stack_fallback(u32* base, u32* size) {
  *base = main_stack.base;
  *size = main_stack.size;
}

static const char* boot_fs_root() { return boot_vfs_root; }

// Frame pacing's services: the render loop's GCM slots, the handler pump of both guest
// entries and of the semaphore wait, the put and reference words, the SPU put watch's
// kick, and the flips the resolution converter and the pad clock use.
static void wire_gcm_pacing(boot_hooks& h) {
  h.fifo_kick_wait = cellGcm_fifo_kick_wait;
  h.tick_vblank = cellGcmTickVBlank;
  h.tick_flip = cellGcmTickFlip;
  h.take_flip_pending = [] { return static_cast<i32>(cellGcm_take_flip_pending()); };
  h.flip_request_count = [] { return static_cast<i32>(cellGcm_flip_request_count()); };
  g_ppu_call_hooks.pump_handlers = cellGcm_pump_handlers;
  g_lv2_gcm_hooks.handler_event = cellGcm_handler_event;
  g_vm_side_hooks.gcm_put_on_store = cellGcm_put_on_store;
  g_vm_side_hooks.gcm_ref_on_poll = cellGcm_ref_on_poll;
  g_gcm_hooks.fifo_kick_signal = cellGcm_fifo_kick_signal;
  g_resc_gcm_hooks.display_buffer_count = cellGcm_display_buffer_count;
  g_resc_gcm_hooks.set_flip_command = [](u32 id) { cellGcmSetFlipCommand(id); };
  g_pad_hooks.flip_request_count = [] { return static_cast<u64>(cellGcm_flip_request_count()); };
}

// The command-buffer walker: the render loop's drain, the resync hook start-up passes,
// and the ring-full and segment recyclers that the ring-full stub and the flip-marker
// writers reach.
static void wire_gcm_walker(boot_hooks& h) {
  h.rsx_process_fifo = cellGcm_rsx_process_fifo;
  h.set_resync_hook = cellGcm_set_resync_hook;
  gcm_walker_wire();
}

// The renderer's live-draw hooks, which the command processing calls only while
// RSX_LIVE_DRAW is on: the 2D engine's blit offers, the walker's method trace and the
// display-buffer records.
static void wire_rsx_live() {
  g_rsx_live_hooks.vertex_state = rsx_live_vertex_state;
  g_rsx_live_hooks.blit = rsx_live_blit;
  g_rsx_live_hooks.resolve = rsx_live_resolve;
  g_rsx_live_hooks.display_resolve = rsx_live_display_resolve;
  g_gcm_hooks.live_display_buffer = rsx_live_display_buffer_hook;
}

void boot_wire_runtime() {
  boot_hooks& h = g_boot_hooks;
  h.install_fault_handler = install_vm_fault_handler;
  h.reserve_guest_space = vm_reserve;
  h.ftab_register_all = ppu_ftab_register_all;
  h.hle_init = ppu_hle_init;
  h.hle_register_overrides = ppu_hle_register_overrides;
  g_core_override_hooks.mmapper_allocate_memory = sys_mmapper_allocate_memory;
  g_core_override_hooks.mmapper_allocate_memory_from_container = sys_mmapper_allocate_memory_from_container;
  g_core_override_hooks.gcm_init_body = cellGcm_init_body_override;
  g_core_override_hooks.gcm_ring_full = cellGcm_ring_full;
  g_core_override_hooks.avconf_register_gamma = cellAvconf_register_gamma_override;
  g_core_override_hooks.np_score_register = sceNpScore_register_by_name;
  g_core_override_hooks.savedata_register = cellSaveData_register_ctx_handlers;
  g_core_override_hooks.spurs_register = cellSpurs_register_ctx_handlers;
  g_core_override_hooks.spu_image_import = _sys_spu_image_import;
  h.fs_register_cellfs = fs_register_cellfs;
  h.iso_mount = fs_boot_iso_mount;
  g_fs_hooks.vfs_root = boot_fs_root;
  g_fs_hooks.sys_fs_fd_in_use = sys_fs_fd_in_use;
  g_fs_hooks.hdd_title_id = cellGame_get_hdd_title_id;
  h.paramsfo_init = cellGame_init_from_paramsfo;
  h.stage_game_data = game_data_staging;
  h.game_data_dir = hdd_game_dir;
  g_sysutil_hooks.cellGame_get_title_id = cellGame_get_title_id;
  g_sysutil_hooks.savedata_busy = savedata_busy;
  h.hle_register_stubs = ppu_hle_register_stubs;
  h.lv2_init = lv2_init;
  g_lv2_process_hooks.process_exit = sys_process_exit;
  h.recorded_exit_code = sys_process_recorded_exit_code;
  h.load_elf = ppu_load_elf;
  g_ppu_loader_hooks.set_layout_hook = sys_memory_set_layout_hook;
  g_ppu_entry_hooks.guard_arm = ppu_guard_arm;
  g_ppu_loader_hooks.start_image_diagnostics = ppu_image_diagnostics_start;
  h.run_entry = ppu_run;
  h.install_guest_caller = install_guest_caller;
  g_ppu_main_stack_fallback = main_stack_fallback;
  h.quit_request = quit_request;
  g_vm_side_hooks.spu_wake = spu_wake_resv;
  g_ppu_thread_spu_hooks.interp_frame_rerun = spu_interp_queue_served;
  g_ppu_thread_spu_hooks.is_interrupt_thread = spu_is_interrupt_thread;
  g_ppu_thread_spu_hooks.interrupt_wait = spu_interrupt_wait;
  g_vm_side_hooks.raw_spu_mmio_read = raw_spu_mmio_read;
  g_vm_side_hooks.raw_spu_mmio_write = raw_spu_mmio_write;
  spu_spurs_hooks& spurs = g_spu_spurs_hooks;
  spurs.taskset_syscall = spurs_taskset_syscall;
  spurs.pm_context_find = spurs_pm_context_find;
  spurs.wake_taskset_waiters = spurs_wake_taskset_waiters;
  g_gcm_hooks.signalled_task = spurs_taskset_signalled_task;
  spurs.event_port_queue = spurs_event_port_queue;
  spurs.post_snr = [](u32 id, u32 reg, u32 value) { return static_cast<i32>(cellSpurs_post_snr(id, reg, value)); };
  // The profiler's flag is its probe state; edge_prof_active is the thread's job flag,
  // which must not gate the dispatch hook that starts a job.
  spurs.prof_flag = &edge_prof_enabled;
  g_stdio_exit_report = edge_prof_report_at_exit;
  spurs.prof_init = edge_prof_init;
  spurs.prof_on_dispatch = edge_prof_on_dispatch;
  spurs.prof_on_drain = edge_prof_on_drain;
  spurs.prof_on_image_change = edge_prof_on_image_change;
  spurs.prof_on_atomic_cmd = edge_prof_on_atomic_cmd;
  spurs.prof_on_dma_cmd = edge_prof_on_dma_cmd;
  // The renderer's frame report reads the SPURS worker profile and the EDGE profiler.
  g_d3d12_report_sources.spurs_gprof = cellSpurs_gprof_take;
  g_d3d12_report_sources.edge_prof_on = [] { return edge_prof_enabled != 0; };
  g_d3d12_report_sources.edge_prof_frame_report = edge_prof_frame_report;
  g_d3d12_report_sources.edge_prof_frame_tick = edge_prof_frame_tick;
  wire_gcm_pacing(h);
  wire_gcm_walker(h);
  wire_rsx_live();
  // Networking, offline by default: the offline socket rows of the override table (with
  // PS3_NET_ONLINE the host-socket rows ahead of them), the relay pump and the
  // network-terms delivery of every callback check, and the online id behind the open PSID.
  g_core_override_hooks.net_errno_loc = sys_net_offline_errno_loc;
  g_core_override_hooks.net_recv = sys_net_offline_recv;
  g_core_override_hooks.net_poll = sys_net_offline_poll;
  g_core_override_hooks.net_select = sys_net_offline_select;
  g_core_override_hooks.net_socket = sys_net_offline_socket;
  g_core_override_hooks.net_send_to = sys_net_offline_sendto;
  g_core_override_hooks.net_register_host_exports = sys_net_register_host_exports;
  g_sysutil_hooks.qrrl_pump = qrrl_pump;
  g_sysutil_hooks.sceNpEula_deliver_pending = sceNpEula_deliver_pending;
  g_lv2_process_hooks.relay_identity = qrrl_identity;
}
