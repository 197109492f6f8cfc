// The descriptor table of the file calls: allocation of the lowest free number, the
// stream records that close and the transfers share, guest buffers and records, and
// the operations the file-system system calls use on this table.
#include <algorithm>
#include <cstring>

#include "guest_endian.h"

#include "fs/cellfs_internal.h"
#include "host/host.h"
#include "ppu/store_protocol.h"
#include "ppu/vm.h"

// One table of rows gives a guest descriptor its backing: a host stream, a host directory, an ISO
// file or an ISO directory, with fs_fd_mutex guarding which one a row holds. A host stream is
// reached through a reference record: a transfer pins it, works outside the mutex and unpins it,
// and the last unpin after a close frees it. ISO reads and seeks stay under the mutex instead,
// because they change the row's iso_pos. The remaining helpers bound guest addresses, and their
// stores skip a target that does not fit.
fs_fd_row cellFs_fd_tables[FS_FD_ROWS];
std::mutex fs_fd_mutex;
u32 fs_fd_read_count[FS_FD_STATS];
u64 fs_fd_read_bytes[FS_FD_STATS];

bool fs_fd_held_locked(i32 fd) {
  if (fd < 0 || fd >= static_cast<i32>(FS_FD_ROWS)) return false;
  const fs_fd_row& r = cellFs_fd_tables[fd];
  return r.stream || r.dir || r.iso_file || r.iso_dir;
}

namespace {

// The system calls change their rows only under fs_fd_mutex too, so one lock covers
// the whole number space 3-258 and two opens never receive one number.
bool row_free(i32 fd) {
  if (fs_fd_held_locked(fd)) return false;
  // A number used by the system calls counts as taken too; with no hook installed, this table
  // alone decides.
  return !(g_fs_hooks.sys_fs_fd_in_use && g_fs_hooks.sys_fs_fd_in_use(fd));
}

}  // namespace

// The caller holds fs_fd_mutex and keeps it until the row is filled, or a second open could
// receive the same number. Returns -1 when no number is free.
i32 fs_fd_lowest_free_locked() {
  for (i32 fd = FS_FD_FIRST; fd < static_cast<i32>(FS_FD_ROWS); fd++)
    if (row_free(fd)) return fd;
  return -1;
}

fs_stream_ref* fs_stream_ref_new(std::FILE* f) { return new fs_stream_ref{f, 0, false}; }

fs_stream_ref* fs_stream_pin(i32 fd) {
  if (fd < 0 || fd >= static_cast<i32>(FS_FD_ROWS)) return nullptr;
  std::lock_guard<std::mutex> guard(fs_fd_mutex);
  fs_stream_ref* ref = cellFs_fd_tables[fd].stream;
  // The count keeps the file open while another thread closes the descriptor. Each non-null result
  // needs one fs_stream_unpin.
  if (ref) ref->users++;
  return ref;
}

void fs_stream_unpin(fs_stream_ref* ref) {
  if (ref == nullptr) return;
  bool close = false;
  {
    std::lock_guard<std::mutex> guard(fs_fd_mutex);
    // With two users at the time of a close, the first unpin leaves 1 and the second reaches 0 and
    // frees the record.
    close = --ref->users == 0 && ref->closing;
  }
  if (close) {
    std::fclose(ref->file);
    delete ref;
  }
}

// On -1 the caller still owns the stream and has to close it.
i32 fs_alloc_fd(std::FILE* stream) {
  if (stream == nullptr) return -1;
  std::lock_guard<std::mutex> guard(fs_fd_mutex);
  const i32 fd = fs_fd_lowest_free_locked();
  if (fd < 0) return -1;
  cellFs_fd_tables[fd].stream = fs_stream_ref_new(stream);
  cellFs_fd_tables[fd].last_op = FS_OP_NONE;
  return fd;
}

std::FILE* fs_fd_file(i32 fd) {
  if (fd < 0 || fd >= static_cast<i32>(FS_FD_ROWS)) return nullptr;
  std::lock_guard<std::mutex> guard(fs_fd_mutex);
  return cellFs_fd_tables[fd].stream ? cellFs_fd_tables[fd].stream->file : nullptr;
}

int fs_iso_read(i32 fd, void* buffer, u64 length, u64* count) {
  if (fd < 0 || fd >= static_cast<i32>(FS_FD_ROWS)) return -1;
  std::lock_guard<std::mutex> guard(fs_fd_mutex);
  fs_fd_row& r = cellFs_fd_tables[fd];
  if (r.iso_file == 0) return -1;
  i64 n = iso_vfs_read(static_cast<int>(r.iso_file), r.iso_pos, buffer, length);
  // A failed read counts as 0 bytes and returns 0; -1 is kept for a descriptor that holds no ISO
  // file.
  if (n < 0) n = 0;
  r.iso_pos += static_cast<u64>(n);
  if (count) *count = static_cast<u64>(n);
  return 0;
}

