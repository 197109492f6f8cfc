// The file calls of the main registry that have no override row: truncate and rename
// by path through the mount table, and the cellFsUtil helpers. The helpers translate
// the guest's text like every other file call, so that a game reaches no host file
// outside its roots.
#include <cstring>
#include <string>

#include "fs/cellfs_internal.h"
#include "fs/cellfs_util.h"
#include "fs/fs_internal.h"
#include "host/host.h"
#include "ppu/vm.h"

namespace {

// Carries out whole-file operations for the guest directly on host files, without taking a guest
// descriptor. Truncate and Rename translate their paths with mount_path, while the cellFsUtil
// helpers use util_path, which also honours a refusal. Each call rejects null addresses,
// translates the paths and only then touches the host. Streams are opened and closed within one
// call, so no state is kept between calls.
constexpr u32 FS_EACCES_WRITE = 0x80010005;  // the destination cannot be created or written
constexpr u32 FS_COPY_PIECE = 8192;

// Uses fs_take_path for the guest text alone; the host path it fills is dropped.
std::string guest_text(u32 ea) {
  char guest[FS_GUEST_PATH_MAX];
  char host[FS_HOST_PATH_MAX];
  fs_take_path(ea, guest, host);
  return guest;
}

// The mount-table translation of a guest path; false when it fails.
bool mount_path(u32 ea, char* host) {
  const std::string guest = guest_text(ea);
  return cellfs_translate_path(guest.c_str(), host, FS_HOST_PATH_MAX) == 0;
}

// The guest path at ea through fs_host_path; false when refused (or ea is 0).
bool util_path(u32 ea, char* host) {
  char guest[FS_GUEST_PATH_MAX];
  return ea != 0 && fs_take_path(ea, guest, host) && host[0] != '\0';
}

// Cuts at the last separator of either kind: "a/b/c.txt" creates "a/b". A bare name, or one
// directly under "/", has no parent to create.
void make_parents(const char* path) {
  std::string p = path;
  const std::size_t cut = p.find_last_of("/\\");
  if (cut == std::string::npos || cut == 0) return;
  p.resize(cut);
  host_mkdirs(p.c_str());
}

}  // namespace

u32 cellFsTruncate(u32 path, u64 size) {
  // The log line comes before the null check, so address 0 needs its own text.
  std::printf("[cellFs] Truncate(path='%s', size=%llu)\n", path ? guest_text(path).c_str() : "<null>",
              static_cast<unsigned long long>(size));
  if (path == 0) return FS_EFAULT;
  char host[FS_HOST_PATH_MAX];
  if (!mount_path(path, host)) return FS_ENOENT;
  return fs_set_file_size(host, size) ? FS_OK : FS_ENOENT;
}

u32 cellFsRename(u32 from, u32 to) {
  std::printf("[cellFs] Rename(from='%s', to='%s')\n", from ? guest_text(from).c_str() : "<null>",
              to ? guest_text(to).c_str() : "<null>");
  if (from == 0 || to == 0) return FS_EFAULT;
  char src[FS_HOST_PATH_MAX], dst[FS_HOST_PATH_MAX];
  // Both paths are translated before any folder is made, so a bad destination leaves the host
  // unchanged.
  if (!mount_path(from, src) || !mount_path(to, dst)) return FS_ENOENT;
  make_parents(dst);
  std::string why;
  if (host_file_move(src, dst, &why)) return FS_OK;
  std::printf("[cellFs] Rename: rename('%s', '%s') failed: %s\n", src, dst, why.c_str());
  return FS_ENOENT;
}

u32 cellFsUtilMkdirAll(u32 path) {
  if (path == 0 || guest_text(path).size() > 1023) return FS_EINVAL;
  char host[FS_HOST_PATH_MAX];
  if (!util_path(path, host)) return FS_EINVAL;
  host_mkdirs(host);
  return FS_OK;
}

