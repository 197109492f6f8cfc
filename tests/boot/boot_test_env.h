// Shared set-up of the start-up tests: a clean environment, a scratch working folder,
// scripted dialogs and seams that record what start-up did.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "boot/boot.h"
#include "host/host.h"
#include "support/guest_kit.h"

// Every switch start-up reads or writes.
inline const char* const k_boot_env_names[] = {
    "PS3_FULLSCREEN", "D3D12_VSYNC", "HALYARD_ANISO", "EDGE_HLE", "HALYARD_RENDER_WIDTH", "PS3_WINDOW_WIDTH",
    "PS3_WINDOW_HEIGHT", "PS3_GAMEDATA_ROOT", "PS3_HDD0_ROOT", "PS3_HDD1_ROOT", "PS3_VFS_ROOT", "PS3_ISO_PATH",
    "GCM_FLIPCB_ONTICK", "GCM_HANDLER_THREAD", "GCM_PARK_GRACE_MS", "HALYARD_GCM_FLIP_PACING",
    "HALYARD_SPURS_WORKER_WAKE", "HALYARD_GCM_PPU_PUT_KICK", "HALYARD_GCM_SPU_PUT_KICK", "PS3_AUDIO_BUF_MS",
    "GCM_PREPARE_FLIP_ONLY", "SPURS_IDLE_PROBE", "HALYARD_SPURS_STORE_WAKE", "HALYARD_SPU_LOCKED_LLAR",
    "TESSELLAUNCHER", "TESSELLAUNCHER_MODE", "TESSELLAUNCHER_DATA", "PS3_TITLE"};

// What the scripted dialogs answer and what they were asked.
struct boot_script {
  boot_answer source = BOOT_ANSWER_CANCEL;
  std::string iso_choice;    // empty: the open dialog for the ISO is cancelled
  std::string folder_choice; // empty: the folder browser is cancelled
  std::string eboot_choice;  // empty: the open dialog for EBOOT.ELF is cancelled
  std::vector<std::string> asked;  // "source", "iso", "folder", "eboot", "error"
};
boot_script& boot_script_now();

// Clears the environment, the globals and the seams, and works in a fresh folder.
class BootTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string dir;  // the working folder (absolute)
  std::filesystem::path saved_cwd;

  // p(a, b, c) = dir + sep + a + sep + b ... (host separators)
  std::string p(std::initializer_list<const char*> parts) const;
  void make_dir(const std::string& path) const;
  void make_file(const std::string& path, const std::string& contents = "x") const;
  std::string env(const char* name) const;  // "" when unset
  bool env_set(const char* name) const { return host_env_get(name) != nullptr; }
  // Runs program_main with the arguments (argv[0] added).
  int run(std::vector<std::string> args, boot_state* out = nullptr);
};
