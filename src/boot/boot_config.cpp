// The configuration file "velmora_config.ini" beside the executable: the game source
// and EBOOT.ELF chosen in dialogs, remembered for the next interactive start.
#include <cstdio>
#include <cstring>

#include "boot/boot.h"
#include "host/host.h"

std::string boot_config_path() {
  const std::string exe = host_exe_path();
  std::size_t cut = std::string::npos;
  for (std::size_t i = 0; i < exe.size(); ++i) {
    if (host_is_path_sep(exe[i])) cut = i;
  }
  if (cut == std::string::npos) return "velmora_config.ini";
  return exe.substr(0, cut + 1) + "velmora_config.ini";
}

struct config_key {
  const char* key;
  std::string boot_state::*field;
};
static const config_key k_config_keys[] = {
    {"iso_path", &boot_state::cfg_iso_path},
    {"dump_dir", &boot_state::cfg_dump_dir},
    {"eboot_path", &boot_state::cfg_eboot_path},
};

void boot_config_read(const std::string& path, boot_state& s) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return;  // treated as absent
  char line[BOOT_CFG_LINE_MAX + 1];
  while (std::fgets(line, sizeof(line), f) != nullptr) {
    std::size_t n = std::strlen(line);
    const bool whole = n > 0 && line[n - 1] == '\n';
    while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n')) line[--n] = '\0';
    if (!whole) {  // drop the rest of an over-long line, so it cannot start a new one
      int c;
      while ((c = std::fgetc(f)) != EOF && c != '\n') {
      }
    }
    for (const config_key& k : k_config_keys) {
      const std::size_t kn = std::strlen(k.key);
      if (std::strncmp(line, k.key, kn) != 0 || line[kn] != '=') continue;
      const std::string value(line + kn + 1);
      if (boot_too_long(value)) {
        // A value cut to the buffer could name a different existing file or folder.
        std::fprintf(stderr, "[boot] %s in %s is longer than %zu characters, ignored\n", k.key, path.c_str(),
                     BOOT_PATH_CHARS);
        break;
      }
      s.*k.field = value;  // a later line for the same key wins
      break;
    }
  }
  std::fclose(f);
}

bool boot_config_write(const std::string& path, const boot_state& s) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  for (const config_key& k : k_config_keys) {
    const std::string& v = s.*k.field;
    if (!v.empty()) std::fprintf(f, "%s=%s\n", k.key, v.c_str());
  }
  return std::fclose(f) == 0;
}
