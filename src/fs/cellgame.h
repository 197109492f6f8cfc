// The game's identity, read from its PARAM.SFO at start-up, and the firmware's
// game-data, game-exec and game-recording calls that serve it to the game.
#pragma once
#include <cstddef>

#include "guest_types.h"

// Guest scratch area of the game-data check calls (callback records).
inline constexpr u32 GAME_SCRATCH_BASE = 0x02520000;
inline constexpr u32 GAME_SCRATCH_END = 0x02521320;
inline constexpr u32 GAME_SCRATCH_ZEROED = 3136;  // bytes cleared before each use
inline constexpr u32 GAME_EXIT_PARAM_SIZE = 52;   // the game's exit-parameter record
inline constexpr u32 GAME_DIR_NAME_MAX = 31;      // a game-data folder name (one component)
inline constexpr u32 CELL_GAME_ERROR_PARAM = 0x8002CB07;

// ---- Host-internal operations (also rows under pseudo-NIDs) -------------------------------
void cellGame_set_title_id(const char* id);       // at most 63 characters; null ignored
void cellGame_set_title(const char* title);       // at most 255; null ignored
const char* cellGame_get_title();
void cellGame_set_content_path(const char* root);  // marks it settled; null ignored
// Reads the identity from a PARAM.SFO (start-up, with the path staging settled).
void cellGame_init_from_paramsfo(const char* path);
const char* cellGame_get_title_id();
// The title id when the game is an HDD game and the id is non-empty, else null.
const char* cellGame_get_hdd_title_id();
// The free KiB on the content root's drive, as the game is told it.
u32 game_free_space_kb();
// The same rule over a byte count (the KiB cut at 2 TiB, and reported as 0x27FFF00
// from 4 GiB up unless PS3_GAME_FREE_SPACE_RAW is set to a value not beginning "0").
u32 game_free_space_kb_of(u64 bytes);
// The content root (settled on first use).
const char* game_content_root();
// The title's fields, for the demo and tests: 1 disc game, 2 HDD game.
u32 cellGame_type();
const char* cellGame_app_ver();
// Back to the defaults. Tests only.
void cellgame_reset();

// Main-registry rows of the pseudo-NIDs: host callers pass host pointers in r3.
u64 cellGame_set_title_id_row(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellGame_set_title_row(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellGame_get_title_row(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellGame_set_content_path_row(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellGame_init_from_paramsfo_row(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellGame_get_title_id_row(u64, u64, u64, u64, u64, u64, u64, u64);
u64 cellGame_get_hdd_title_id_row(u64, u64, u64, u64, u64, u64, u64, u64);

// ---- Firmware handlers (arguments in the firmware function's order) -------------------------
u32 cellGameBootCheck(u32 type, u32 attributes, u32 size, u32 dir_name);
u32 cellGameDataCheck(u32 type, u32 dir_name, u32 size);
u32 cellGameContentPermit(u32 content_path, u32 usrdir_path);
u32 cellGameDataCheckCreate2(u32 version, u32 dir_name, u32 err_dialog, u32 func_stat, u32 container);
u32 cellGameDataCheckCreate(u32 version, u32 dir_name, u32 err_dialog, u32 func_stat, u32 container);
u32 cellHddGameCheck(u32 version, u32 dir_name, u32 err_dialog, u32 func_stat, u32 container);
u32 cellGamePatchCheck(u32 size, u32 reserved);
u32 cellGameGetParamInt(i32 id, u32 value);
u32 cellGameGetParamString(i32 id, u32 buf, u32 buf_size);
u32 cellGameSetParamString(i32 id, u32 text);
u32 cellGameCreateGameData(u32 init, u32 content_path, u32 usrdir_path);
u32 cellGameDeleteGameData(u32 dir_name);
u32 cellGameGetSizeKB(u32 size);
u32 cellGameGetLocalWebContentPath(u32 path);
u32 cellGameContentErrorDialog(i32 type, i32 need_kb, u32 dir_name);
u32 cellGameSetExitParam(u32 record);
u32 cellGameGetExitParam(u32 record);
u32 cellGameExitToShelf();
u32 cellGameGetBootGameInfo(u32 type, u32 dir_name, u32 exec_data);
u32 cellGameRecordingInit();
u32 cellGameRecordingEnd();
u32 cellGameRecordingStart();
u32 cellGameRecordingStop();
u32 cellGameRecordingPause();
u32 cellGameRecordingResume();
u32 cellGameRecordingIsRecording();
u32 cellGameRecordingGetDuration(u32 out);
