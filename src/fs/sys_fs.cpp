// The file-system system calls: file rows shared in one number space with the file
// calls, directory rows of their own, the ISO fallback of read-only opens, stats and
// directory opens, and the pass-through of read, seek and fstat to descriptors that
// the file calls opened. Results go into guest memory with plain big-endian stores.
#include "fs/sys_fs.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "guest_endian.h"

#include "fs/cellfs_internal.h"
#include "fs/fs_internal.h"
#include "host/host.h"
#include "ppu/ppu_diag.h"
#include "ppu/vm.h"

namespace {

// A row in use holds either a host stream with iso 0, or an ISO handle with a null stream. iso_pos
// matters only for the latter, since a host stream keeps its own position.
struct sys_fs_file {
  std::atomic<u32> used;        // read by sys_fs_fd_in_use with fs_fd_mutex held
  fs_stream_ref* stream;        // the host stream, or null (changed under fs_fd_mutex)
  i32 iso;                      // above 0: an ISO file
  u64 iso_pos;
  char path[SYS_FS_ROW_PATH_MAX];  // host path, or the guest path of an ISO file
  u32 flags;
};

// Holds either a host search or an ISO handle. Opening a host search already yields its first
// entry, which waits in `current` until the first readdir.
struct sys_fs_dir {
  bool used;
  i32 iso;  // above 0: an ISO directory
  char path[SYS_FS_ROW_PATH_MAX];
  fs_dir_search* search;
  fs_dir_found current;
  bool pending;  // `current` is the first result, not given out yet
};

sys_fs_file g_files[SYS_FS_FILE_ROWS];
sys_fs_dir g_dirs[SYS_FS_DIR_ROWS];
std::mutex g_dir_lock;  // directory rows' allocation and release

// Descriptor fd lives in g_files[fd - 3], so 3 is row 0. Changing the first number shifts every
// lookup, which is why the code goes through these constants.
constexpr i32 FD_FIRST = 3;
constexpr i32 FD_LAST = FD_FIRST + static_cast<i32>(SYS_FS_FILE_ROWS) - 1;

i64 code(u32 c) { return lv2_code(c); }
// Keeps the low 32 bits, which suits addresses and descriptors; sizes and offsets are read from
// the full 64-bit register instead.
u32 a32(const ppu_context* c, int r) { return static_cast<u32>(c->gpr[r]); }

sys_fs_file* file_row(u32 fd) {
  if (fd < static_cast<u32>(FD_FIRST) || fd > static_cast<u32>(FD_LAST)) return nullptr;
  sys_fs_file* r = &g_files[fd - FD_FIRST];
  // The acquire pairs with the release store in alloc_file: whoever sees the row in use also sees
  // its fields filled in.
  return r->used.load(std::memory_order_acquire) ? r : nullptr;
}

// Directory numbers start at 1, so 0 is refused. It takes no lock itself, because sys_fs_closedir
// calls it with g_dir_lock already held.
sys_fs_dir* dir_row(u32 fd) {
  if (fd < 1 || fd > SYS_FS_DIR_ROWS) return nullptr;
  sys_fs_dir* r = &g_dirs[fd - 1];
  return r->used ? r : nullptr;
}

// A guest address range that lies wholly inside the guest space.
bool fits(u32 ea, u64 width) { return ea != 0 && vm_base != nullptr && static_cast<u64>(ea) + width <= fs_guest_end(); }
// A zero or out-of-range address drops the store silently, so the handlers can report results
// without checking each output pointer.
void put32(u32 ea, u32 v) {
  if (fits(ea, 4)) be_store32(vm_ptr(ea), v);
}
void put64(u32 ea, u64 v) {
  if (fits(ea, 8)) be_store64(vm_ptr(ea), v);
}

// The guest text at ea (1023 characters at most; empty for 0).
void take_guest(u32 ea, char* out) {
  out[0] = '\0';
  if (ea == 0 || vm_base == nullptr) return;
  const u64 end = fs_guest_end();
  // Must come before the subtraction, which would otherwise wrap to a huge amount of room.
  if (ea >= end) return;
  const u64 room = end - ea;
  vm_read_cstring(ea, out, static_cast<u32>(room + 1 < FS_GUEST_PATH_MAX ? room + 1 : FS_GUEST_PATH_MAX));
}

// The guest path at ea, translated; false when refused.
bool take_path(u32 ea, char* guest, char* host) {
  // The guest text is filled in even when the translation is refused; sys_fs_open logs it, and
  // sys_fs_stat and sys_fs_opendir still look it up in the ISO.
  take_guest(ea, guest);
  return sys_fs_host_path(guest, host, FS_SYS_PATH_MAX);
}

// The record is packed: the 64-bit fields start at offset 12, so they are not 8-byte aligned and
// are stored byte-wise from p. The size comes after the three times, at 36. Either the whole
// record fits or nothing is written.
void write_stat(u32 ea, u32 mode, u64 size, u64 atime, u64 mtime, u64 ctime) {
  if (!fits(ea, SYS_FS_STAT_RECORD)) return;
  u8* p = vm_ptr(ea);
  be_store32(p + 0, mode);
  be_store32(p + 4, 0);
  be_store32(p + 8, 0);
  be_store64(p + 12, atime);
  be_store64(p + 20, mtime);
  be_store64(p + 28, ctime);
  be_store64(p + 36, size);
  be_store64(p + 44, 4096);
}

void write_host_stat(u32 ea, const fs_host_stat& st) {
  // In octal these modes are 040744 for a folder and 0100644 for a file; ISO entries get the
  // read-only 040544 and 0100444 instead.
  write_stat(ea, st.is_dir ? 0x41E4 : 0x81A4, st.size, st.atime, st.mtime, st.ctime);
}

// The stream behind fd for one transfer: the row's, else the file calls' at that
// number; null when neither. Unpin with fs_stream_unpin.
fs_stream_ref* pin_stream(u32 fd) {
  if (sys_fs_file* r = file_row(fd)) {
    std::lock_guard<std::mutex> guard(fs_fd_mutex);
    // Raised under the mutex that sys_fs_close takes, so a close either sees the user and leaves
    // the stream open, or has already set the pointer to null. An ISO row also returns null here
    // and does not fall through to the file calls.
    if (r->stream) r->stream->users++;
    return r->stream;
  }
  return fs_stream_pin(static_cast<i32>(fd));
}

// True when fd is neither a row here nor a stream of the file calls.
bool passes_to_iso(u32 fd) {
  if (file_row(fd)) return false;
  // Pinned only to learn whether the stream exists, then released at once. The answer can be stale
  // by the time it is used, so callers pin again and check for null.
  fs_stream_ref* ref = fs_stream_pin(static_cast<i32>(fd));
  fs_stream_unpin(ref);
  return ref == nullptr;
}

// Takes the lowest number neither side holds; fills it with the stream or ISO file.
// -1 when every number is held.
i32 alloc_file(fs_stream_ref* stream, i32 iso, const char* path, u32 flags) {
  // One mutex covers both sides' numbers, so finding a free number and taking it is a single step.
  std::lock_guard<std::mutex> guard(fs_fd_mutex);
  for (i32 fd = FD_FIRST; fd <= FD_LAST; fd++) {
    sys_fs_file& r = g_files[fd - FD_FIRST];
    if (r.used.load(std::memory_order_relaxed) || fs_fd_held_locked(fd)) continue;
    r.stream = stream;
    r.iso = iso;
    r.iso_pos = 0;
    r.flags = flags;
    fs_fmt(r.path, sizeof r.path, "%s", path);
    // Stored last, since file_row may look at the row without the mutex.
    r.used.store(1, std::memory_order_release);
    return fd;
  }
  return -1;
}

// Diagnostic switches (off by default).
struct sys_fs_switches {
  bool titleopen;  // FLOW_TITLEOPEN
  bool titlefix;   // FLOW_TITLEFIX
  bool fsdbg;      // FLOW_FSDBG
  u64 trace;       // PS3_FSTRACE: every Nth stream read (0: off)
};
env_switch_table<sys_fs_switches> g_switches;
// Unset, empty, or anything starting with '0' is off, so "01" is off while "no" is on.
bool on(const char* name) {
  const char* v = fs_getenv_cached(name);
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}
sys_fs_switches read_switches() {
  sys_fs_switches s{};
  s.titleopen = on("FLOW_TITLEOPEN");
  s.titlefix = on("FLOW_TITLEFIX");
  s.fsdbg = on("FLOW_FSDBG");
  if (const char* v = fs_getenv_cached("PS3_FSTRACE"); v != nullptr && v[0] != '\0') {
    const long long n = std::strtoll(v, nullptr, 0);
    // Any nonempty value turns tracing on. Text that is no number, 0 and negatives give every
    // 200th read; base 0 parsing makes "0x10" every 16th.
    s.trace = n < 1 ? 200 : static_cast<u64>(n);
  }
  return s;
}
const sys_fs_switches& sw() { return g_switches.get(read_switches); }

bool ends_with(const char* s, const char* tail) {
  const std::size_t n = std::strlen(s), t = std::strlen(tail);
  return n >= t && std::strcmp(s + n - t, tail) == 0;
}

std::atomic<u64> g_stream_reads{0};

// Needs ref still pinned, because it asks the stream for its position. Reads are counted only
// while a switch is on; with a trace of 200, the 200th and 400th are printed.
void read_diag(const ppu_context* c, u32 fd, const char* path, fs_stream_ref* ref, u64 want, u64 got, u32 buf) {
  const sys_fs_switches& s = sw();
  if (s.trace == 0 && !s.fsdbg) return;
  // Taken after the transfer, so the logged position is where the read ended, not where it began.
  const i64 pos = fs_stream_tell(ref->file);
  const u64 n = g_stream_reads.fetch_add(1, std::memory_order_relaxed) + 1;
  if (s.trace != 0 && n % s.trace == 0)
    std::fprintf(stderr, "[fs] n=%lu fd=%d off=%ld size=%llu -> %llu\n", static_cast<unsigned long>(n), static_cast<int>(fd),
                 static_cast<long>(pos), static_cast<unsigned long long>(want), static_cast<unsigned long long>(got));
  if (s.fsdbg) {
    u8 head[4] = {0, 0, 0, 0};
    // Copies no more than was read, so a two-byte read shows its last two head bytes as 00.
    for (u32 i = 0; i < 4 && i < got; i++) head[i] = vm_ptr(buf)[i];
    std::fprintf(stderr, "[FSDBG] read fd=%d '%s' pos=%ld want=%llu got=%zu head=%02X%02X%02X%02X lr=0x%08X\n",
                 static_cast<int>(fd), path ? path : "<cellFs fd>", static_cast<long>(pos),
                 static_cast<unsigned long long>(want), static_cast<std::size_t>(got), head[0], head[1], head[2], head[3],
                 static_cast<u32>(c->lr));
  }
}

// The stream mode over the opened file. The host open itself carries the guest's
// create, exclusive, truncate and append flags, so the mode only has to match the
// access: a write-only open without truncate keeps the file's contents.
const char* stream_mode(u32 flags) {
  const bool append = (flags & FS_O_APPEND) != 0;
  switch (flags & 3) {
    case 0: return "rb";
    case 1: return append ? "ab" : "wb";
    default: return append ? "a+b" : "r+b";
  }
}

// ---- 801-804, 818: files ---------------------------------------------------------------

i64 sys_fs_open(ppu_context* c) {
  // Tries the host first: folder check, open, then a wait for a busy file. Only when all of that
  // fails does a read-only open look in the ISO, so a host file hides an ISO file of the same
  // path.
  const u32 flags = a32(c, 4);
  const u32 out = a32(c, 5);
  if (a32(c, 3) == 0 || out == 0) return code(FS_EINVAL);
  char guest[FS_GUEST_PATH_MAX];
  char host[FS_SYS_PATH_MAX];
  if (!take_path(a32(c, 3), guest, host)) {
    std::fprintf(stderr, "[sys_fs] open FAILED: '%s' (refused path)\n", guest);
    return code(FS_ENOENT);
  }
  if (sw().titleopen && std::strstr(guest, "Titles") != nullptr) {
    const std::size_t n = std::strlen(guest);
    std::fprintf(stderr, "[sys_fs] title open '%s' len=%zu trailing_slash=%d lr=0x%08X\n", guest, n,
                 n > 0 && guest[n - 1] == '/', static_cast<u32>(c->lr));
    std::fprintf(stderr, "[sys_fs] title open backtrace:\n");
    host_backtrace_dump("titleopen");
  }
  // The length limit keeps room for the appended name in `host`; both separators are tested
  // because the translated path may end in either.
  if (sw().titlefix && (ends_with(host, "Titles\\") || ends_with(host, "Titles/")) &&
      std::strlen(host) <= SYS_FS_TITLEFIX_MAX) {
    fs_fmt(host + std::strlen(host), sizeof host - std::strlen(host), "%s", "Titles_English.xml");
    std::fprintf(stderr, "[TITLEFIX] redirected empty-filename title open -> %s\n", host);
  }
  fs_host_stat pre;
  if (fs_stat_path(host, &pre) && pre.is_dir) {  // POSIX hosts would open a folder for reading
    std::fprintf(stderr, "[sys_fs] open -> EISDIR (directory): %s\n", host);
    return code(FS_EISDIR);
  }
  fs_open_error err = FS_OPEN_OK;
  std::FILE* f = fs_stream_open(host, flags, stream_mode(flags), &err);
  if (f == nullptr && err == FS_OPEN_EXISTS && (flags & (FS_O_CREAT | FS_O_EXCL)) == (FS_O_CREAT | FS_O_EXCL))
    return code(FS_EEXIST);
  // Only for an open that neither creates nor truncates and has the write-only bit clear. A
  // missing file is not waited for, and the stat below confirms that a regular file is there.
  // Read-write access, value 2, does qualify.
  if (f == nullptr && err != FS_OPEN_MISSING && err != FS_OPEN_STREAM && (flags & (0x1 | FS_O_CREAT | FS_O_TRUNC)) == 0) {
    fs_host_stat st;
    if (fs_stat_path(host, &st) && !st.is_dir) {
      // A file the host holds busy (another process writing it): wait for it.
      for (u32 i = 0; i < SYS_FS_OPEN_RETRIES && f == nullptr; i++) {
        host_sleep_ms(1);
        f = fs_stream_open(host, flags, stream_mode(flags), &err);
      }
      if (f) std::fprintf(stderr, "[sys_fs] open recovered after retry: %s\n", host);
    }
  }
  if (f == nullptr) {
    fs_host_stat st;
    const bool exists = fs_stat_path(host, &st);
    if (exists && st.is_dir) {
      std::fprintf(stderr, "[sys_fs] open -> EISDIR (directory): %s\n", host);
      return code(FS_EISDIR);
    }
    // The mask includes both access bits, so an open for writing never falls back to the ISO,
    // which can only be read.
    if ((flags & 0x243) == 0) {
      const int h = iso_vfs_open(guest);
      // Other results at or below 0 mean no ISO file was opened and fall through to the ENOENT
      // below.
      if (h == -2) return code(FS_EISDIR);
      if (h > 0) {
        const i32 fd = alloc_file(nullptr, h, guest, flags);
        if (fd < 0) {
          // No row took the handle over, so it has to be released here.
          iso_vfs_close(h);
          return code(FS_EMFILE);
        }
        put32(out, static_cast<u32>(fd));
        return 0;
      }
    }
    std::fprintf(stderr, "[sys_fs] open FAILED: %s (errno=%d %s, exists=%d, size=%lld)\n", host, static_cast<int>(err),
                 err == FS_OPEN_MISSING ? "not found" : "refused by the host", exists ? 1 : 0,
                 exists ? static_cast<long long>(st.size) : -1LL);
    return code(FS_ENOENT);
  }
  fs_stream_ref* ref = fs_stream_ref_new(f);
  const i32 fd = alloc_file(ref, 0, host, flags);
  if (fd < 0) {
    // No other thread can have seen this stream yet, so it is closed directly without looking at
    // its user count.
    std::fclose(f);
    delete ref;
    return code(FS_EMFILE);
  }
  std::fprintf(stderr, "[sys_fs] open OK: %s\n", host);
  // Written last, so the guest gets a number only once the row behind it is complete.
  put32(out, static_cast<u32>(fd));
  return 0;
}

i64 sys_fs_read(ppu_context* c) {
  const u32 fd = a32(c, 3);
  const u32 buf = a32(c, 4);
  const u64 size = fs_prepare_buffer(buf, c->gpr[5]);  // ends at or below the guest space's end
  const u32 out = a32(c, 6);
  // Three sources are tried in order: an ISO file of this table, an ISO file of the file calls,
  // then a host stream of either side.
  if (sys_fs_file* r = file_row(fd); r != nullptr && r->iso > 0) {
    i64 n = size ? iso_vfs_read(r->iso, r->iso_pos, vm_ptr(buf), size) : 0;
    // A failed ISO read is reported as 0 bytes with success, which the guest sees as the end of
    // the file.
    if (n < 0) n = 0;
    // The position advances by what was read, not by what was asked: 30 bytes read at 100 leave it
    // at 130.
    r->iso_pos += static_cast<u64>(n);
    put64(out, static_cast<u64>(n));
    return 0;
  }
  if (passes_to_iso(fd)) {
    u64 n = 0;
    if (fs_iso_read(static_cast<i32>(fd), size ? vm_ptr(buf) : nullptr, size, &n) == 0) {
      put64(out, n);
      return 0;
    }
    return code(FS_EBADF);
  }
  fs_stream_ref* ref = pin_stream(fd);
  // Another thread may have closed the number since passes_to_iso looked, so null is still
  // possible here.
  if (ref == nullptr) return code(FS_EBADF);
  const std::size_t got = size ? std::fread(vm_ptr(buf), 1, static_cast<std::size_t>(size), ref->file) : 0;
  // Null when the stream belongs to the file calls; the trace then prints a placeholder for the
  // path.
  sys_fs_file* r = file_row(fd);
  read_diag(c, fd, r ? r->path : nullptr, ref, size, got, buf);
  // Must follow the trace: if the file was closed meanwhile, this unpin is what closes the stream.
  fs_stream_unpin(ref);
  put64(out, got);
  return 0;
}

i64 sys_fs_write(ppu_context* c) {
  const u32 fd = a32(c, 3);
  const u32 buf = a32(c, 4);
  const u64 size = fs_prepare_buffer(buf, c->gpr[5]);
  const u32 out = a32(c, 6);
  // Only numbers in the row range are looked up. An ISO row pins to null as well, so writing to
  // one ends in EBADF with a count of 0.
  fs_stream_ref* ref = fd >= static_cast<u32>(FD_FIRST) && fd <= static_cast<u32>(FD_LAST) ? pin_stream(fd) : nullptr;
  if (ref == nullptr) {
    // Nothing was written: say so rather than report the size as written.
    put64(out, 0);
    return code(FS_EBADF);
  }
  const std::size_t n = size ? std::fwrite(vm_ptr(buf), 1, static_cast<std::size_t>(size), ref->file) : 0;
  // Pushes the bytes to the host before returning, so a stat by path that follows sees the new
  // size.
  std::fflush(ref->file);
  fs_stream_unpin(ref);
  put64(out, n);
  return 0;
}

i64 sys_fs_close(ppu_context* c) {
  const u32 fd = a32(c, 3);
  sys_fs_file* r = file_row(fd);
  if (r == nullptr) return code(FS_EBADF);
  fs_stream_ref* ref = nullptr;
  i32 iso = 0;
  {
    std::lock_guard<std::mutex> guard(fs_fd_mutex);
    // Tested again under the mutex: two threads may both have passed file_row, and only one of
    // them may take the stream and the ISO handle.
    if (!r->used.load(std::memory_order_relaxed)) return code(FS_EBADF);
    ref = r->stream;
    iso = r->iso;
    r->stream = nullptr;
    r->iso = 0;
    r->iso_pos = 0;
    // From here another open may reuse the number, so the old handles are kept in locals and the
    // row is not touched again.
    r->used.store(0, std::memory_order_release);
    if (ref) {
      ref->closing = true;
      // With one read in progress `users` is 1 and ownership passes to that read's unpin; with 0
      // this call closes the stream itself, after the mutex is released.
      if (ref->users != 0) ref = nullptr;  // the last transfer closes it
    }
  }
  if (ref) {
    std::fclose(ref->file);
    delete ref;
  }
  if (iso > 0) iso_vfs_close(iso);
  return 0;
}

i64 sys_fs_lseek(ppu_context* c) {
  const u32 fd = a32(c, 3);
  const i64 offset = static_cast<i64>(c->gpr[4]);
  const u32 whence = a32(c, 5);
  const u32 out = a32(c, 6);
  if (sys_fs_file* r = file_row(fd); r != nullptr && r->iso > 0) {
    const i64 size = iso_vfs_size(r->iso);
    if (size < 0) return code(FS_EBADF);
    if (whence > 2) return code(FS_EINVAL);
    const i64 base = whence == 0 ? 0 : whence == 1 ? static_cast<i64>(r->iso_pos) : size;
    // The sum is checked before it is made. Seeking by -150 from 100 is refused, and a positive
    // offset may not push the sum past INT64_MAX. A position beyond the end of the file is
    // allowed.
    if ((offset < 0 && base + offset < 0) || (offset > 0 && base > INT64_MAX - offset)) return code(FS_EINVAL);
    r->iso_pos = static_cast<u64>(base + offset);
    put64(out, r->iso_pos);
    return 0;
  }
  if (passes_to_iso(fd)) {
    u64 pos = 0;
    const int rc = fs_iso_seek(static_cast<i32>(fd), offset, static_cast<int>(whence), &pos);
    if (rc == -2) return code(FS_EINVAL);
    put64(out, rc == 0 ? pos : 0);  // a number that holds nothing reports position 0
    return 0;
  }
  fs_stream_ref* ref = pin_stream(fd);
  if (ref == nullptr) {
    // The stream was closed after the check above; this answers like a number that holds nothing,
    // with position 0 and success.
    put64(out, 0);
    return 0;
  }
  i64 rc = 0;
  if (whence > 2) {
    rc = code(FS_EINVAL);
  } else {
    const i64 old = fs_stream_tell(ref->file);
    if (fs_stream_seek(ref->file, offset, static_cast<int>(whence))) {
      put64(out, static_cast<u64>(fs_stream_tell(ref->file)));
    } else {
      // Puts the stream back where it was, so a refused seek does not move the next read or write.
      if (old >= 0) fs_stream_seek(ref->file, old, 0);
      rc = code(FS_EINVAL);
    }
  }
  fs_stream_unpin(ref);
  return rc;
}

i64 sys_fs_fd_truncate(ppu_context* c) {
  const u32 fd = a32(c, 3);
  sys_fs_file* r = file_row(fd);
  // Only rows of this table can be truncated; a number of the file calls or an ISO row gives
  // EBADF.
  fs_stream_ref* ref = r ? pin_stream(fd) : nullptr;
  if (ref == nullptr) return code(FS_EBADF);
  const bool ok = fs_stream_truncate(ref->file, c->gpr[4]);
  fs_stream_unpin(ref);
  return ok ? 0 : code(FS_EINVAL);
}

// ---- 808, 809: status ----------------------------------------------------------------------

i64 sys_fs_stat(ppu_context* c) {
  const u32 rec = a32(c, 4);
  if (a32(c, 3) == 0 || rec == 0) return code(FS_EINVAL);
  char guest[FS_GUEST_PATH_MAX];
  char host[FS_SYS_PATH_MAX];
  fs_host_stat st;
  // The host comes first. A refused or missing host path goes on to the ISO, as long as the guest
  // path is not empty.
  if (take_path(a32(c, 3), guest, host) && fs_stat_path(host, &st)) {
    write_host_stat(rec, st);
    return 0;
  }
  if (guest[0] == '\0') return code(FS_ENOENT);
  u64 size = 0;
  int is_dir = 0;
  if (iso_vfs_stat(guest, &size, &is_dir) != 0) return code(FS_ENOENT);
  // ISO entries are reported with all three times as 0.
  write_stat(rec, is_dir ? 0x4164 : 0x8124, size, 0, 0, 0);
  return 0;
}

i64 sys_fs_fstat(ppu_context* c) {
  const u32 fd = a32(c, 3);
  const u32 rec = a32(c, 4);
  if (sys_fs_file* r = file_row(fd); r != nullptr && r->iso > 0) {
    const i64 size = iso_vfs_size(r->iso);
    if (size < 0) return code(FS_EBADF);
    write_stat(rec, 0x8124, static_cast<u64>(size), 0, 0, 0);
    return 0;
  }
  if (passes_to_iso(fd)) {
    u64 size = 0;
    if (fs_iso_size(static_cast<i32>(fd), &size) != 0) return code(FS_EBADF);
    write_stat(rec, 0x8124, size, 0, 0, 0);
    return 0;
  }
  fs_stream_ref* ref = pin_stream(fd);
  if (ref == nullptr) return code(FS_EBADF);
  fs_host_stat st;
  // Bytes still buffered in the stream would otherwise be missing from the size the host reports.
  std::fflush(ref->file);
  const bool ok = fs_stream_stat(ref->file, &st);
  fs_stream_unpin(ref);
  if (!ok) return code(FS_EBADF);
  write_host_stat(rec, st);
  return 0;
}

// ---- 805-807: directories ------------------------------------------------------------------

i64 sys_fs_opendir(ppu_context* c) {
  const u32 out = a32(c, 4);
  if (a32(c, 3) == 0 || out == 0) return code(FS_EINVAL);
  char guest[FS_GUEST_PATH_MAX];
  char host[FS_SYS_PATH_MAX];
  fs_dir_found first{};
  // A refused path leaves the search null, just like a missing folder, so both go on to the ISO
  // with the guest path.
  fs_dir_search* search = take_path(a32(c, 3), guest, host) ? fs_dir_first(host, &first) : nullptr;
  i32 iso = 0;
  if (search == nullptr) {
    iso = guest[0] ? iso_vfs_opendir(guest) : -1;
    // Zero counts as failure as well: only a positive handle marks a row as an ISO directory.
    if (iso <= 0) return code(FS_ENOENT);
  }
  i32 index = -1;
  {
    std::lock_guard<std::mutex> guard(g_dir_lock);
    for (u32 i = 0; i < SYS_FS_DIR_ROWS; i++) {
      if (g_dirs[i].used) continue;
      sys_fs_dir& d = g_dirs[i];
      // Clears what the previous directory left in the row, such as its last entry and pending
      // flag, before the new values go in.
      d = sys_fs_dir{};
      d.used = true;
      d.iso = iso;
      d.search = search;
      d.current = first;
      d.pending = search != nullptr;
      fs_fmt(d.path, sizeof d.path, "%s", search ? host : guest);
      index = static_cast<i32>(i);
      break;
    }
  }
  if (index < 0) {
    // No row owns the search or the ISO handle, so both are released here before the error is
    // returned.
    fs_dir_end(search);
    if (iso > 0) iso_vfs_closedir(iso);
    return code(FS_EMFILE);
  }
  // One above the index, matching dir_row: the first row is directory 1.
  put32(out, static_cast<u32>(index + 1));
  return 0;
}

// Layout: a type byte (1 folder, 2 other), a length byte, the name, then a zero. A folder named
// DATA takes 7 bytes: 01 04, the four letters, 00. The range check covers exactly these 3 + n
// bytes, so nothing is written unless they all fit.
void write_entry(u32 ea, bool is_dir, const char* name) {
  std::size_t n = std::strlen(name);
  if (n > FS_DIRENT_NAME_MAX) n = FS_DIRENT_NAME_MAX;  // one length byte
  if (!fits(ea, 3 + n)) return;
  u8* p = vm_ptr(ea);
  p[0] = is_dir ? 1 : 2;
  p[1] = static_cast<u8>(n);
  std::memcpy(p + 2, name, n);
  p[2 + n] = 0;
}

i64 sys_fs_readdir(ppu_context* c) {
  sys_fs_dir* d = dir_row(a32(c, 3));
  if (d == nullptr) return code(FS_EBADF);
  const u32 ea = a32(c, 4);
  const u32 count = a32(c, 5);
  if (d->iso <= 0) {
    fs_dir_found e{};
    // Hands out the entry found at open; without this step the first entry of the folder would be
    // lost.
    if (d->pending) {
      e = d->current;
      d->pending = false;
    } else if (d->search == nullptr || !fs_dir_next(d->search, &e)) {
      // The end of the directory is success with a count of 0; after an entry the count is always
      // the same constant, whatever the length of the name.
      put64(count, 0);
      return 0;
    }
    write_entry(ea, e.is_dir, e.name);
  } else {
    char name[ISO_NAME_MAX];
    int is_dir = 0;
    u64 size = 0;
    if (iso_vfs_readdir(d->iso, name, sizeof name, &is_dir, &size) != 1) {
      put64(count, 0);
      return 0;
    }
    write_entry(ea, is_dir != 0, name);
  }
  put64(count, SYS_FS_DIRENT_COUNT);
  return 0;
}

i64 sys_fs_closedir(ppu_context* c) {
  const u32 fd = a32(c, 3);
  fs_dir_search* search = nullptr;
  i32 iso = 0;
  {
    // The row is emptied under the lock and the handles are closed after it, so of two closes only
    // one gets them and the other returns EBADF.
    std::lock_guard<std::mutex> guard(g_dir_lock);
    sys_fs_dir* d = dir_row(fd);
    if (d == nullptr) return code(FS_EBADF);
    search = d->search;
    iso = d->iso;
    d->search = nullptr;
    d->iso = 0;
    d->used = false;
  }
  if (iso > 0) iso_vfs_closedir(iso);
  fs_dir_end(search);
  return 0;
}

// ---- 811-814: changes ----------------------------------------------------------------------

i64 sys_fs_mkdir(ppu_context* c) {
  if (a32(c, 3) == 0) return code(FS_EINVAL);
  char guest[FS_GUEST_PATH_MAX];
  char host[FS_SYS_PATH_MAX];
  if (!take_path(a32(c, 3), guest, host)) return code(FS_ENOENT);
  // Checked up front because host_mkdir only says yes or no; any failure after this, such as a
  // missing parent folder, is reported as ENOENT.
  if (host_path_exists(host)) return code(FS_EEXIST);
  return host_mkdir(host) ? 0 : code(FS_ENOENT);
}

i64 sys_fs_rename(ppu_context* c) {
  if (a32(c, 3) == 0 || a32(c, 4) == 0) return code(FS_EINVAL);
  char guest[FS_GUEST_PATH_MAX];
  char from[FS_SYS_PATH_MAX];
  char to[FS_SYS_PATH_MAX];
  // Both paths share one guest buffer, since only the translated host paths are needed afterwards.
  if (!take_path(a32(c, 3), guest, from) || !take_path(a32(c, 4), guest, to)) return code(FS_ENOENT);
  return host_file_move(from, to) ? 0 : code(FS_ENOENT);
}

i64 sys_fs_rmdir(ppu_context* c) {
  if (a32(c, 3) == 0) return code(FS_EINVAL);
  char guest[FS_GUEST_PATH_MAX];
  char host[FS_SYS_PATH_MAX];
  if (!take_path(a32(c, 3), guest, host)) return code(FS_ENOENT);
  switch (fs_rmdir_path(host)) {
    case FS_RMDIR_OK: return 0;
    case FS_RMDIR_MISSING: return code(FS_ENOENT);
    case FS_RMDIR_NOT_DIR: return code(FS_ENOTDIR);
    case FS_RMDIR_NOT_EMPTY: return code(0x80010036);
    default: return code(FS_EIO);
  }
}

i64 sys_fs_unlink(ppu_context* c) {
  if (a32(c, 3) == 0) return code(FS_EINVAL);
  char guest[FS_GUEST_PATH_MAX];
  char host[FS_SYS_PATH_MAX];
  if (!take_path(a32(c, 3), guest, host)) return code(FS_ENOENT);
  const fs_unlink_error e = fs_unlink_path(host);
  if (e == FS_UNLINK_OK) return 0;
  if (e == FS_UNLINK_MISSING) return code(FS_ENOENT);
  // The folder is also tested for directly, as a host may refuse to unlink one with a different
  // error.
  if (e == FS_UNLINK_IS_DIR || host_is_dir(host)) return code(FS_EISDIR);
  std::fprintf(stderr, "[sys_fs] unlink '%s' failed (host errno %d) -> EIO\n", host, static_cast<int>(e));
  return code(FS_EIO);
}

struct sys_fs_row {
  u32 number;
  lv2_syscall_fn handler;
};
// The numbers index the system call table directly, so the table given to sys_fs_register_syscalls
// must reach at least entry 820.
constexpr sys_fs_row k_rows[] = {
    {801, sys_fs_open},  {802, sys_fs_read},   {803, sys_fs_write},  {804, sys_fs_close},
    {805, sys_fs_opendir}, {806, sys_fs_readdir}, {807, sys_fs_closedir}, {808, sys_fs_stat},
    {809, sys_fs_fstat}, {811, sys_fs_mkdir},  {812, sys_fs_rename}, {813, sys_fs_rmdir},
    {814, sys_fs_unlink}, {818, sys_fs_lseek},  {820, sys_fs_fd_truncate},
};

}  // namespace

