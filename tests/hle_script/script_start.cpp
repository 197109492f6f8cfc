// The runtime started as start-up starts it, without a game, and the script run as the
// game's entry function: everything on one host thread with a large stack.
#include <cstdio>

#include "boot/boot.h"
#include "boot/boot_wiring.h"
#include "hle_script.h"
#include "ppu/ftab.h"
#include "ppu/vm.h"

namespace {

struct script_run_state {
  const std::vector<script_line>* lines;
  int code;
};
script_run_state* g_run = nullptr;
bool g_entered = false;

// The entry function: a fake translated function whose body is the script. Like
// translated code it takes a stack frame of its own (stdu r1,-N(r1)), so that the TOC
// spills of the firmware calls land in it.
void script_entry(ppu_context* ctx) {
  if (g_entered || g_run == nullptr) {
    std::fprintf(stderr, "[hle_script] the script's entry function was called again; nothing run\n");
    ctx->gpr[3] = 0;
    return;
  }
  g_entered = true;
  const u64 caller_sp = ctx->gpr[1];
  ctx->gpr[1] = caller_sp - SCRIPT_FRAME_BYTES;
  vm_write64(static_cast<u32>(ctx->gpr[1]), caller_sp);
  script_run_lines(*g_run->lines, ctx);
  ctx->gpr[1] = caller_sp;
  ctx->gpr[3] = 0;
}

void script_thread_main(void* arg) {
  script_run_state& run = *static_cast<script_run_state*>(arg);
  const boot_hooks& h = g_boot_hooks;
  static const ppu_guest_function_row no_rows[1] = {};
  ppu_guest_program_set(no_rows, 0);  // no game: an empty guest function table
  boot_wire_runtime();
  boot_process_settings();  // step 6
  boot_env_defaults();      // step 7: the switch defaults a game sees
  if (h.install_fault_handler) h.install_fault_handler();  // step 15
  if (h.reserve_guest_space == nullptr || !h.reserve_guest_space()) {  // step 16
    std::fprintf(stderr, "hle_script: could not allocate the guest address space\n");
    run.code = SCRIPT_EXIT_FATAL;
    return;
  }
  boot_set_vfs_root("");  // step 18: PS3_VFS_ROOT, or "." (no EBOOT.ELF to derive it from)
  boot_init_runtime();     // step 21

  ppu_ftab_insert(SCRIPT_ENTRY_CODE, script_entry);
  vm_write32(SCRIPT_ENTRY_OPD, SCRIPT_ENTRY_CODE);
  vm_write32(SCRIPT_ENTRY_OPD + 4, 0);
  g_run = &run;
  main_stack = {BOOT_MAIN_STACK_BASE, BOOT_MAIN_STACK_SIZE};  // step 22
  const i32 result = h.run_entry ? h.run_entry(SCRIPT_ENTRY_OPD, BOOT_MAIN_STACK_TOP) : -1;
  if (result != 0 || !g_entered) {
    std::fprintf(stderr, "hle_script: the script's entry function was not started (%d)\n", result);
    run.code = SCRIPT_EXIT_FATAL;
    return;
  }
  int code = SCRIPT_EXIT_OK;
  if (h.recorded_exit_code && h.recorded_exit_code(&code)) run.code = code;  // step 23
  else run.code = SCRIPT_EXIT_OK;
}

}  // namespace

int script_start(const std::vector<script_line>& lines) {
  script_run_state run{&lines, SCRIPT_EXIT_FATAL};
  host_thread_handle* t = host_thread_start(script_thread_main, &run, SCRIPT_THREAD_STACK, "hle_script");
  if (t == nullptr) {
    std::fprintf(stderr, "hle_script: could not start the script thread\n");
    return SCRIPT_EXIT_FATAL;
  }
  host_thread_join(t);
  std::fflush(stdout);
  return run.code;
}
