// Process start-up: options, the launcher environment, the configuration file, the
// game-source choice, the EBOOT.ELF search and the start-up order that ends in the
// game's entry function. Everything here runs on the main thread before guest code.
#pragma once
#include <string>

#include "guest_types.h"

struct host_event;

// ---- Limits -----------------------------------------------------------------------

inline constexpr std::size_t BOOT_PATH_CHARS = 259;      // longest path value accepted, in characters (MAX_PATH less one)
inline constexpr std::size_t BOOT_PATH_MAX = BOOT_PATH_CHARS * 4 + 1;  // path buffers: that many characters of UTF-8
                                                                        // (up to 4 bytes each); longer values are refused, never cut
inline constexpr std::size_t BOOT_DATA_PATH_MAX = 1023;  // data-folder paths; longer ones are refused
inline constexpr std::size_t BOOT_VFS_ROOT_MAX = 1024;   // root derived from the EBOOT path; longer paths are refused
inline constexpr std::size_t BOOT_CFG_LINE_MAX = 511;    // configuration-file line; the rest of a longer line is dropped
inline constexpr int BOOT_RSX_WAIT_MS = 5000;            // start-up waits this long for the renderer, then goes on
inline constexpr std::size_t BOOT_RENDER_STACK = 4u << 20;  // render thread stack: 4 MiB
inline constexpr u32 BOOT_MAIN_STACK_BASE = 0x0FE00000;  // the main thread's guest stack window
inline constexpr u32 BOOT_MAIN_STACK_SIZE = 0x100000;
inline constexpr u32 BOOT_MAIN_STACK_TOP = 0x0FF00000;   // stack top handed to ppu_run
inline constexpr u32 RENDER_HZ = 60;                     // vertical-blank ticks per second
inline constexpr u32 RENDER_TICKS_MAX = 240;             // ticks one pass runs at most; a pass that runs them re-bases
inline constexpr u32 RENDER_KICK_WAIT_MS = 1;            // a pass waits this long for a command-buffer kick
inline constexpr u64 RENDER_FREQ_FALLBACK = 10000000;    // counter frequency assumed when the host reports none
inline constexpr u32 RENDER_WIDTH = 1280;                // the window the renderer opens
inline constexpr u32 RENDER_HEIGHT = 720;
inline constexpr int BOOT_CONTINUE = -1;                 // a start-up stage's "go on" answer (exit codes are >= 0)

// Exit codes of start-up (the game's own code is returned at the end otherwise).
inline constexpr int BOOT_EXIT_NO_SOURCE = 3;  // no game source in launched mode, bad --game, ISO mount failed
inline constexpr int BOOT_EXIT_NO_EBOOT = 2;   // EBOOT.ELF missing, unloadable or its entry not started, in launched mode
inline constexpr int BOOT_EXIT_FATAL = 1;      // guest space not reserved, EBOOT.ELF unloadable or its entry not started outside launched mode

// ---- Globals handed to other subsystems -------------------------------------------------

extern char boot_eboot_path[BOOT_PATH_MAX];        // EBOOT.ELF found by the search ("" before)
extern const char* boot_vfs_root;                  // file-system root ("." until start-up sets it)
extern char boot_vfs_root_buf[BOOT_VFS_ROOT_MAX];  // holds a root derived from the EBOOT path
extern char boot_paramsfo_path[BOOT_PATH_MAX];     // PARAM.SFO for the title reader
extern host_event* rsx_init_event;                 // set once by the render thread after renderer init
struct boot_stack_window {
  u32 base;
  u32 size;
};
extern boot_stack_window main_stack;  // recorded before ppu_run; read by the stack-information call

// ---- Seams ----------------------------------------------------------------------------

