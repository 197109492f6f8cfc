// File calls on folders: opening host or ISO directories, reading their entries one
// at a time or several at once, creating folders and deleting files.
#include <cstring>

#include "fs/cellfs_internal.h"
#include "fs/fs_internal.h"
#include "host/host.h"
#include "ppu/vm.h"

namespace {

// Folder calls work on a table row that holds either a host search or an ISO directory handle.
// Opening tries the host first and falls back to the ISO; both reading calls then draw entries
// from whichever the row holds, and closing empties the row before it releases the handle. A host
// search yields its first result at opening, so that result waits as pending until the first read
// asks for it. The status goes back in gpr[3], entries and counts into guest memory.
u32 arg32(const ppu_context* c, int r) { return static_cast<u32>(c->gpr[r]); }

// The next result of a host directory row (the pending first one first).
bool next_host_entry(fs_host_dir* d, fs_dir_found* out) {
  // fs_dir_first has already consumed this result, so without the pending step a listing would
  // lose its first entry.
  if (d->pending) {
    d->pending = false;
    *out = d->current;
  } else if (!fs_dir_next(d->search, out)) {
    return false;
  }
  std::snprintf(d->name, sizeof d->name, "%s", out->name);
  return true;
}

bool dot_or_dotdot(const char* n) { return std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0; }

}  // namespace

void cellFsOpendir(ppu_context* c) {
  const u32 out = arg32(c, 4);
  char guest[FS_GUEST_PATH_MAX];
  char host[FS_HOST_PATH_MAX];
  if (!fs_take_path(arg32(c, 3), guest, host)) {
    c->gpr[3] = FS_ENOENT;
    return;
  }
  fs_dir_search* search = nullptr;
  fs_dir_found first{};
  if (host[0]) {
    char dir[FS_HOST_PATH_MAX];
    std::snprintf(dir, sizeof dir, "%s", host);
    const std::size_t n = std::strlen(dir);
    // One trailing separator is dropped, so "/a/b/" is searched as "/a/b"; a one-character path
    // such as "/" is kept.
    if (n > 1 && (dir[n - 1] == '/' || dir[n - 1] == '\\')) dir[n - 1] = '\0';
    search = fs_dir_first(dir, &first);
  }
  i32 fd = -1;
  if (search == nullptr) {
    const int h = iso_vfs_opendir(guest);
    if (h <= 0) {
      if (fs_sw().fslog) std::fprintf(stderr, "[fs] opendir '%s' -> '%s': not found\n", guest, host);
      c->gpr[3] = FS_ENOENT;
      return;
    }
    {
      // Finding the number and filling the row happen under one lock, because the row counts as
      // free until its handle is set.
      std::lock_guard<std::mutex> guard(fs_fd_mutex);
      fd = fs_fd_lowest_free_locked();
      if (fd >= 0) cellFs_fd_tables[fd].iso_dir = static_cast<u32>(h);
    }
    if (fd < 0) {
      iso_vfs_closedir(h);
      c->gpr[3] = FS_EMFILE;
      return;
    }
  } else {
    // The row owns this record until cellFsClosedir. If no number is free, both the search and the
    // record are released below.
    auto* d = new fs_host_dir{search, first, true, {}};
    {
      std::lock_guard<std::mutex> guard(fs_fd_mutex);
      fd = fs_fd_lowest_free_locked();
      if (fd >= 0) {
        cellFs_fd_tables[fd].dir = d;
        // The folder path is kept because the search delivers bare names, and the reading calls
        // need a full path to stat each entry.
        fs_fmt(cellFs_fd_tables[fd].dir_path, sizeof cellFs_fd_tables[fd].dir_path, "%s", host);
      }
    }
    if (fd < 0) {
      fs_dir_end(search);
      delete d;
      c->gpr[3] = FS_EMFILE;
      return;
    }
  }
  if (fs_sw().fslog) std::fprintf(stderr, "[fs] opendir '%s' -> fd %d\n", guest, fd);
  fs_put32(out, static_cast<u32>(fd));
  c->gpr[3] = FS_OK;
}