bool sys_fs_fd_in_use(i32 fd) {
  if (fd < FD_FIRST || fd > FD_LAST) return false;
  // Takes no lock: the caller holds fs_fd_mutex, and locking it a second time on the same thread
  // would deadlock.
  return g_files[fd - FD_FIRST].used.load(std::memory_order_acquire) != 0;
}

void sys_fs_reset() {
  // Closes through the real handler with a made-up context whose register 3 is the descriptor, so
  // a stream in use is still left to its last transfer. Free numbers just return EBADF, which is
  // ignored.
  for (u32 fd = FD_FIRST; fd <= static_cast<u32>(FD_LAST); fd++) {
    ppu_context c{};
    c.gpr[3] = fd;
    sys_fs_close(&c);
  }
  for (u32 fd = 1; fd <= SYS_FS_DIR_ROWS; fd++) {
    ppu_context c{};
    c.gpr[3] = fd;
    sys_fs_closedir(&c);
  }
  g_switches.reset();
  g_stream_reads.store(0);
}

void sys_fs_register_syscalls(lv2_syscall_fn* table) {
  // Runs first, so registering again starts with no open rows and with the switches and read
  // counter reset.
  sys_fs_reset();
  for (const sys_fs_row& r : k_rows) table[r.number] = r.handler;
}
