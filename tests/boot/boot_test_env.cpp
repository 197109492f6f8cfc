// Set-up shared by the start-up tests (see boot_test_env.h).
#include "boot_test_env.h"

#include <fstream>

// The dialog fakes are plain functions with no context argument, so they reach the running test's
// answers and its log through this one object. SetUp replaces its contents before each test.
boot_script& boot_script_now() {
  static boot_script s;
  return s;
}

static boot_answer fake_ask(const char*, const char*) {
  boot_script_now().asked.push_back("source");
  return boot_script_now().source;
}
static void fake_error(const char*, const char*) { boot_script_now().asked.push_back("error"); }
// One fake serves both file dialogs and tells them apart by "EBOOT" in the title. A cancelled
// dialog still leaves an empty string in out.
static bool fake_open(const char* title, const char*, char* out) {
  const bool elf = std::string(title).find("EBOOT") != std::string::npos;
  boot_script_now().asked.push_back(elf ? "eboot" : "iso");
  const std::string& choice = elf ? boot_script_now().eboot_choice : boot_script_now().iso_choice;
  std::snprintf(out, BOOT_PATH_MAX, "%s", choice.c_str());
  return !choice.empty();
}
static bool fake_folder(const char*, char* out) {
  boot_script_now().asked.push_back("folder");
  std::snprintf(out, BOOT_PATH_MAX, "%s", boot_script_now().folder_choice.c_str());
  return !boot_script_now().folder_choice.empty();
}
// Sets the event at once and starts no thread, so a wait for it does not block.
static void fake_render_thread() { host_event_set(rsx_init_event); }

void BootTest::SetUp() {
  for (const char* name : k_boot_env_names) host_env_unset(name);
  boot_script_now() = boot_script{};
  g_boot_dialogs = {fake_ask, fake_error, fake_open, fake_folder};
  g_boot_hooks = {};
  g_boot_hooks.start_render_thread = fake_render_thread;
  boot_eboot_path[0] = '\0';
  boot_vfs_root = ".";
  std::snprintf(boot_paramsfo_path, sizeof(boot_paramsfo_path), "vfs/PS3_GAME/PARAM.SFO");
  // Made absolute before the working folder changes, since a relative path would afterwards
  // resolve against the new folder.
  dir = std::filesystem::absolute(kit_test_dir()).string();
  saved_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
}

void BootTest::TearDown() {
  std::filesystem::current_path(saved_cwd);
  // Cleared again because start-up writes some of these itself, and they would leak into the next
  // test.
  for (const char* name : k_boot_env_names) host_env_unset(name);
}

std::string BootTest::p(std::initializer_list<const char*> parts) const {
  std::string out = dir;
  for (const char* part : parts) out = boot_join(out, part);
  return out;
}

void BootTest::make_dir(const std::string& path) const { std::filesystem::create_directories(path); }

void BootTest::make_file(const std::string& path, const std::string& contents) const {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream(path, std::ios::binary) << contents;
}

std::string BootTest::env(const char* name) const {
  const char* v = host_env_get(name);
  return v ? v : "";
}

int BootTest::run(std::vector<std::string> args, boot_state* out) {
  // Inserted before argv is built: argv points into these strings, and a later insert could move
  // them.
  args.insert(args.begin(), "velmora");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  boot_state s;
  s.config_path = p({"velmora_config.ini"});
  int code = boot_prepare(static_cast<int>(argv.size()), argv.data(), s);
  // boot_run is reached only when boot_prepare says to continue; otherwise its code is the result.
  // The state is copied out either way.
  if (code == BOOT_CONTINUE) code = boot_run(s);
  if (out) *out = s;
  return code;
}
