// Step 1 of start-up: the command line becomes start-up state and environment
// variables, scanned left to right.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "boot/boot.h"
#include "host/host.h"

// Turns the command line into boot_state fields and environment variables in one pass, so a later
// valid option replaces an earlier one. boot_scan_options tries the names in turn, and boot_option
// fetches the value from --name=value or from the next argument, moving the caller's index past it
// in the second form. Switches, numbers and sizes are then checked by the parsers here, and a
// value that fails changes nothing.
const char* boot_option(int argc, char** argv, int* index, const char* name) {
  const char* arg = argv[*index];
  const std::size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0) return nullptr;
  if (arg[n] == '=') return arg + n + 1;
  if (arg[n] != '\0') return nullptr;
  // A name at the very end has no value: the index stays put, and the scan ignores the argument as
  // it does other unmatched dashes.
  if (*index + 1 >= argc) return nullptr;
  *index += 1;
  return argv[*index];
}

bool boot_equals_nocase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
  }
  // Equal only when both texts end together: "4k" against "4" stops with 'k' facing the terminator
  // and fails.
  return *a == *b;
}

// A whole text of decimal digits (with an optional sign when `signed_ok`) into *out.
static bool parse_decimal(const char* text, std::size_t len, bool signed_ok, long* out) {
  std::string s(text, len);
  if (s.empty()) return false;
  std::size_t i = (signed_ok && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  // The sign is not counted, and a lone sign fails; nine digits reach at most 999999999, which
  // fits a 32-bit long.
  if (i == s.size() || s.size() - i > 9) return false;  // also keeps the value far from overflow
  for (std::size_t j = i; j < s.size(); ++j) {
    if (!std::isdigit(static_cast<unsigned char>(s[j]))) return false;
  }
  *out = std::strtol(s.c_str(), nullptr, 10);
  return true;
}

struct resolution_name {
  const char* name;
  int width, height;
};
static const resolution_name k_resolutions[] = {
    {"720p", 1280, 720}, {"900p", 1600, 900}, {"1080p", 1920, 1080},
    {"1440p", 2560, 1440}, {"4k", 3840, 2160}, {"2160p", 3840, 2160},
};
inline constexpr int RES_WIDTH_MIN = 320, RES_WIDTH_MAX = 7680;    // accepted --resolution widths
inline constexpr int RES_HEIGHT_MIN = 240, RES_HEIGHT_MAX = 4320;  // accepted --resolution heights

bool boot_parse_resolution(const char* value, int* width, int* height) {
  if (value == nullptr || value[0] == '\0') return false;
  for (const resolution_name& r : k_resolutions) {
    if (boot_equals_nocase(value, r.name)) {
      *width = r.width;
      *height = r.height;
      return true;
    }
  }
  // Splits at the first x of either case: "1280x720" gives 1280 and 720, while a second x lands in
  // the height text and fails the digit check.
  const char* sep = std::strpbrk(value, "xX");
  if (sep == nullptr || sep == value || sep[1] == '\0') return false;
  long w = 0, h = 0;
  if (!parse_decimal(value, static_cast<std::size_t>(sep - value), false, &w)) return false;
  if (!parse_decimal(sep + 1, std::strlen(sep + 1), false, &h)) return false;
  if (w < RES_WIDTH_MIN || w > RES_WIDTH_MAX || h < RES_HEIGHT_MIN || h > RES_HEIGHT_MAX) return false;
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  return true;
}

// "off"/"0" -> "0", "on"/"1" -> "1"; null for anything else.
static const char* on_off(const char* v) {
  if (boot_equals_nocase(v, "off") || std::strcmp(v, "0") == 0) return "0";
  if (boot_equals_nocase(v, "on") || std::strcmp(v, "1") == 0) return "1";
  return nullptr;
}

void boot_scan_options(int argc, char** argv, boot_state& s) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const char* v = nullptr;
    if ((v = boot_option(argc, argv, &i, "--game")) != nullptr) {
      s.game_path = v;
      // Set even for an empty value (--game=), so the run counts as launched and apply_game_option
      // refuses the path.
      s.game_given = true;
    } else if ((v = boot_option(argc, argv, &i, "--eboot")) != nullptr) {
      s.eboot_path = v;
      s.eboot_given = true;
    } else if ((v = boot_option(argc, argv, &i, "--data")) != nullptr) {
      s.data_dir = v;
    } else if (std::strcmp(arg, "--fullscreen") == 0) {
      host_env_set("PS3_FULLSCREEN", "1");
      // Marks the choice as explicit, so boot_launcher_env leaves PS3_FULLSCREEN alone in
      // big-picture mode.
      s.display_given = true;
    } else if (std::strcmp(arg, "--windowed") == 0) {
      host_env_set("PS3_FULLSCREEN", "0");
      s.display_given = true;
    } else if ((v = boot_option(argc, argv, &i, "--resolution")) != nullptr) {
      int w = 0, h = 0;
      if (boot_parse_resolution(v, &w, &h)) {
        const std::string ws = std::to_string(w), hs = std::to_string(h);
        host_env_set("HALYARD_RENDER_WIDTH", ws.c_str());
        host_env_set("PS3_WINDOW_WIDTH", ws.c_str());
        host_env_set("PS3_WINDOW_HEIGHT", hs.c_str());
      }
    } else if ((v = boot_option(argc, argv, &i, "--vsync")) != nullptr) {
      if (const char* b = on_off(v)) host_env_set("D3D12_VSYNC", b);
    } else if ((v = boot_option(argc, argv, &i, "--aniso")) != nullptr) {
      long n = 0;
      // Signs are accepted, so "+8" is stored as "8", while "-1" parses but fails the range.
      if (parse_decimal(v, std::strlen(v), true, &n) && n >= 0 && n <= 16) {
        host_env_set("HALYARD_ANISO", std::to_string(n).c_str());
      }
    } else if ((v = boot_option(argc, argv, &i, "--edge-hle")) != nullptr) {
      if (const char* b = on_off(v)) host_env_set("EDGE_HLE", b);
    } else if (arg[0] != '-') {
      // The first bare argument becomes the EBOOT path; once one is set, further bare ones are
      // dropped, though a later --eboot still replaces it.
      if (!s.eboot_given) {
        s.eboot_path = arg;
        s.eboot_given = true;
      }
    }
    // other arguments beginning with '-' are ignored
  }
}
