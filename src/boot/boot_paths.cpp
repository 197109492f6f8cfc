// Host paths of start-up: folder creation, the dump-folder normalisation, joining and
// the slash form handed to the file-system layer. Only the host's separators count:
// on Linux a backslash is an ordinary file-name character.
#include <cctype>
#include <cstring>

#include "boot/boot.h"
#include "host/host.h"

void boot_mkdir_p(const char* path) {
  if (path == nullptr || path[0] == '\0') return;
  std::string p(path);
  std::size_t i = 0;
  if (HOST_PATH_SEP == '\\' && p.size() >= 2 && p[1] == ':') i = 2;  // drive "X:"
  while (i < p.size() && host_is_path_sep(p[i])) ++i;
  for (; i < p.size(); ++i) {
    if (host_is_path_sep(p[i])) host_mkdir(p.substr(0, i).c_str());  // failures ignored
  }
  host_mkdir(p.c_str());
}

static bool ends_with_ps3_game(const std::string& p) {
  static const char tail[] = "PS3_GAME";
  const std::size_t n = sizeof(tail) - 1;
  if (p.size() < n + 2) return false;  // separator plus at least one character before it
  if (!host_is_path_sep(p[p.size() - n - 1])) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::toupper(static_cast<unsigned char>(p[p.size() - n + i])) != tail[i]) return false;
  }
  return true;
}

void boot_normalize_dump_path(std::string& path) {
  while (path.size() > 3 && host_is_path_sep(path.back())) path.pop_back();
  if (path.size() > 8 && !host_is_dir(boot_join(path, "PS3_GAME").c_str()) && ends_with_ps3_game(path)) {
    path.resize(path.size() - 9);  // cut at the separator before PS3_GAME
  }
}

std::string boot_join(const std::string& a, const char* b) {
  std::string out = a;
  out += HOST_PATH_SEP;
  out += b;
  return out;
}

std::string boot_slashes(std::string path) {
  for (char& c : path) {
    if (host_is_path_sep(c)) c = '/';
  }
  return path;
}

// Counts characters, not bytes: UTF-8 continuation bytes (10xxxxxx) start none.
bool boot_too_long(const std::string& value) {
  std::size_t chars = 0;
  for (unsigned char c : value) chars += (c & 0xC0) != 0x80;
  return chars > BOOT_PATH_CHARS;
}

std::string boot_root_from_eboot(const std::string& eboot) {
  std::string root = boot_slashes(eboot);
  for (int i = 0; i < 3; ++i) {
    std::size_t cut = root.rfind('/');
    if (cut == std::string::npos) break;  // no separator left: the rest stays
    root.resize(cut);
  }
  return root.empty() ? std::string(1, '.') : root;
}
