// The shader cache's platform calls on Windows: BCrypt SHA-256, the folder under
// LOCALAPPDATA, and the wide-character file calls with GetTempFileNameW and a replacing
// MoveFileExW.
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>

#include "host/host_wide.h"
#include "shaders/rsx_shader_cache_platform.h"

// Each open file is a heap object owning one Windows handle, released together with it by either
// close function. Paths arrive as narrow strings and are converted on every call, and a failed
// conversion is reported as a failure of the operation, except in removal, which then does
// nothing. Hashing depends on a process-wide provider handle, so shader_cache_hash_open must
// succeed before shader_cache_sha256 can.
struct shader_cache_file {
  HANDLE handle;
};

namespace {
BCRYPT_ALG_HANDLE g_sha256 = nullptr;  // opened once, kept until the process ends
}

bool shader_cache_default_base(std::string* out) {
  wchar_t value[MAX_PATH + 1];
  const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", value, MAX_PATH + 1);
  // 0 means unset or empty. When the buffer is too small the call returns the size it needs, which
  // is above 259 too, so this one test also keeps an unfilled buffer from being used.
  if (n == 0 || n > 259) return false;
  return host_narrow(std::wstring_view(value, n), out);
}

long shader_cache_path_units(const std::string& path) {
  std::wstring w;
  if (!host_wide(path.c_str(), &w)) return -1;
  // A character outside the basic plane takes a surrogate pair and counts as 2.
  return static_cast<long>(w.size());
}

bool shader_cache_create_folder(const std::string& path) {
  std::wstring w;
  if (!host_wide_path(path.c_str(), &w)) return false;
  return CreateDirectoryW(w.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

bool shader_cache_is_folder(const std::string& path) {
  std::wstring w;
  if (!host_wide_path(path.c_str(), &w)) return false;
  const DWORD attributes = GetFileAttributesW(w.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool shader_cache_hash_open() {
  // A repeated initialisation reuses the handle instead of opening and leaking another.
  if (g_sha256) return true;
  return BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&g_sha256, BCRYPT_SHA256_ALGORITHM, nullptr, 0));
}

bool shader_cache_sha256(const void* data, u64 size, u8 digest[32]) {
  // BCryptHash takes a 32-bit length; without this limit the cast below would drop the high bits
  // and hash only part of the data.
  if (!g_sha256 || size > 0xFFFFFFFFull) return false;
  return BCRYPT_SUCCESS(BCryptHash(g_sha256, nullptr, 0, static_cast<PUCHAR>(const_cast<void*>(data)),
                                   static_cast<ULONG>(size), digest, 32));
}

shader_cache_file* shader_cache_open_read(const std::string& path) {
  std::wstring w;
  if (!host_wide_path(path.c_str(), &w)) return nullptr;
  HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // CreateFileW signals failure with INVALID_HANDLE_VALUE, not null, so a plain null test would
  // miss it.
  return h == INVALID_HANDLE_VALUE ? nullptr : new shader_cache_file{h};
}

u64 shader_cache_read(shader_cache_file* f, void* buf, u64 size) {
  u64 done = 0;
  while (done < size) {
    // ReadFile counts in a DWORD, so large requests go in pieces of at most 1 GiB: 2.5 GiB takes
    // pieces of 1, 1 and 0.5.
    const DWORD piece = static_cast<DWORD>(size - done > 0x40000000u ? 0x40000000u : size - done);
    DWORD got = 0;
    // A successful read of 0 bytes is the end of the file; without that test the loop would never
    // finish on a short file.
    if (!ReadFile(f->handle, static_cast<char*>(buf) + done, piece, &got, nullptr) || got == 0) break;
    done += got;
  }
  return done;
}

void shader_cache_close(shader_cache_file* f) {
  if (!f) return;
  CloseHandle(f->handle);
  delete f;
}

shader_cache_file* shader_cache_create_temp(const std::string& folder, std::string* temp) {
  std::wstring w;
  if (!host_wide_path(folder.c_str(), &w)) return nullptr;
  wchar_t name[MAX_PATH];
  // With 0 as the unique number the call also creates an empty file to reserve the name.
  // CREATE_ALWAYS below therefore opens an existing file, and each later failure has to delete it.
  if (GetTempFileNameW(w.c_str(), L"rsx", 0, name) == 0) return nullptr;
  HANDLE h = CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DeleteFileW(name);
    return nullptr;
  }
  if (!host_narrow(name, temp)) {
    // The handle was opened with no sharing, so the delete would fail while it is still open.
    CloseHandle(h);
    DeleteFileW(name);
    return nullptr;
  }
  return new shader_cache_file{h};
}

bool shader_cache_write(shader_cache_file* f, const void* data, u64 size) {
  u64 done = 0;
  while (done < size) {
    const DWORD piece = static_cast<DWORD>(size - done > 0x40000000u ? 0x40000000u : size - done);
    DWORD put = 0;
    if (!WriteFile(f->handle, static_cast<const char*>(data) + done, piece, &put, nullptr) || put == 0) return false;
    done += put;
  }
  return true;
}

bool shader_cache_close_written(shader_cache_file* f) {
  const bool ok = CloseHandle(f->handle) != 0;
  delete f;
  return ok;
}

bool shader_cache_replace(const std::string& temp, const std::string& final_path) {
  std::wstring from, to;
  if (!host_wide_path(temp.c_str(), &from) || !host_wide_path(final_path.c_str(), &to)) return false;
  // The temporary file must be closed first, as its handle shares nothing. Without the replace
  // flag the move would fail whenever the final name is already taken.
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

void shader_cache_remove(const std::string& path) {
  std::wstring w;
  if (host_wide_path(path.c_str(), &w)) DeleteFileW(w.c_str());
}

char shader_cache_separator() { return '\\'; }
