// The title state and the helpers the game-data calls share; not part of the folder's
// interface.
#pragma once
#include <cstddef>

#include "fs/cellgame.h"
#include "fs/fs_limits.h"

struct title_state {
  char title_id[64];
  char title[256];
  char version[16];
  char system_ver[16];
  char app_ver[16];
  bool hdd_game;          // CATEGORY "HG"
  // Host paths are kept whole (a cut one would make folders in the wrong place).
  char content_root[FS_HOST_PATH_MAX];  // host folder behind "/dev_hdd0/game"
  bool content_settled;
  bool disc_content;       // set by BootCheck and DataCheck
  char game_dir[64];       // current game directory
  char content_path[FS_HOST_PATH_MAX];  // content root, separator, title id
  char usrdir_path[FS_HOST_PATH_MAX];   //   and USRDIR
  u8 exit_param[GAME_EXIT_PARAM_SIZE];
  bool exit_param_set;
};
extern title_state g_title;

// The exit parameter and recording state back to the defaults.
void cellgame_calls_reset();
