// program_main: the start-up order from the command line to the game's entry function.
#include <cstdio>
#include <cstring>

#include "boot/boot.h"
#include "boot/render_loop.h"
#include "fs/cellgame.h"
#include "fs/savedata.h"
#include "host/host.h"
#include "ppu/loader.h"
#include "spurs/spurs.h"

// Step 5: the --game option.
static int apply_game_option(boot_state& s) {
  if (!s.game_given) return BOOT_CONTINUE;
  if (boot_too_long(s.game_path)) {
    // A path cut to the buffer could name a different existing folder.
    std::fprintf(stderr, "ERROR: Game path is longer than %zu characters: %s\n", BOOT_PATH_CHARS, s.game_path.c_str());
    return BOOT_EXIT_NO_SOURCE;
  }
  if (s.game_path.empty() || !host_path_exists(s.game_path.c_str())) {
    std::fprintf(stderr, "ERROR: Game path does not exist: %s\n", s.game_path.c_str());
    return BOOT_EXIT_NO_SOURCE;
  }
  if (host_is_dir(s.game_path.c_str())) {
    std::string dir = s.game_path;
    boot_normalize_dump_path(dir);
    host_env_set("PS3_VFS_ROOT", dir.c_str());
    host_env_unset("PS3_ISO_PATH");
  } else {
    host_env_set("PS3_ISO_PATH", s.game_path.c_str());
  }
  return BOOT_CONTINUE;
}

// Step 13: the ISO image, when one was chosen.
static int mount_iso(boot_state& s) {
  const char* iso = host_env_get("PS3_ISO_PATH");
  if (iso == nullptr || iso[0] == '\0') return BOOT_CONTINUE;
  if (g_boot_hooks.iso_mount && g_boot_hooks.iso_mount(iso)) {
    s.iso_mounted = true;
    return BOOT_CONTINUE;
  }
  std::fprintf(stderr, "ERROR: Failed to open PS3 ISO: %s\n", iso);
  if (!s.launched && g_boot_dialogs.show_error) {
    g_boot_dialogs.show_error("The selected PS3 ISO could not be mounted.", "Velmora Tessel - ISO error");
  }
  return BOOT_EXIT_NO_SOURCE;
}

int boot_prepare(int argc, char** argv, boot_state& s) {
  boot_scan_options(argc, argv, s);
  boot_launcher_env(s);
  int code = apply_game_option(s);
  if (code != BOOT_CONTINUE) return code;
  boot_process_settings();
  boot_env_defaults();
  std::printf("=== Velmora (halyard) ===\n");
  if (!s.launched) {
    if (s.config_path.empty()) s.config_path = boot_config_path();  // preset only by tests
    boot_config_read(s.config_path, s);
  }
  if ((code = boot_choose_source(s)) != BOOT_CONTINUE) return code;
  boot_folder_paramsfo(s);
  if ((code = boot_find_eboot(s)) != BOOT_CONTINUE) return code;
  if (!s.launched && s.save_config) boot_config_write(s.config_path, s);  // a failure is ignored
  return mount_iso(s);
}

static void render_thread_main(void* arg) { host_window_thread(arg); }

static void start_render_thread() {
  host_thread_handle* t = host_thread_start(render_thread_main, nullptr, BOOT_RENDER_STACK, "rsx render");
  if (t == nullptr) {
    std::fprintf(stderr, "[rsx] could not start the render thread\n");
    return;
  }
  host_thread_detach(t);
}

static bool file_exists(const std::string& p) { return !p.empty() && host_is_file(p.c_str()); }

// Steps 19 and 20: the game's data files, and PARAM.SFO from the staged copy.
static void stage_game_data(const boot_state& s) {
  const boot_hooks& h = g_boot_hooks;
  if (s.iso_mounted) {
    if (h.stage_game_data) h.stage_game_data(true, nullptr);
  } else {
    const char* env_root = host_env_get("PS3_VFS_ROOT");
    std::string source;
    for (const char* root : {env_root, boot_vfs_root}) {
      if (root != nullptr && root[0] != '\0' && file_exists(boot_slashes(std::string(root) + "/PS3_GAME/PARAM.SFO"))) {
        source = root;
        break;
      }
    }
    if (source.empty()) return;  // nothing to stage, and no staged PARAM.SFO to use
    if (h.stage_game_data) h.stage_game_data(false, source.c_str());
  }
  if (boot_paramsfo_path[0] != '\0' && host_is_file(boot_paramsfo_path)) return;
  const char* dir = h.game_data_dir ? h.game_data_dir() : nullptr;
  if (dir == nullptr || dir[0] == '\0') return;
  const std::string sfo = boot_slashes(std::string(dir) + "/PARAM.SFO");
  if (!boot_too_long(sfo) && host_is_file(sfo.c_str())) {
    std::snprintf(boot_paramsfo_path, sizeof(boot_paramsfo_path), "%s", sfo.c_str());
  }
}