u32 cellFsUtilGetFileSize(u32 path, u32 size_out) {
  if (path == 0 || size_out == 0) return FS_EINVAL;
  char host[FS_HOST_PATH_MAX];
  fs_host_stat st;
  // The order matters: host is filled only when util_path succeeds, and st only when fs_stat_path
  // does. A directory is answered like a missing file.
  if (!util_path(path, host) || !fs_stat_path(host, &st) || st.is_dir) return FS_ENOENT;
  fs_put64(size_out, st.size);
  return FS_OK;
}

u32 cellFsUtilReadFile(u32 path, u32 buf, u32 length, u32 count) {
  if (path == 0 || buf == 0) return FS_EINVAL;
  char host[FS_HOST_PATH_MAX];
  std::FILE* f = util_path(path, host) ? fs_stream_open_read(host) : nullptr;
  if (f == nullptr) return FS_ENOENT;
  const u64 n = fs_prepare_buffer(buf, length);  // ends at the end of the guest space
  // A short file is no error: asking for 4096 bytes of a 100-byte file stores 100 in count and
  // returns FS_OK.
  const std::size_t got = n ? std::fread(vm_ptr(buf), 1, static_cast<std::size_t>(n), f) : 0;
  std::fclose(f);
  fs_put64(count, got);
  return FS_OK;
}

u32 cellFsUtilWriteFile(u32 path, u32 buf, u32 length, u32 count) {
  if (path == 0 || buf == 0) return FS_EINVAL;
  char host[FS_HOST_PATH_MAX];
  fs_open_error err = FS_OPEN_OK;
  // 0x241 is FS_O_TRUNC (0x200), FS_O_CREAT (0x40) and access mode 1, so an existing file is
  // emptied first.
  std::FILE* f = util_path(path, host) ? fs_stream_open(host, 0x241, "wb", &err) : nullptr;
  if (f == nullptr) return FS_EACCES_WRITE;
  const u64 n = fs_prepare_buffer(buf, length);
  const std::size_t put = n ? std::fwrite(vm_ptr(buf), 1, static_cast<std::size_t>(n), f) : 0;
  // fclose writes out buffered data and can be the first call to fail on a full disk, so its
  // result counts.
  const bool closed = std::fclose(f) == 0;
  fs_put64(count, put);
  // Compared with length, not n: a buffer cut at the end of guest space fails even if all of n was
  // written.
  return put == length && closed ? FS_OK : FS_EACCES_WRITE;
}

u32 cellFsUtilCopyFile(u32 source, u32 destination) {
  if (source == 0 || destination == 0) return FS_EINVAL;
  char src[FS_HOST_PATH_MAX], dst[FS_HOST_PATH_MAX];
  if (!util_path(source, src)) return FS_ENOENT;
  if (!util_path(destination, dst)) return FS_EACCES_WRITE;
  std::FILE* in = fs_stream_open_read(src);
  if (in == nullptr) return FS_ENOENT;
  fs_open_error err = FS_OPEN_OK;
  // Opened after the source, so a missing source does not empty an existing destination.
  std::FILE* out = fs_stream_open(dst, 0x241, "wb", &err);
  if (out == nullptr) {
    std::fclose(in);
    return FS_EACCES_WRITE;
  }
  char piece[FS_COPY_PIECE];
  u32 rc = FS_OK;
  // A 20000-byte file goes through as pieces of 8192, 8192 and 3616 bytes.
  for (;;) {
    const std::size_t n = std::fread(piece, 1, sizeof piece, in);
    if (n == 0) break;
    if (std::fwrite(piece, 1, n, out) != n) {
      rc = FS_EACCES_WRITE;
      break;
    }
  }
  std::fclose(in);
  if (std::fclose(out) != 0) rc = FS_EACCES_WRITE;
  return rc;
}

// Answers 1 or 0, not a result code; directories count as existing, and a null or refused path
// gives 0.
u32 cellFsUtilExists(u32 path) {
  char host[FS_HOST_PATH_MAX];
  fs_host_stat st;
  return util_path(path, host) && fs_stat_path(host, &st) ? 1 : 0;
}