void cellFsReaddir(ppu_context* c) {
  const u32 fd = arg32(c, 3);
  const u32 entry = arg32(c, 4);
  const u32 count = arg32(c, 5);
  if (fd >= FS_FD_ROWS) {
    c->gpr[3] = FS_EBADF;
    return;
  }
  fs_fd_row& r = cellFs_fd_tables[fd];
  if (r.iso_dir) {
    char name[ISO_NAME_MAX];
    int is_dir = 0;
    if (iso_vfs_readdir(static_cast<int>(r.iso_dir), name, sizeof name, &is_dir, nullptr) == 1) {
      fs_write_dirent(entry, is_dir ? 1 : 2, name);
      fs_put64(count, FS_DIRENT_RECORD);
    } else {
      // The end of the listing is reported as success with a count of 0.
      fs_put64(count, 0);
    }
    c->gpr[3] = FS_OK;
    return;
  }
  if (r.dir == nullptr) {
    c->gpr[3] = FS_EBADF;
    return;
  }
  fs_dir_found f;
  if (!next_host_entry(r.dir, &f)) {
    fs_put64(count, 0);
    c->gpr[3] = FS_OK;
    return;
  }
  u8 type = 1;
  // The entries . and .. are type 1 without a host stat. Another name is type 1 only if its stat
  // succeeds and shows a folder, so a failed stat gives type 2.
  if (!dot_or_dotdot(f.name)) {
    char path[FS_GUEST_PATH_MAX + FS_DIR_NAME_MAX + 2];
    std::snprintf(path, sizeof path, "%s/%s", r.dir_path, f.name);
    fs_host_stat st;
    type = fs_stat_path(path, &st) && st.is_dir ? 1 : 2;
  }
  fs_write_dirent(entry, type, f.name);
  fs_put64(count, FS_DIRENT_RECORD);
  c->gpr[3] = FS_OK;
}

void cellFsGetDirectoryEntries(ppu_context* c) {
  const u32 fd = arg32(c, 3);
  const u32 buf = arg32(c, 4);
  const u32 size = arg32(c, 5);
  const u32 count_ea = arg32(c, 6);
  const u64 end = fs_guest_end();
  // The sums are 64-bit so that a buffer near the top of the address range cannot wrap past the
  // check: 0xFFFFFFF0 + 0x20 is 0x100000010, not 0x10.
  if (buf == 0 || count_ea == 0 || static_cast<u64>(buf) + size > end || static_cast<u64>(count_ea) + 4 > end) {
    c->gpr[3] = FS_EFAULT;
    return;
  }
  if (fd < FS_FD_FIRST || fd >= FS_FD_ROWS || (!cellFs_fd_tables[fd].iso_dir && !cellFs_fd_tables[fd].dir)) {
    c->gpr[3] = FS_EBADF;
    return;
  }
  fs_fd_row& r = cellFs_fd_tables[fd];
  // Only whole records are filled. A size below one record gives 0, so the call succeeds with a
  // count of 0 and consumes no entry.
  const u32 wanted = size / FS_DIR_ENTRY_RECORD;
  u32 written = 0;
  u32 result = FS_OK;
  auto record = [&](u32 i) { return buf + i * FS_DIR_ENTRY_RECORD; };
  if (r.iso_dir) {
    char name[ISO_NAME_MAX];
    int is_dir = 0;
    u64 esize = 0;
    // The room is tested before the read: an entry taken without space for it would be missing
    // from the next call.
    while (written < wanted && iso_vfs_readdir(static_cast<int>(r.iso_dir), name, sizeof name, &is_dir, &esize) == 1) {
      const u32 at = record(written++);
      std::memset(vm_ptr(at), 0, FS_DIR_ENTRY_RECORD);
      fs_write_cellfs_stat(at, is_dir ? 0x416D : 0x8124, esize, 0, 0, 0);
      fs_write_dirent(at + FS_STAT_RECORD, is_dir ? 1 : 2, name);
    }
  } else if (wanted > 0) {
    fs_dir_found f;
    while (written < wanted && next_host_entry(r.dir, &f)) {
      char path[FS_GUEST_PATH_MAX + FS_DIR_NAME_MAX + 2];
      std::snprintf(path, sizeof path, "%s/%s", r.dir_path, f.name);
      fs_host_stat st;
      if (!fs_stat_path(path, &st)) {
        // A failed stat ends the listing with FS_EIO, but the records written before it are still
        // counted at count_ea.
        result = FS_EIO;
        break;
      }
      const u32 at = record(written++);
      std::memset(vm_ptr(at), 0, FS_DIR_ENTRY_RECORD);
      fs_write_cellfs_stat(at, (st.is_dir ? 0x4000 : 0x8000) | st.perm, st.size, st.atime, st.mtime, st.ctime);
      fs_write_dirent(at + FS_STAT_RECORD, st.is_dir ? 1 : 2, f.name);
    }
  }
  fs_put32(count_ea, written);
  c->gpr[3] = result;
}

