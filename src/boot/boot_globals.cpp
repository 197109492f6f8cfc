// Start-up's globals and seam tables.
#include "boot/boot.h"

// Holds the paths, stack window and render event that start-up fills in later; hooks begin empty,
// dialogs come from the platform.
char boot_eboot_path[BOOT_PATH_MAX] = "";
const char* boot_vfs_root = ".";
char boot_vfs_root_buf[BOOT_VFS_ROOT_MAX] = "";
char boot_paramsfo_path[BOOT_PATH_MAX] = "vfs/PS3_GAME/PARAM.SFO";
host_event* rsx_init_event = nullptr;
boot_stack_window main_stack = {0, 0};

boot_hooks g_boot_hooks = {};
boot_dialog_ops g_boot_dialogs = boot_platform_dialogs();
