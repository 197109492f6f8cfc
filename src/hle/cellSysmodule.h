// cellSysmodule: every library is built in, so loading a module only records a flag
// per module id, which the IsLoaded calls report back.
#pragma once
#include "guest_types.h"

inline constexpr u32 SYSMODULE_FLAGS = 512;                 // ids 0x00-0xFF, then 0xF000-0xF0FF at 0x100 + low byte
inline constexpr u32 CELL_SYSMODULE_ERROR_UNKNOWN = 0x80012002;  // invalid module id
inline constexpr u32 CELL_SYSMODULE_ERROR_UNLOADED = 0x80012003; // module not loaded

u64 cellSysmoduleLoadModule(u64 id, u64, u64, u64, u64, u64, u64, u64);
u64 cellSysmoduleUnloadModule(u64 id, u64, u64, u64, u64, u64, u64, u64);
u64 cellSysmoduleIsLoaded(u64 id, u64, u64, u64, u64, u64, u64, u64);
u64 cellSysmoduleLoadModuleEx(u64 id, u64, u64, u64, u64, u64, u64, u64);
u64 cellSysmoduleUnloadModuleEx(u64 id, u64, u64, u64, u64, u64, u64, u64);
u64 cellSysmoduleIsLoadedEx(u64 id, u64, u64, u64, u64, u64, u64, u64);

// The log name of a module id ("UNKNOWN" for ids without one).
const char* cellSysmodule_name_of(u32 id);
// Clears every flag. For tests only.
void cellSysmodule_reset();
