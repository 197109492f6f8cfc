// Steps 9 to 11 of start-up: which game source to run (disc folder or ISO image, from
// the environment, the configuration file or a dialog), the PARAM.SFO of a folder
// source, and where EBOOT.ELF is.
#include <cstdio>
#include <cstring>

#include "boot/boot.h"
#include "host/host.h"

static const char k_source_question[] =
    "Choose your Velmora (KTRV52913) game source:\n\n  YES = Select PS3 ISO image (.iso)\n  NO  = Select extracted "
    "PS3_GAME dump folder";
static const char k_source_caption[] = "Velmora Tessel - Game Setup";
// Filters are display/pattern pairs, each NUL-terminated, ending in an empty text.
static const char k_iso_filter[] = "PS3 ISO Images (*.iso)\0*.iso\0All Files (*.*)\0*.*\0";
static const char k_elf_filter[] = "PS3 ELF Executable (*.ELF;*.elf)\0*.ELF;*.elf\0All Files (*.*)\0*.*\0";

static std::string env_string(const char* name) {
  const char* v = host_env_get(name);
  return v ? std::string(v) : std::string();
}

// An environment path longer than a path buffer: refused (exit 3 launched, ignored
// interactive), since a cut value could name a different existing folder or file.
static bool refuse_long(const boot_state& s, const char* name, const std::string& v, int* code) {
  if (!boot_too_long(v)) return false;
  std::fprintf(stderr, "ERROR: %s is longer than %zu characters: %s\n", name, BOOT_PATH_CHARS, v.c_str());
  if (s.launched) *code = BOOT_EXIT_NO_SOURCE;
  return true;
}

static void ask_iso(boot_state& s) {
  std::printf("[launcher] Select your Velmora (KTRV52913) PS3 ISO...\n");
  // The dialog answers into cfg_iso_path: a cancel clears it, so a stale configured
  // image is not written back with the next saved choice.
  char out[BOOT_PATH_MAX] = {};
  const bool chosen =
      g_boot_dialogs.open_file && g_boot_dialogs.open_file("Select Velmora (USA) PS3 ISO", k_iso_filter, out);
  s.cfg_iso_path = chosen ? out : "";
  if (chosen) {
    host_env_set("PS3_ISO_PATH", out);
    s.save_config = true;
  }
}

static void ask_folder(boot_state& s) {
  std::printf("[launcher] Select your Velmora (KTRV52913) PS3 dump folder (containing PS3_GAME)...\n");
  char out[BOOT_PATH_MAX] = {};
  if (!g_boot_dialogs.browse_folder ||
      !g_boot_dialogs.browse_folder("Select Velmora (KTRV52913) Dump Folder (containing PS3_GAME)", out) ||
      out[0] == '\0') {
    return;
  }
  s.cfg_dump_dir = out;
  boot_normalize_dump_path(s.cfg_dump_dir);
  s.save_config = true;
  if (!s.cfg_dump_dir.empty() && host_is_dir(s.cfg_dump_dir.c_str())) {
    host_env_set("PS3_VFS_ROOT", s.cfg_dump_dir.c_str());
  }
}

int boot_choose_source(boot_state& s) {
  int code = BOOT_CONTINUE;
  const std::string vfs = env_string("PS3_VFS_ROOT");
  if (!vfs.empty() && vfs != "vfs" && !refuse_long(s, "PS3_VFS_ROOT", vfs, &code) && host_is_dir(vfs.c_str())) {
    s.cfg_dump_dir = vfs;
    boot_normalize_dump_path(s.cfg_dump_dir);
    return BOOT_CONTINUE;
  }
  if (code != BOOT_CONTINUE) return code;
  const std::string iso = env_string("PS3_ISO_PATH");
  if (!iso.empty() && !refuse_long(s, "PS3_ISO_PATH", iso, &code) && host_is_file(iso.c_str())) {
    s.cfg_iso_path = iso;
    return BOOT_CONTINUE;
  }
  if (code != BOOT_CONTINUE) return code;
  if (s.launched) {
    std::fprintf(stderr, "ERROR: No valid game ISO or extracted PS3_GAME folder was provided.\n");
    return BOOT_EXIT_NO_SOURCE;
  }
  if (!s.cfg_iso_path.empty() && host_is_file(s.cfg_iso_path.c_str())) {
    host_env_set("PS3_ISO_PATH", s.cfg_iso_path.c_str());
    return BOOT_CONTINUE;
  }
  if (!s.cfg_dump_dir.empty() && host_is_dir(s.cfg_dump_dir.c_str())) {
    boot_normalize_dump_path(s.cfg_dump_dir);
    host_env_set("PS3_VFS_ROOT", s.cfg_dump_dir.c_str());
    return BOOT_CONTINUE;
  }
  const std::string usrdir = boot_join(boot_join(std::string("vfs"), "PS3_GAME"), "USRDIR");
  if (host_is_dir(usrdir.c_str()) && host_is_file(boot_join(usrdir, "EBOOT.ELF").c_str())) {
    s.cfg_dump_dir = "vfs";
    return BOOT_CONTINUE;
  }
  const boot_answer a = g_boot_dialogs.ask_source ? g_boot_dialogs.ask_source(k_source_question, k_source_caption)
                                                  : BOOT_ANSWER_CANCEL;
  if (a == BOOT_ANSWER_YES) ask_iso(s);
  if (a == BOOT_ANSWER_NO) ask_folder(s);
  return BOOT_CONTINUE;
}