void cellFsClosedir(ppu_context* c) {
  const u32 fd = arg32(c, 3);
  c->gpr[3] = FS_OK;
  if (fd >= FS_FD_ROWS) return;
  fs_host_dir* d;
  u32 iso;
  {
    // Both handles are taken out of the row under the lock and released after it, so a second
    // close of the same number finds nothing to release.
    std::lock_guard<std::mutex> guard(fs_fd_mutex);
    d = cellFs_fd_tables[fd].dir;
    iso = cellFs_fd_tables[fd].iso_dir;
    cellFs_fd_tables[fd].dir = nullptr;
    cellFs_fd_tables[fd].iso_dir = 0;
  }
  if (d) {
    fs_dir_end(d->search);
    delete d;
  }
  if (iso) iso_vfs_closedir(static_cast<int>(iso));
}

void cellFsMkdir(ppu_context* c) {
  char guest[FS_GUEST_PATH_MAX];
  char host[FS_HOST_PATH_MAX];
  if (!fs_take_path(arg32(c, 3), guest, host)) {
    c->gpr[3] = FS_ENOENT;
    return;
  }
  std::size_t n = std::strlen(host);
  while (n > 1 && (host[n - 1] == '/' || host[n - 1] == '\\')) host[--n] = '\0';
  // Every parent, then the folder; the answer is whether the folder exists afterwards.
  const bool ok = host_mkdirs(host);
  if (fs_sw().fslog) std::fprintf(stderr, "[fs] mkdir '%s' -> '%s': %s\n", guest, host, ok ? "OK" : "FAIL");
  c->gpr[3] = ok ? FS_OK : FS_EIO;
}

void cellFsUnlink(ppu_context* c) {
  const u32 ea = arg32(c, 3);
  if (ea == 0) {
    c->gpr[3] = FS_EINVAL;
    return;
  }
  // A vm_bound of 0 means that no bound is set, and the address is then not checked here.
  if (vm_bound != 0 && ea >= vm_bound) {
    c->gpr[3] = FS_EFAULT;
    return;
  }
  char guest[FS_GUEST_PATH_MAX];
  char host[FS_HOST_PATH_MAX];
  if (!fs_take_path(ea, guest, host)) {
    c->gpr[3] = FS_ENOENT;
    return;
  }
  // Indexed by the result of fs_unlink_path, so the order must match its codes: 0 is FS_OK, 2 is
  // FS_ENOENT and 7 is FS_EIO.
  static const u32 k_codes[] = {FS_OK, FS_EPERM, FS_ENOENT, FS_EACCES, FS_EBUSY, FS_ENOTDIR, FS_EISDIR, FS_EIO};
  c->gpr[3] = k_codes[fs_unlink_path(host)];
}
