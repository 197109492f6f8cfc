// What the save-data files share: the limits of the records, the scratch region, the
// host paths of a save and the replace-when-complete file writes.
#pragma once
#include <string>

#include "fs/savedata.h"

inline constexpr u32 SAVE_CB_RESULT = 32;             // callback result record
inline constexpr u32 SAVE_STAT_GET = 1712;            // status get (and list get)
inline constexpr u32 SAVE_STAT_SET = 16;
inline constexpr u32 SAVE_LIST_SET = 24;
inline constexpr u32 SAVE_FIXED_GET = 80;
inline constexpr u32 SAVE_FIXED_SET = 16;
inline constexpr u32 SAVE_FILE_GET = 80;
inline constexpr u32 SAVE_FILE_SET = 48;
inline constexpr u32 SAVE_DIR_ITEM = 48;
inline constexpr u32 SAVE_FILE_ITEM = 56;
inline constexpr u32 SAVE_SYS_PARAM = 1552;           // save_sys_param_record
inline constexpr u32 SAVE_DIRLIST_MAX = 2048;         // folders a call lists at most
inline constexpr u32 SAVE_FILELIST_MAX = 2048;        // files a status get lists at most
inline constexpr u32 SAVE_FILE_NAME_MAX = 12;         // a save file's name: 1-12 characters
inline constexpr u32 SAVE_DIR_NAME_MAX = 31;          // a save folder's name: 1-31 characters
inline constexpr u32 SAVE_PSF_READ_MAX = 8192;        // bytes of a save's PARAM.SFO read
inline constexpr u32 SAVE_PSF_SIZE = 2736;            // the PARAM.SFO a save writes
inline constexpr u32 SAVE_FREE_KB = 1048576;          // free space the status get reports
// Suffix of the temporary files: a name of 13 characters or more is never a save file's.
inline constexpr const char* SAVE_TMP_SUFFIX = ".velmora-tmp";

// A save folder's name the host may create: 1-31 characters, no "/" or "\\", neither
// "." nor "..".
bool save_dir_name_ok(const std::string& name);
// A save file's name: 1-12 characters, no "/" or "\\", neither "." nor "..".
bool save_file_name_ok(const std::string& name);
// save_root + separator + name.
std::string save_folder_path(const std::string& name);
// folder + separator + name.
std::string save_join(const std::string& folder, const char* name);
// Writes `size` bytes at `offset` of the file at path through a temporary file moved
// over it: the old contents first (unless truncate or the file is missing), then the
// bytes. False (and the file unchanged) on any failure.
bool save_replace_write(const std::string& path, bool truncate, u64 offset, const void* data, u64 size);

// The guest text at ea, at most max characters ("" for address 0).
std::string save_guest_text(u32 ea, std::size_t max);
