// Steps 2 to 4 and 7 of start-up: launched mode, the launcher's big-picture mode, the
// data folder, and the defaults of the switches that later subsystems read.
#include <cstdio>
#include <cstring>

#include "boot/boot.h"
#include "host/host.h"

static bool env_set_nonempty(const char* name) {
  const char* v = host_env_get(name);
  return v != nullptr && v[0] != '\0';
}

// Unset: absent or empty. Windows removes a variable set to an empty text; the same
// value on Linux stays in the environment, and must count as unset there too.
static bool env_unset(const char* name) { return !env_set_nonempty(name); }

// Sets name = value when the variable is unset.
static void env_default(const char* name, const char* value) {
  if (env_unset(name)) host_env_set(name, value);
}

void boot_launcher_env(boot_state& s) {
  const char* launcher = host_env_get("TESSELLAUNCHER");
  s.launched = s.game_given || (launcher != nullptr && launcher[0] != '\0' && std::strcmp(launcher, "0") != 0);

  const char* mode = host_env_get("TESSELLAUNCHER_MODE");
  if (mode != nullptr && boot_equals_nocase(mode, "bigpicture") && !s.display_given && env_unset("PS3_FULLSCREEN")) {
    host_env_set("PS3_FULLSCREEN", "1");
  }

  std::string data = s.data_dir;
  if (data.empty() && env_set_nonempty("TESSELLAUNCHER_DATA")) data = host_env_get("TESSELLAUNCHER_DATA");
  if (data.empty()) return;
  const std::string gamedata = boot_join(data, "gamedata");
  const std::string trophies = boot_join(gamedata, "trophies");
  const std::string hdd0 = boot_join(data, "dev_hdd0");
  const std::string hdd1 = boot_join(data, "dev_hdd1");
  if (trophies.size() > BOOT_DATA_PATH_MAX) {  // the longest of the four
    std::fprintf(stderr, "[boot] data folder path too long (%zu characters), ignored\n", data.size());
    return;
  }
  for (const std::string* p : {&gamedata, &trophies, &hdd0, &hdd1}) boot_mkdir_p(p->c_str());
  env_default("PS3_GAMEDATA_ROOT", gamedata.c_str());
  env_default("PS3_HDD0_ROOT", hdd0.c_str());
  env_default("PS3_HDD1_ROOT", hdd1.c_str());
}

struct env_default_row {
  const char* name;
  const char* value;  // a host path when `is_path` (its separators are the host's)
  bool is_path;
};
// In the order start-up writes them.
static const env_default_row k_env_defaults[] = {
    {"PS3_VFS_ROOT", "vfs", false},
    {"PS3_HDD0_ROOT", "dev_hdd0", true},
    {"PS3_HDD1_ROOT", "dev_hdd1", true},
    {"GCM_FLIPCB_ONTICK", "1", false},
    {"GCM_HANDLER_THREAD", "1", false},
    {"GCM_PARK_GRACE_MS", "15000", false},
    {"HALYARD_GCM_FLIP_PACING", "adaptive", false},
    {"HALYARD_SPURS_WORKER_WAKE", "1", false},
    {"HALYARD_GCM_PPU_PUT_KICK", "1", false},
    {"HALYARD_GCM_SPU_PUT_KICK", "1", false},
    {"PS3_AUDIO_BUF_MS", "150", false},
    {"GCM_PREPARE_FLIP_ONLY", "1", false},
    {"SPURS_IDLE_PROBE", "0", false},
    {"HALYARD_SPURS_STORE_WAKE", "1", false},
    {"HALYARD_SPU_LOCKED_LLAR", "1", false},
};

void boot_env_defaults() {
  for (const env_default_row& row : k_env_defaults) {
    if (row.is_path) {
      env_default(row.name, boot_join("vfs", row.value).c_str());  // "vfs<sep>dev_hdd0"
    } else {
      env_default(row.name, row.value);
    }
  }
}

const char* boot_env_default_name(std::size_t i) {
  return i < sizeof(k_env_defaults) / sizeof(k_env_defaults[0]) ? k_env_defaults[i].name : nullptr;
}