int fs_iso_seek(i32 fd, i64 offset, int whence, u64* position) {
  if (fd < 0 || fd >= static_cast<i32>(FS_FD_ROWS)) return -1;
  std::lock_guard<std::mutex> guard(fs_fd_mutex);
  fs_fd_row& r = cellFs_fd_tables[fd];
  if (r.iso_file == 0) return -1;
  const i64 size = iso_vfs_size(static_cast<int>(r.iso_file));
  if (size < 0 || whence < 0 || whence > 2) return -2;
  const i64 base = whence == 0 ? 0 : whence == 1 ? static_cast<i64>(r.iso_pos) : size;
  // Overflow is tested before the addition. With size 100 and whence 2, offset -101 is refused,
  // while +10 gives 110: a position past the end is accepted.
  if ((offset < 0 && base + offset < 0) || (offset > 0 && base > INT64_MAX - offset)) return -2;
  r.iso_pos = static_cast<u64>(base + offset);
  if (position) *position = r.iso_pos;
  return 0;
}

int fs_iso_size(i32 fd, u64* size) {
  if (fd < 0 || fd >= static_cast<i32>(FS_FD_ROWS)) return -1;
  u32 h;
  {
    std::lock_guard<std::mutex> guard(fs_fd_mutex);
    h = cellFs_fd_tables[fd].iso_file;
  }
  const i64 s = h ? iso_vfs_size(static_cast<int>(h)) : -1;
  if (s < 0) return -1;
  if (size) *size = static_cast<u64>(s);
  return 0;
}

u64 fs_guest_end() { return vm_bound ? vm_bound : VM_GUEST_SPACE; }

u64 fs_prepare_buffer(u32 ea, u64 size) {
  const u64 end = fs_guest_end();
  if (ea >= end) return 0;
  // With end 0x1000, ea 0xF00 and size 0x200, the result is 0x100. Callers must transfer the
  // returned size, not the requested one.
  if (size > end - ea) size = end - ea;
  if (size != 0 && vm_base != nullptr) host_vm_commit(vm_ptr(ea), static_cast<std::size_t>(size));
  return size;
}

bool fs_take_path(u32 ea, char* guest, char* host) {
  guest[0] = '\0';
  if (ea != 0) {
    const u64 end = fs_guest_end();
    const u64 room = ea < end ? end - ea : 0;
    // The extra byte is for the terminator: with 3 guest bytes left, the capacity is 4.
    const u32 cap = static_cast<u32>(std::min<u64>(FS_GUEST_PATH_MAX, room + 1));
    if (cap > 1) vm_read_cstring(ea, guest, cap);
  }
  return fs_host_path(host, guest);
}

// Address 0 never fits, so an output pointer the guest leaves null is skipped.
static bool fits(u32 ea, u64 width) { return ea != 0 && static_cast<u64>(ea) + width <= fs_guest_end(); }

void fs_put32(u32 ea, u32 v) {
  if (fits(ea, 4)) vm_store32_hle(ea, v);
}
void fs_put64(u32 ea, u64 v) {
  if (fits(ea, 8)) vm_store64_hle(ea, v);
}

u32 fs_load_guest_u32(u32 ea) {
  if (static_cast<u64>(ea) + 4 > fs_guest_end() || vm_base == nullptr) return 0;
  return be_load32(vm_ptr(ea));
}

void fs_write_cellfs_stat(u32 ea, u32 mode, u64 size, u64 atime, u64 mtime, u64 ctime) {
  if (!fits(ea, FS_STAT_RECORD)) return;
  vm_store32_hle(ea + 0, mode);
  vm_store32_hle(ea + 4, 0);
  vm_store32_hle(ea + 8, 0);
  vm_store64_hle(ea + 12, atime);
  vm_store64_hle(ea + 20, mtime);
  vm_store64_hle(ea + 28, ctime);
  vm_store64_hle(ea + 36, size);
  vm_store64_hle(ea + 44, 512);
}

void fs_write_dirent(u32 ea, u8 type, const char* name) {
  if (!fits(ea, FS_DIRENT_RECORD)) return;
  std::size_t n = std::strlen(name);
  // A longer name is cut, and the length byte holds the cut length.
  if (n > FS_DIRENT_NAME_MAX) n = FS_DIRENT_NAME_MAX;
  vm_store8_hle(ea + 0, type);
  vm_store8_hle(ea + 1, static_cast<u8>(n));
  std::memcpy(vm_ptr(ea + 2), name, n);
  vm_ptr(ea + 2)[n] = 0;
}
