// Trophies kept in one JSON text file per communication id under the trophy folder
// (PS3_GAMEDATA_ROOT's "trophies", else "gamedata/trophies", or the game's storage
// path): every unlock is written at once, and the file is read back when a context is
// registered, so unlocks and their times survive between runs.
#pragma once
#include <string>

#include "guest_program.h"
#include "net/net_limits.h"

struct sceNpTrophy_context {
  u32 in_use;
  u32 registered;
  char comm_id[TROPHY_COMM_ID_MAX + 1];  // checked text: 1-14 characters of [A-Za-z0-9_-]
  u8 unlocked[TROPHY_SLOTS];
  u64 unlock_time[TROPHY_SLOTS];         // seconds since 1970; 0 when locked or unknown
  u32 trophy_count;
};

// The trophy folder: the storage path once set, else resolved from PS3_GAMEDATA_ROOT
// the first time it is needed (the environment is read once per process).
std::string sceNpTrophy_directory();
// "<folder>/<communication id>.json".
std::string sceNpTrophy_file_path(const sceNpTrophy_context& c);
// Writes the context's file whole: the folder chain is created, the text goes to
// "<file>.tmp", which then replaces the file; a failure prints a warning and leaves
// the previous file as it was. False on failure.
bool sceNpTrophy_save(const sceNpTrophy_context& c);
// Reads the context's file line by line (tolerant, not a JSON parser), adding its
// unlocked ids below 128 and their times; a missing file is no error.
void sceNpTrophy_load(sceNpTrophy_context& c);
// The same reading over text already in memory (the fuzz target uses it).
void sceNpTrophy_load_text(sceNpTrophy_context& c, const char* text, std::size_t size);
// True when the context's file opens for reading.
bool sceNpTrophy_has_saved(const sceNpTrophy_context& c);
// The storage path's folder (a host path) in place of the resolved one.
void sceNpTrophy_set_directory(const char* host_folder);

// The folder back to "gamedata/trophies", resolved again on next use (tests).
void sceNpTrophy_directory_reset();

// Firmware handlers (main registry).
i32 sceNpTrophySetStoragePath(u32 path);
i32 sceNpTrophyInit(u32 unused);
i32 sceNpTrophyTerm();
i32 sceNpTrophyCreateContext(u32 ctx_out, u32 comm_id, u32 signature, u32 options);
i32 sceNpTrophyDestroyContext(u32 ctx);
i32 sceNpTrophyCreateHandle(u32 handle_out);
i32 sceNpTrophyDestroyHandle(u32 handle);
i32 sceNpTrophyRegisterContext(u32 ctx, u32 handle, u32 status_cb, u32 arg, u32 options);
i32 sceNpTrophyGetRequiredDiskSpace(u32 ctx, u32 handle, u32 space_out, u32 options);
i32 sceNpTrophyGetGameInfo(u32 ctx, u32 handle, u32 details_out, u32 data_out);
i32 sceNpTrophyGetTrophyInfo(u32 ctx, u32 handle, i32 trophy, u32 details_out, u32 data_out);
i32 sceNpTrophyUnlockTrophy(u32 ctx, u32 handle, i32 trophy, u32 platinum_out);
i32 sceNpTrophyGetTrophyUnlockState(u32 ctx, u32 handle, u32 flags_out, u32 count_out);
i32 sceNpTrophyGetGameProgress(u32 ctx, u32 handle, u32 percent_out);

// Tests: the tables, the flag and the folder (resolved again on next use).
void sceNpTrophy_reset();
