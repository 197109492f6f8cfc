// Disc boot information and the disc-change callback (stored, never invoked: the
// system never changes discs).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "sysutil/cellSysutil.h"
#include "sysutil/sysutil_internal.h"

namespace {

std::atomic<i32> discgame_boot{-1};  // PS3_DISCGAME_BOOT, read on first use

struct discgame_callback {
  u32 func;
  u32 userdata;
};
discgame_callback discgame_change_callback;

// The first call reads the environment and later ones reuse the cached value; threads racing here
// each do the same lookup and store. Unset gives 1, while text without a leading number gives 0
// through atoi, which counts as not booted from disc.
i32 boot_value() {
  i32 v = discgame_boot.load(std::memory_order_acquire);
  if (v < 0) {
    const char* env = host_env_get("PS3_DISCGAME_BOOT");
    v = env != nullptr ? std::atoi(env) : 1;
    if (v < 0) v = 1;  // a negative value would read as "not read yet"
    discgame_boot.store(v, std::memory_order_release);
  }
  return v;
}

}  // namespace

// The title id is written before the boot state is checked, so a NOT_DISCBOOT answer still leaves
// the record filled. A zero param skips the record and only asks for the boot state.
i32 cellDiscGameGetBootDiscInfo(u32 param) {
  std::printf("[cellSysutil] DiscGameGetBootDiscInfo(param=0x%08X)\n", param);
  char title[DISCGAME_TITLE_ID_MAX + 1] = "";
  if (param != 0) {
    const char* id = g_sysutil_hooks.cellGame_get_title_id ? g_sysutil_hooks.cellGame_get_title_id() : nullptr;
    if (id == nullptr || id[0] == '\0') id = "GAME00000";
    std::strncpy(title, id, DISCGAME_TITLE_ID_MAX);
    // strncpy adds no terminator when the id fills all nine characters, as "GAME00000" does.
    title[DISCGAME_TITLE_ID_MAX] = '\0';
    const std::size_t len = std::strlen(title);
    // Only the bytes really written are checked: a nine-character id needs 10, so 0xFFFFFFF6 is
    // the last address that fits.
    if (!sysutil_guest_range_ok(param, len + 1)) {
      std::printf("[cellSysutil] DiscGameGetBootDiscInfo: record at 0x%08X runs past the guest space\n", param);
      return static_cast<i32>(CELL_SYSUTIL_EINVAL);
    }
    sysutil_write_guest_bytes(param, title, len + 1);
  }
  if (boot_value() == 0) {
    std::printf("[cellSysutil]   -> NOT_DISCBOOT\n");
    return static_cast<i32>(CELL_DISCGAME_ERROR_NOT_DISCBOOT);
  }
  std::printf("[cellSysutil]   -> disc boot, titleId='%s'\n", title);
  return 0;
}

i32 cellDiscGameRegisterDiscChangeCallback(u32 func, u32 userdata) {
  std::printf("[cellSysutil] DiscGameRegisterDiscChangeCallback()\n");
  discgame_change_callback = {func, userdata};
  return 0;
}

i32 cellDiscGameUnregisterDiscChangeCallback() {
  std::printf("[cellSysutil] DiscGameUnregisterDiscChangeCallback()\n");
  return 0;
}

void sysutil_discgame_reset() {
  // Back to -1, so the next boot_value() reads the environment again.
  discgame_boot.store(-1, std::memory_order_relaxed);
  discgame_change_callback = {0, 0};
}
