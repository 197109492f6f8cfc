// Positioned reads of host files on Windows: the W form of CreateFile (UTF-8 paths
// widened here) and ReadFile at an offset given in an OVERLAPPED record, so offsets
// past 2 GiB work where the C library's long offsets would not.
#include "host.h"
#include "host_wide.h"

#include <windows.h>

#include <string>

namespace {

constexpr DWORD k_read_piece = 1u << 30;  // one ReadFile call reads at most this much

HANDLE open_read(const char* path) {
  std::wstring wide;
  if (path == nullptr || path[0] == '\0' || !host_wide_path(path, &wide)) return INVALID_HANDLE_VALUE;
  return CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

std::int64_t host_file_size(const char* path) {
  HANDLE h = open_read(path);
  if (h == INVALID_HANDLE_VALUE) return -1;
  LARGE_INTEGER size;
  const bool ok = GetFileType(h) == FILE_TYPE_DISK && GetFileSizeEx(h, &size) != 0;
  CloseHandle(h);
  return ok ? static_cast<std::int64_t>(size.QuadPart) : -1;
}

std::int64_t host_file_read_at(const char* path, std::uint64_t offset, void* buf, std::size_t size) {
  HANDLE h = open_read(path);
  if (h == INVALID_HANDLE_VALUE) return -1;
  std::size_t done = 0;
  while (done < size) {
    const std::uint64_t at = offset + done;
    OVERLAPPED ov = {};
    ov.Offset = static_cast<DWORD>(at);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    const std::size_t left = size - done;
    const DWORD want = left < k_read_piece ? static_cast<DWORD>(left) : k_read_piece;
    DWORD got = 0;
    if (!ReadFile(h, static_cast<char*>(buf) + done, want, &got, &ov)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      CloseHandle(h);
      return -1;
    }
    if (got == 0) break;  // end of file
    done += got;
  }
  CloseHandle(h);
  return static_cast<std::int64_t>(done);
}
