// The game's HDD game folder and the start-up step that stages the disc's files into it.
#pragma once
#include "fs/fs_limits.h"

inline constexpr const char* GAME_STAGE_FOLDER = "KTRV52913_R";  // the game's folder under "/dev_hdd0/game"

// PS3_HDD0_ROOT (or "vfs/dev_hdd0" when unset or empty) + "/game/KTRV52913_R", read
// afresh on each call; the text lives until the next call.
const char* hdd_game_dir();
// Start-up's staging step: the disc is the mounted image when from_iso, else the
// folder `source` (which holds PS3_GAME/PARAM.SFO); a null or empty source stages
// nothing. Every failure is per file: a warning on standard error, and the next file.
void game_data_staging(bool from_iso, const char* source);