// Guest areas the firmware libraries write at fixed addresses: a loaded segment there
// would be overwritten by the first save or game-data check.
struct fixed_guest_area {
  const char* what;
  u32 start, end;
};
static const fixed_guest_area k_fixed_areas[] = {
    {"save-data callback records", SAVE_SCRATCH_BASE, SAVE_SCRATCH_BASE + SAVE_SCRATCH_SIZE},
    {"game-data check records", GAME_SCRATCH_BASE, GAME_SCRATCH_END},
};

bool boot_check_fixed_areas() {
  bool clear = true;
  for (const fixed_guest_area& a : k_fixed_areas) {
    for (const ppu_segment_range& seg : ppu_loaded_segments) {
      if (seg.start < a.end && a.start < seg.end) {
        std::fprintf(stderr, "ERROR: the %s at 0x%08X-0x%08X overlap the loaded segment 0x%08llX-0x%08llX\n", a.what,
                     a.start, a.end, static_cast<unsigned long long>(seg.start),
                     static_cast<unsigned long long>(seg.end));
        clear = false;
      }
    }
  }
  return clear;
}

void boot_set_vfs_root(const std::string& eboot) {
  // The root is kept in boot_vfs_root_buf, so later changes of the environment cannot
  // move it; a root too long for the buffer is refused and the root stays ".".
  const char* env_root = host_env_get("PS3_VFS_ROOT");
  const std::string root =
      (env_root != nullptr && env_root[0] != '\0') ? std::string(env_root) : boot_root_from_eboot(eboot);
  if (root.size() < sizeof(boot_vfs_root_buf)) {
    std::snprintf(boot_vfs_root_buf, sizeof(boot_vfs_root_buf), "%s", root.c_str());
    boot_vfs_root = boot_vfs_root_buf;
  }
}

void boot_init_runtime() {
  const boot_hooks& h = g_boot_hooks;
  if (h.paramsfo_init) h.paramsfo_init(boot_paramsfo_path);
  if (h.ftab_register_all) h.ftab_register_all();
  if (h.hle_init) h.hle_init();
  if (h.set_resync_hook) h.set_resync_hook(cellSpurs_diag_dump);
  if (h.hle_register_overrides) h.hle_register_overrides();
  if (h.fs_register_cellfs) h.fs_register_cellfs();
  if (h.hle_register_stubs) h.hle_register_stubs();
  if (h.lv2_init) h.lv2_init();
  if (h.install_guest_caller) h.install_guest_caller();
}

int boot_run(boot_state& s) {
  const boot_hooks& h = g_boot_hooks;
  if (rsx_init_event == nullptr) {
    rsx_init_event = host_event_create(true, false);
  } else {
    host_event_reset(rsx_init_event);  // start-up runs once; tests run it again
  }
  (h.start_render_thread ? h.start_render_thread : start_render_thread)();
  if (!host_event_wait(rsx_init_event, BOOT_RSX_WAIT_MS)) {
    std::fprintf(stderr, "[rsx] WARNING: rsx_backend_init timed out after 5s!\n");
    std::fflush(stderr);
  }
  if (h.install_fault_handler) h.install_fault_handler();
  if (h.reserve_guest_space == nullptr || !h.reserve_guest_space()) {
    std::fprintf(stderr, "ERROR: could not allocate the guest address space\n");
    return BOOT_EXIT_FATAL;
  }
  const u32 entry = h.load_elf ? h.load_elf(s.eboot_path.c_str()) : 0;
  if (entry == 0) {
    std::fprintf(stderr, "ERROR: could not load %s\n", s.eboot_path.c_str());
    return s.launched ? BOOT_EXIT_NO_EBOOT : BOOT_EXIT_FATAL;
  }
  boot_check_fixed_areas();  // reported; the game may never save or check its data

  boot_set_vfs_root(s.eboot_path);
  std::printf("[boot] VFS root: %s\n", boot_vfs_root);
  stage_game_data(s);

  boot_init_runtime();

  std::printf("\n[boot] dispatching entry OPD 0x%08X (stack top 0x%08X)\n\n", entry, BOOT_MAIN_STACK_TOP);
  main_stack = {BOOT_MAIN_STACK_BASE, BOOT_MAIN_STACK_SIZE};
  const i32 result = h.run_entry ? h.run_entry(entry, BOOT_MAIN_STACK_TOP) : -1;
  std::printf("\n[boot] ppu_run returned %d (entry function unwound)\n", result);
  if (result < 0) {
    // The entry function never ran: a launcher must not take this for a clean end.
    std::fprintf(stderr, "ERROR: could not start the game's entry function (%s)\n", s.eboot_path.c_str());
    return s.launched ? BOOT_EXIT_NO_EBOOT : BOOT_EXIT_FATAL;
  }
  int code = 0;
  if (h.recorded_exit_code && h.recorded_exit_code(&code)) return code;
  return 0;
}

int program_main(int argc, char** argv) {
  boot_state s;
  const int code = boot_prepare(argc, argv, s);
  if (code != BOOT_CONTINUE) return code;
  return boot_run(s);
}