// What start-up and the render loop call in other subsystems. A subsystem (or the
// product's wiring, or a test) fills its slots before program_main runs; every slot
// says what a null slot means.
struct boot_hooks {
  // ---- execution core (the product's wiring fills these) ----
  // Installs the guest fault handler first in line (step 15). Null: nothing installed.
  void (*install_fault_handler)();
  // Reserves the guest address space into vm_base, vm_bound = 0 (step 16). Null: fails.
  bool (*reserve_guest_space)();
  // Loads EBOOT.ELF; the entry OPD's guest address, 0 on failure (step 17). Null: fails.
  u32 (*load_elf)(const char* path);
  // Builds the main context and runs the entry function; its result (step 22). Null: -1.
  i32 (*run_entry)(u32 entry_opd, u32 stack_top);
  // Initialisation steps of step 21, called in slot order; each null slot is skipped.
  void (*paramsfo_init)(const char* path);  // the title reader with boot_paramsfo_path
  void (*ftab_register_all)();              // the guest function table
  void (*hle_init)();                       // the main firmware registry
  // Stores the walker's resync hook (called on its first FIFO resyncs with the reason
  // and the get and put offsets); start-up passes the SPURS state dump.
  void (*set_resync_hook)(void (*hook)(const char* reason, u32 get, u32 put));
  void (*hle_register_overrides)();  // the core override handlers
  void (*fs_register_cellfs)();      // the file-call overrides
  void (*hle_register_stubs)();      // the stub NIDs
  void (*lv2_init)();                // the kernel's system-call table
  void (*install_guest_caller)();    // g_guest_caller = guest_call_thunk
  // Starts the render thread (host_window_thread with a BOOT_RENDER_STACK stack), which
  // sets rsx_init_event. Null: the real render thread. Tests replace it.
  void (*start_render_thread)();
  // The exit code recorded by the game's process-exit call; false when none. Null: none.
  bool (*recorded_exit_code)(int* code);

  // ---- file systems and game data ----
  // Mounts the ISO image (step 13); true on success. Null: no ISO reader, so every
  // mount fails (start-up then ends with exit code 3).
  bool (*iso_mount)(const char* path);
  // Stages the game's data files into the game-data folder under PS3_HDD0_ROOT (step
  // 19): from the mounted ISO when from_iso, else from the folder `source` (which holds
  // PS3_GAME/PARAM.SFO). Null: nothing staged.
  void (*stage_game_data)(bool from_iso, const char* source);
  // The staged game-data folder (host path), or null when there is none. Null: none.
  const char* (*game_data_dir)();

  // ---- render loop: GCM (called on the render thread only) ----
  // Waits up to ms for the game to kick the command buffer. Null: sleeps ms.
  void (*fifo_kick_wait)(u32 ms);
  void (*tick_vblank)();             // one vblank tick. Null: nothing.
  void (*tick_flip)();               // one flip-pacing tick. Null: nothing.
  i32 (*take_flip_pending)();        // returns and clears the flip-pending flag. Null: 0.
  i32 (*flip_request_count)();       // flips the game has requested so far. Null: 0.
  void (*rsx_process_fifo)();        // one walker drain of the command buffer. Null: nothing.
  // ---- render loop: quit sequence ----
  // Requests the quit sequence (the window was closed); returns at once. Null: the
  // process ends with code 0 after flushing its output.
  void (*quit_request)(const char* reason);
};
extern boot_hooks g_boot_hooks;

// Buttons of the game-setup question.
enum boot_answer { BOOT_ANSWER_CANCEL = 0, BOOT_ANSWER_YES = 1, BOOT_ANSWER_NO = 2 };

// The dialogs of interactive mode. Windows: the real ones (comdlg32, shell32 and ole32
// loaded at run time); elsewhere every dialog answers as if cancelled. Tests script them.
struct boot_dialog_ops {
  // Yes/No/Cancel question with the question icon; the button pressed (Escape: cancel).
  boot_answer (*ask_source)(const char* text, const char* caption);
  // Message box with the error icon and an OK button.
  void (*show_error)(const char* text, const char* caption);
  // Open-file dialog: `filter` is a list of NUL-terminated display/pattern pairs ending
  // in an empty text; `out` (BOOT_PATH_MAX) receives the file. True when one was chosen.
  bool (*open_file)(const char* title, const char* filter, char* out);
  // Folder browser; `out` (BOOT_PATH_MAX) receives the folder. True when one was chosen.
  bool (*browse_folder)(const char* title, char* out);
};
extern boot_dialog_ops g_boot_dialogs;
// The platform's own dialogs (the value g_boot_dialogs starts with).
boot_dialog_ops boot_platform_dialogs();
// The open-file dialog of the platform (Windows: the open-file dialog's W form, looked up at run time).
bool boot_open_file_dialog(const char* title, const char* filter, char* out);

