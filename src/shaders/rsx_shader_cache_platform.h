// The on-disk shader cache's platform calls, one pair of files (Windows: BCrypt SHA-256
// and the wide-character file calls; Linux: the in-tree SHA-256 and POSIX calls). Paths
// are UTF-8 inside; only the Windows file converts them.
#pragma once
#include <string>

#include "guest_types.h"

// The folder under which the default cache folder is made (Windows: LOCALAPPDATA, 1-259
// characters; Linux: XDG_CACHE_HOME, else HOME's ".cache"); false when there is none.
bool shader_cache_default_base(std::string* out);
// The length of a path in the host's path units (UTF-16 units on Windows, bytes on
// Linux); -1 when the host cannot represent it.
long shader_cache_path_units(const std::string& path);
// Creates the last element of path: true when it was created or already existed.
bool shader_cache_create_folder(const std::string& path);
bool shader_cache_is_folder(const std::string& path);
// Opens the SHA-256 provider (once per process); false leaves the cache off.
bool shader_cache_hash_open();
// One SHA-256 through the open provider; false when hashing failed.
bool shader_cache_sha256(const void* data, u64 size, u8 digest[32]);

struct shader_cache_file;  // opaque
shader_cache_file* shader_cache_open_read(const std::string& path);  // null when missing
// Reads up to size bytes; the count read.
u64 shader_cache_read(shader_cache_file* f, void* buf, u64 size);
void shader_cache_close(shader_cache_file* f);
// A new temporary file in folder (prefix "rsx"), open for writing, its path in *temp.
shader_cache_file* shader_cache_create_temp(const std::string& folder, std::string* temp);
bool shader_cache_write(shader_cache_file* f, const void* data, u64 size);
// Closes a file written through shader_cache_write; false when the close failed.
bool shader_cache_close_written(shader_cache_file* f);
// Moves temp over final, replacing an existing file.
bool shader_cache_replace(const std::string& temp, const std::string& final_path);
void shader_cache_remove(const std::string& path);
// The separator the host's paths use.
char shader_cache_separator();