void boot_folder_paramsfo(const boot_state& s) {
  if (s.cfg_dump_dir.empty() || !host_is_dir(s.cfg_dump_dir.c_str())) return;
  const std::string sfo = boot_slashes(s.cfg_dump_dir + "/PS3_GAME/PARAM.SFO");
  if (!boot_too_long(sfo) && host_is_file(sfo.c_str())) {
    std::snprintf(boot_paramsfo_path, sizeof(boot_paramsfo_path), "%s", sfo.c_str());
  }
}

// Uses `path` as EBOOT.ELF when it fits the path buffer.
static bool use_eboot(boot_state& s, const std::string& path) {
  if (boot_too_long(path)) return false;
  std::snprintf(boot_eboot_path, sizeof(boot_eboot_path), "%s", path.c_str());
  s.eboot_path = path;
  return true;
}

int boot_find_eboot(boot_state& s) {
  if (s.eboot_given && host_is_file(s.eboot_path.c_str())) return BOOT_CONTINUE;
  const bool dump = !s.cfg_dump_dir.empty() && host_is_dir(s.cfg_dump_dir.c_str());
  std::string candidates[4];
  int n = 0;
  if (dump) {
    candidates[n++] = boot_join(boot_join(boot_join(s.cfg_dump_dir, "PS3_GAME"), "USRDIR"), "EBOOT.ELF");
    candidates[n++] = boot_join(s.cfg_dump_dir, "EBOOT.ELF");
  }
  candidates[n++] = "EBOOT.elf";
  if (!s.cfg_iso_path.empty() && host_is_file(s.cfg_iso_path.c_str())) {
    std::size_t cut = std::string::npos;
    for (std::size_t i = 0; i < s.cfg_iso_path.size(); ++i) {
      if (host_is_path_sep(s.cfg_iso_path[i])) cut = i;
    }
    candidates[n++] = (cut == std::string::npos ? std::string() : s.cfg_iso_path.substr(0, cut + 1)) + "EBOOT.ELF";
  }
  for (int i = 0; i < n; ++i) {
    if (host_is_file(candidates[i].c_str()) && use_eboot(s, candidates[i])) return BOOT_CONTINUE;
  }
  if (s.launched) {
    std::fprintf(stderr, "ERROR: EBOOT.ELF was not found: it belongs in PS3_GAME/USRDIR/EBOOT.ELF of the game folder.\n");
    return BOOT_EXIT_NO_EBOOT;
  }
  // A configured EBOOT.ELF counts only while it exists: a stale entry asks again.
  if (!s.cfg_eboot_path.empty() && host_is_file(s.cfg_eboot_path.c_str()) && use_eboot(s, s.cfg_eboot_path)) {
    return BOOT_CONTINUE;
  }
  std::printf("[launcher] Select EBOOT.ELF of Velmora (KTRV52913)...\n");
  // As for the ISO: the dialog answers into cfg_eboot_path, and a cancel clears it.
  char out[BOOT_PATH_MAX] = {};
  const bool chosen = g_boot_dialogs.open_file &&
                      g_boot_dialogs.open_file("Select EBOOT.ELF of Velmora (KTRV52913)", k_elf_filter, out);
  s.cfg_eboot_path = chosen ? out : "";
  if (chosen) {
    s.save_config = true;
    use_eboot(s, s.cfg_eboot_path);
  }
  return BOOT_CONTINUE;
}