// ---- Start-up state ---------------------------------------------------------------------

struct boot_state {
  bool launched = false;
  bool game_given = false;
  std::string game_path;               // the last --game value
  std::string eboot_path = "EBOOT.elf";  // relative to the working directory
  bool eboot_given = false;
  bool display_given = false;
  std::string data_dir;                // --data value
  std::string cfg_iso_path;
  std::string cfg_dump_dir;
  std::string cfg_eboot_path;
  bool save_config = false;
  std::string config_path;             // beside the executable (a test may preset it)
  bool iso_mounted = false;
};

// ---- Functions --------------------------------------------------------------------------

// The process entry after the runtime library's start-up; returns the exit code.
int program_main(int argc, char** argv);
// Steps 1 to 13 (options to the ISO mount): BOOT_CONTINUE or the exit code.
int boot_prepare(int argc, char** argv, boot_state& s);
// Steps 14 to 23 (render thread to the entry call): the exit code.
int boot_run(boot_state& s);

// Option match at argv[*index]: the argument begins with `name`, followed by its end
// (the value is the next argument and *index advances past it; no next argument: no
// match) or '=' (the rest is the value). The value, or null for no match.
const char* boot_option(int argc, char** argv, int* index, const char* name);
// Step 1: scans the options into s and the environment.
void boot_scan_options(int argc, char** argv, boot_state& s);
// --resolution: the width and height a value names; false when invalid.
bool boot_parse_resolution(const char* value, int* width, int* height);
// ASCII letters compared without case; every other byte as it stands.
bool boot_equals_nocase(const char* a, const char* b);

// Steps 2 to 4: launched mode, the big-picture full screen, the data folder.
void boot_launcher_env(boot_state& s);
// Step 7: the defaults of every unset switch, in table order.
void boot_env_defaults();
// The i-th switch of the defaults table, in write order; null past its end.
const char* boot_env_default_name(std::size_t i);
// Step 6: DPI awareness, 1 ms timer resolution, unbuffered standard output.
void boot_process_settings();

// Paths (the host's separator; on Windows '/' separates too).
void boot_mkdir_p(const char* path);
void boot_normalize_dump_path(std::string& path);
// a + separator + b.
std::string boot_join(const std::string& a, const char* b);
// Every host separator turned into '/'.
std::string boot_slashes(std::string path);
bool boot_too_long(const std::string& value);  // longer than BOOT_PATH_CHARS

// The configuration file beside the executable.
std::string boot_config_path();
void boot_config_read(const std::string& path, boot_state& s);
bool boot_config_write(const std::string& path, const boot_state& s);

// Steps 9 to 11: the game source, PARAM.SFO of a folder source, the EBOOT.ELF search.
int boot_choose_source(boot_state& s);
void boot_folder_paramsfo(const boot_state& s);
int boot_find_eboot(boot_state& s);
// After step 17: reports on standard error each loaded segment (ppu_loaded_segments)
// that overlaps a guest area the firmware libraries write at a fixed address (the
// save-data and game-data callback records); true when none does.
bool boot_check_fixed_areas();
// Step 18: the file-system root derived from an EBOOT path ("." when nothing is left).
std::string boot_root_from_eboot(const std::string& eboot);
// Step 18: boot_vfs_root from PS3_VFS_ROOT when it is non-empty, else derived from the
// EBOOT path (an empty path gives "."); a root too long for its buffer leaves it as it was.
void boot_set_vfs_root(const std::string& eboot);
// Step 21: the runtime's initialisation, the slots of g_boot_hooks from paramsfo_init to
// install_guest_caller in slot order (a null slot is skipped). Start-up and the firmware
// script runner both call it, so every subsystem wired into the slots takes part in both.
void boot_init_runtime();
