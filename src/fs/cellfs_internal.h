// The descriptor table of the file calls and the helpers their handlers share.
#pragma once
#include <atomic>
#include <cstdio>
#include <mutex>

#include "fs/fs.h"
#include "fs/fs_host.h"
#include "ppu/env_switch.h"

// Kernel result codes of the file calls.
inline constexpr u32 FS_OK = 0;
inline constexpr u32 FS_EINVAL = 0x80010002;
inline constexpr u32 FS_ENOSYS = 0x80010003;
inline constexpr u32 FS_ENOENT = 0x80010006;
inline constexpr u32 FS_EPERM = 0x80010009;
inline constexpr u32 FS_EBUSY = 0x8001000A;
inline constexpr u32 FS_EFAULT = 0x8001000D;
inline constexpr u32 FS_EISDIR = 0x80010012;
inline constexpr u32 FS_EEXIST = 0x80010014;
inline constexpr u32 FS_EACCES = 0x80010029;
inline constexpr u32 FS_EBADF = 0x8001002A;
inline constexpr u32 FS_EIO = 0x8001002B;
inline constexpr u32 FS_EMFILE = 0x8001002C;
inline constexpr u32 FS_ENOTDIR = 0x8001002E;

// Guest flags of cellFsOpen.
inline constexpr u32 FS_O_ACCMODE = 3;
inline constexpr u32 FS_O_CREAT = 0x40;
inline constexpr u32 FS_O_EXCL = 0x80;
inline constexpr u32 FS_O_TRUNC = 0x200;
inline constexpr u32 FS_O_APPEND = 0x400;

// An open stream and the transfers using it: close detaches it from its row and the
// last user closes it, so that no transfer ever works on a closed stream.
struct fs_stream_ref {
  std::FILE* file;
  u32 users;     // transfers in progress (fs_fd_mutex)
  bool closing;  // detached from its row: the last user closes it
};

struct fs_host_dir {
  fs_dir_search* search;
  fs_dir_found current;
  bool pending;  // `current` is the search's first result, not given out yet
  char name[FS_DIR_NAME_MAX];
};

enum : u8 { FS_OP_NONE = 0, FS_OP_READ = 1, FS_OP_WRITE = 2 };

struct fs_fd_row {
  fs_stream_ref* stream;
  u8 last_op;
  u8 movie;
  char guest_path[FS_FD_GUEST_PATH_MAX];
  u32 iso_file;
  u64 iso_pos;
  fs_host_dir* dir;
  u32 iso_dir;
  char dir_path[FS_GUEST_PATH_MAX];
};

extern fs_fd_row cellFs_fd_tables[FS_FD_ROWS];
// The one allocation lock of the shared descriptor space 3-258: the file calls and the
// file-system system calls both allocate and release their rows under it.
extern std::mutex fs_fd_mutex;
// True when the file calls hold descriptor fd (a stream, an ISO file or a directory);
// fs_fd_mutex held.
bool fs_fd_held_locked(i32 fd);
// Read log counters of descriptors 0-63 (updated without a lock).
extern u32 fs_fd_read_count[FS_FD_STATS];
extern u64 fs_fd_read_bytes[FS_FD_STATS];

// The lowest free descriptor 3-255 (fs_fd_mutex held), or -1.
i32 fs_fd_lowest_free_locked();
// Pins the descriptor's stream for one transfer (null when none); unpin after it.
fs_stream_ref* fs_stream_pin(i32 fd);
void fs_stream_unpin(fs_stream_ref* ref);
// A new stream record, or the release of a detached one.
fs_stream_ref* fs_stream_ref_new(std::FILE* f);

// The end of the guest space for transfers: vm_bound, or 2^32 when none is set.
u64 fs_guest_end();
// Cuts a guest buffer to end at fs_guest_end() and commits its pages (nothing is read
// or written); the size to transfer.
u64 fs_prepare_buffer(u32 ea, u64 size);
// A guest path taken in (1023 characters at most) and translated; false with *code
// when the path is refused.
bool fs_take_path(u32 ea, char* guest, char* host);
// Single values into guest memory through the store protocol (skipped for address 0
// or a value that would pass the end of the guest space).
void fs_put32(u32 ea, u32 v);
void fs_put64(u32 ea, u64 v);
u32 fs_load_guest_u32(u32 ea);
// The records of the Part.
void fs_write_cellfs_stat(u32 ea, u32 mode, u64 size, u64 atime, u64 mtime, u64 ctime);
void fs_write_dirent(u32 ea, u8 type, const char* name);

// Diagnostic switches, resolved once through fs_getenv_cached.
struct fs_switches {
  bool caller;           // FS_CALLER
  bool fslog;            // PS3_FSLOG
  bool reads_on;         // PS3_FSLOG_READS set at all
  i32 reads_fd;          //   its descriptor (-1: none)
  i32 eof_fd;            // PS3_FSLOG_EOF descriptor (-1: off)
  u64 eof_size;          //   its size
  bool read_all;         // FS_READ_ALL
  bool read_path;        // FS_READ_PATH
  bool fstat_cap_on;     // FS_FSTAT_CAP set
  u64 fstat_cap;         //   its size
  const char* fstat_cap_path;  // FS_FSTAT_CAP_PATH (null or empty: every stream)
  u32 block_size;        // PS3_FS_BLOCK_SIZE (0 or unset: 4096)
  const char* stack_text;  // FS_STACK (with FS_CALLER): backtraces of opens whose path holds it
  bool fslog_bt;         // PS3_FSLOG_BT
  bool toc;              // PS3_FSLOG_TOC
};
extern env_switch_table<fs_switches> g_fs_switches;
fs_switches fs_switches_read();
inline const fs_switches& fs_sw() { return g_fs_switches.get(fs_switches_read); }

// The read log of one stream read (fd, size asked, count, the guest buffer).
void fs_read_log(i32 fd, u64 asked, u64 got, u32 buffer);
// The diagnostic lines of the switches around opens, reads, writes and closes.
void fs_diag_open(const ppu_context* c, const char* guest);
void fs_diag_read(const ppu_context* c, i32 fd, u64 asked, u64 got);
void fs_diag_write(const ppu_context* c, u32 buffer, u64 size);
void fs_diag_close(i32 fd, bool movie);
// The translated function that made the current call: "func_%08X+0x%llX" of the
// innermost host frame near one (ppu_func_name_of_host_ra), "?" when none is.
const char* fs_caller_name(const ppu_context* ctx, char* buf, std::size_t size);
