// The trophy file: where it lies, how it is written (whole, through a temporary file
// that then replaces it, so a failed write keeps the previous unlocks) and how it is
// read back (line by line, tolerant of other keys, spacing and line ends).
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "host/host.h"
#include "net/sceNpTrophy.h"

namespace {

constexpr char k_default_dir[] = "gamedata/trophies";

std::string g_dir = k_default_dir;
bool g_custom = false;
bool g_resolved = false;

bool write_text(std::FILE* f, const sceNpTrophy_context& c) {
  bool ok = std::fputs("{\n  \"trophies\": [", f) >= 0;
  bool first = true;
  for (u32 id = 0; id < c.trophy_count && id < TROPHY_SLOTS && ok; id++) {
    if (!c.unlocked[id]) continue;
    ok = std::fprintf(f, "%s\n    { \"id\": %u, \"timestamp\": %llu }", first ? "" : ",", id,
                      static_cast<unsigned long long>(c.unlock_time[id])) > 0;
    first = false;
  }
  return ok && std::fputs("\n  ]\n}\n", f) >= 0;
}

// One line of the file: an "id" below 128 unlocks, with its "timestamp" when the same
// line has one (0 otherwise).
void load_line(sceNpTrophy_context& c, const char* line) {
  const char* id_at = std::strstr(line, "\"id\":");
  if (id_at == nullptr) return;
  unsigned id = 0;
  if (std::sscanf(id_at, "\"id\": %u", &id) != 1 || id >= TROPHY_SLOTS) return;
  unsigned long long time = 0;
  if (const char* t = std::strstr(line, "\"timestamp\":"); t != nullptr)
    if (std::sscanf(t, "\"timestamp\": %llu", &time) != 1) time = 0;
  c.unlocked[id] = 1;
  c.unlock_time[id] = time;
}

}  // namespace

std::string sceNpTrophy_directory() {
  if (!g_resolved && !g_custom) {
    g_resolved = true;
    const char* root = host_env_get("PS3_GAMEDATA_ROOT");
    if (root != nullptr && root[0] != '\0') g_dir = (std::string(root) + "/trophies").substr(0, TROPHY_DIR_MAX);
  }
  return g_dir;
}

void sceNpTrophy_set_directory(const char* host_folder) {
  g_dir = std::string(host_folder).substr(0, TROPHY_DIR_MAX);
  g_custom = true;
}

std::string sceNpTrophy_file_path(const sceNpTrophy_context& c) {
  return (sceNpTrophy_directory() + "/" + c.comm_id + ".json").substr(0, TROPHY_PATH_MAX);
}

bool sceNpTrophy_save(const sceNpTrophy_context& c) {
  const std::string dir = sceNpTrophy_directory();
  const std::string path = sceNpTrophy_file_path(c);
  const std::string tmp = path + ".tmp";
  host_mkdirs(dir.c_str());
  std::FILE* f = host_fopen(tmp.c_str(), "w");
  bool ok = f != nullptr;
  if (ok) {
    ok = write_text(f, c);
    ok = std::fclose(f) == 0 && ok;
  }
  std::string why;
  if (ok) ok = host_file_move(tmp.c_str(), path.c_str(), &why);
  // A failed write leaves the previous file as it was; a partial ".tmp" is rewritten
  // whole by the next save.
  if (!ok) {
    std::printf("[sceNpTrophy] WARNING: Could not save trophies to %s\n", path.c_str());
  }
  return ok;
}

void sceNpTrophy_load_text(sceNpTrophy_context& c, const char* text, std::size_t size) {
  std::size_t at = 0;
  char line[TROPHY_LINE_MAX + 1];
  while (at < size) {
    std::size_t n = 0;
    while (at < size && n < TROPHY_LINE_MAX && text[at] != '\n') line[n++] = text[at++];
    if (at < size && text[at] == '\n') at++;
    line[n] = '\0';
    load_line(c, line);
  }
}

void sceNpTrophy_load(sceNpTrophy_context& c) {
  const std::string path = sceNpTrophy_file_path(c);
  std::FILE* f = host_fopen(path.c_str(), "r");
  if (f == nullptr) return;
  char line[TROPHY_LINE_MAX + 1];
  while (std::fgets(line, sizeof line, f) != nullptr) load_line(c, line);
  std::fclose(f);
  std::printf("[sceNpTrophy] Loaded trophy data from %s\n", path.c_str());
}

bool sceNpTrophy_has_saved(const sceNpTrophy_context& c) {
  std::FILE* f = host_fopen(sceNpTrophy_file_path(c).c_str(), "r");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

void sceNpTrophy_directory_reset() {
  g_dir = k_default_dir;
  g_custom = false;
  g_resolved = false;
}
