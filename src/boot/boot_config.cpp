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

// Reads one line of at most BOOT_CFG_LINE_MAX bytes (without its line feed and any
// carriage returns before it) into *line; the rest of a longer line is dropped, so it
// cannot start a new one. Bytes are read one by one, so a NUL byte inside a line ends
// nothing. False at the end of the file.
static bool read_config_line(std::FILE* f, std::string* line) {
  line->clear();
  int c = std::fgetc(f);
  if (c == EOF) return false;
  for (; c != EOF && c != '\n'; c = std::fgetc(f)) {
    if (line->size() < BOOT_CFG_LINE_MAX) line->push_back(static_cast<char>(c));
  }
  while (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

void boot_config_read(const std::string& path, boot_state& s) {
  std::FILE* f = host_fopen(path.c_str(), "rb");
  if (f == nullptr) return;  // treated as absent
  std::string line;
  while (read_config_line(f, &line)) {
    // No path holds a NUL byte: such a line names nothing.
    if (line.find('\0') != std::string::npos) continue;
    for (const config_key& k : k_config_keys) {
      const std::size_t kn = std::strlen(k.key);
      if (line.compare(0, kn, k.key) != 0 || line.size() <= kn || line[kn] != '=') continue;
      const std::string value = line.substr(kn + 1);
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
  std::FILE* f = host_fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  for (const config_key& k : k_config_keys) {
    const std::string& v = s.*k.field;
    if (!v.empty()) std::fprintf(f, "%s=%s\n", k.key, v.c_str());
  }
  return std::fclose(f) == 0;
}
