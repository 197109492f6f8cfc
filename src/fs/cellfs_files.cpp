// File calls on files: open (with the ISO fallback for read-only opens), close,
// sequential and positioned transfers, seek, status, size changes and block sizes.
#include <cstring>

#include "fs/cellfs_internal.h"
#include "fs/fs_internal.h"
#include "ppu/ppu_diag.h"
#include "ppu/store_protocol.h"
#include "ppu/vm.h"

namespace {

// Guest file calls run against a descriptor row backed by a host stream or an ISO file. Opening
// tries the host path first and turns to the ISO when the flags allow it. The reading calls look
// for an ISO file under fs_fd_mutex; stream work pins the stream, runs without that mutex and
// unpins, so a close in between cannot free it. Sequential transfers advance the position and
// record the last operation, while positioned ones save and restore it under the stream lock. The
// status goes to gpr[3], results to guest memory.
u32 arg32(const ppu_context* c, int r) { return static_cast<u32>(c->gpr[r]); }

// Negative guest values are caught as well, since -1 arrives as 0xFFFFFFFF.
bool bad_fd(u32 fd) { return fd >= FS_FD_ROWS; }

// The stream mode for the guest's access flags.
const char* stream_mode(u32 flags) {
  const bool append = (flags & FS_O_APPEND) != 0;
  switch (flags & FS_O_ACCMODE) {
    case 0: return "rb";
    case 1: return append ? "ab" : "wb";
    // In C stdio, rb+ keeps the existing contents, where wb+ would empty the file.
    default: return append ? "ab+" : "rb+";
  }
}

// Host stat with trailing separators removed (a drive root keeps its own).
bool fs_stat_trimmed(const char* host, fs_host_stat* st) {
  char p[FS_HOST_PATH_MAX];
  const std::size_t n = std::strlen(host);
  // A path too long for the local copy is used as it stands, with its separators.
  if (n >= FS_HOST_PATH_MAX - 1) return fs_stat_path(host, st);
  std::memcpy(p, host, n + 1);
  std::size_t len = n;
  while (len > 1 && (p[len - 1] == '/' || p[len - 1] == '\\')) {
    // "C:/" keeps its separator, because "C:" alone names the current folder of that drive.
    // "C:/a//" becomes "C:/a".
    if (len == 3 && p[1] == ':') break;
    p[--len] = '\0';
  }
  return fs_stat_path(p, st);
}

}  // namespace

void cellFsOpen(ppu_context* c) {
  const u32 flags = arg32(c, 4);
  const u32 out = arg32(c, 5);
  char guest[FS_GUEST_PATH_MAX];
  char host[FS_HOST_PATH_MAX];
  if (!fs_take_path(arg32(c, 3), guest, host)) {
    std::fprintf(stderr, "[fs] open FAIL '%s' -> refused path (flags=0x%X)\n", guest, flags);
    c->gpr[3] = FS_ENOENT;
    return;
  }
  fs_host_stat st;
  if (fs_stat_path(host, &st) && st.is_dir) {
    c->gpr[3] = FS_EISDIR;
    return;
  }
  fs_open_error err = FS_OPEN_OK;
  std::FILE* f = fs_stream_open(host, flags, stream_mode(flags), &err);
  if (f == nullptr) {
    // A stream failure is final and does not try the ISO, unlike the other open errors, which can
    // still reach the fallback below.
    if (err == FS_OPEN_STREAM) {
      c->gpr[3] = FS_EIO;
      return;
    }
    // FS_EEXIST needs both the create and the exclusive flag; with only one of them the open goes
    // on to the checks below.
    if (err == FS_OPEN_EXISTS && (flags & (FS_O_CREAT | FS_O_EXCL)) == (FS_O_CREAT | FS_O_EXCL)) {
      c->gpr[3] = FS_EEXIST;
      return;
    }
    // The ISO is tried only when none of these bits is set: flags 0 qualifies, while flags 1 ends
    // in FS_ENOENT.
    if ((flags & 0x243) == 0) {
      const int h = iso_vfs_open(guest);
      // -2 marks a folder on the ISO. Any other result that is not positive falls through to the
      // FS_ENOENT below.
      if (h == -2) {
        c->gpr[3] = FS_EISDIR;
        return;
      }
      if (h > 0) {
        i32 fd;
        {
          // Setting iso_file is what marks the number as taken, so it must happen before the mutex
          // is released.
          std::lock_guard<std::mutex> guard(fs_fd_mutex);
          fd = fs_fd_lowest_free_locked();
          if (fd >= 0) {
            fs_fd_row& r = cellFs_fd_tables[fd];
            r.iso_file = static_cast<u32>(h);
            r.iso_pos = 0;
            fs_fmt(r.guest_path, sizeof r.guest_path, "%s", guest);
            r.movie = std::strstr(guest, ".usm") != nullptr;
          }
        }
        if (fd < 0) {
          // No row took over the handle, so it is closed here.
          iso_vfs_close(h);
          c->gpr[3] = FS_EMFILE;
          return;
        }
        fs_put32(out, static_cast<u32>(fd));
        std::fprintf(stderr, "[fs/iso] open '%s' -> fd %d\n", guest, fd);
        c->gpr[3] = FS_OK;
        return;
      }
    }
    std::fprintf(stderr, "[fs] open FAIL '%s' -> '%s' (flags=0x%X)\n", guest, host, flags);
    c->gpr[3] = FS_ENOENT;
    return;
  }
  const i32 fd = fs_alloc_fd(f);
  if (fd < 0) {
    // fs_alloc_fd takes the stream over only when it succeeds.
    std::fclose(f);
    c->gpr[3] = FS_EMFILE;
    return;
  }
  fs_put32(out, static_cast<u32>(fd));
  {
    // fs_alloc_fd sets just the stream and last_op, so the rest of the row is completed here.
    // cellFsFstat later matches guest_path against its size cap, and cellFsClose passes the movie
    // mark to fs_diag_close.
    std::lock_guard<std::mutex> guard(fs_fd_mutex);
    fs_fd_row& r = cellFs_fd_tables[fd];
    r.movie = std::strstr(guest, ".usm") != nullptr;
    fs_fmt(r.guest_path, sizeof r.guest_path, "%s", guest);
  }
  fs_diag_open(c, guest);
  if (fs_sw().caller) {
    char who[32];
    std::fprintf(stderr, "[fs] open '%s' -> fd %d (opened by %s)\n", guest, fd, fs_caller_name(c, who, sizeof who));
  } else {
    std::fprintf(stderr, "[fs] open '%s' -> fd %d\n", guest, fd);
  }
  c->gpr[3] = FS_OK;
}

void cellFsSdataOpen(ppu_context* c) {
  const u32 out = arg32(c, 5);
  char guest[FS_GUEST_PATH_MAX];
  char host[FS_HOST_PATH_MAX];
  std::FILE* f = fs_take_path(arg32(c, 3), guest, host) ? fs_stream_open_read(host) : nullptr;
  if (f == nullptr) {
    std::fprintf(stderr, "[fs] SdataOpen FAIL '%s' -> '%s'\n", guest, host);
    c->gpr[3] = FS_ENOENT;
    return;
  }
  // These bytes serve only the log line. They start as zero, so a file shorter than four bytes
  // shows ? for the missing ones, and the rewind makes the guest's first read start at byte 0.
  unsigned char magic[4] = {0, 0, 0, 0};
  const std::size_t got = std::fread(magic, 1, 4, f);
  (void)got;
  std::rewind(f);
  const i32 fd = fs_alloc_fd(f);
  if (fd < 0) {
    std::fclose(f);
    c->gpr[3] = FS_EMFILE;
    return;
  }
  fs_put32(out, static_cast<u32>(fd));
  auto show = [](unsigned char b) { return b ? static_cast<char>(b) : '?'; };
  std::fprintf(stderr, "[fs] SdataOpen '%s' -> fd %d (magic %c%c%c%c)\n", guest, fd, show(magic[0]), show(magic[1]),
               show(magic[2]), show(magic[3]));
  c->gpr[3] = FS_OK;
}

void cellFsClose(ppu_context* c) {
  const u32 fd = arg32(c, 3);
  // Closing a number that is out of range or not open also reports FS_OK.
  c->gpr[3] = FS_OK;
  if (bad_fd(fd)) return;
  fs_stream_ref* release = nullptr;
  u32 iso = 0;
  bool movie = false;
  {
    std::lock_guard<std::mutex> guard(fs_fd_mutex);
    fs_fd_row& r = cellFs_fd_tables[fd];
    if (r.stream) {
      // If a transfer still has the stream pinned, release stays null and the last fs_stream_unpin
      // closes the file. Clearing r.stream below lets the number be reused at once in either case.
      r.stream->closing = true;
      if (r.stream->users == 0) release = r.stream;
      r.stream = nullptr;
      movie = r.movie != 0;
      r.movie = 0;
      r.last_op = FS_OP_NONE;
    } else if (r.iso_file) {
      iso = r.iso_file;
      r.iso_file = 0;
      r.iso_pos = 0;
    }
  }
  // fclose may have to write buffered data, so it runs after the mutex is released and does not
  // hold up other descriptors.
  if (release) {
    std::fclose(release->file);
    delete release;
  }
  if (iso) iso_vfs_close(static_cast<int>(iso));
  fs_diag_close(static_cast<i32>(fd), movie);
  if (fs_sw().caller) {
    char who[32];
    std::fprintf(stderr, "[fs] close fd %u (by %s)\n", fd, fs_caller_name(c, who, sizeof who));
  }
}

void cellFsRead(ppu_context* c) {
  const u32 fd = arg32(c, 3);
  const u32 buf = arg32(c, 4);
  const u64 size = c->gpr[5];
  const u32 out = arg32(c, 6);
  if (bad_fd(fd)) {
    c->gpr[3] = FS_EBADF;
    return;
  }
  {
    // The mutex stays held across the ISO read and the advance of iso_pos, so two threads reading
    // one descriptor get consecutive ranges instead of the same one. It is released before the
    // count is stored.
    std::unique_lock<std::mutex> guard(fs_fd_mutex);
    fs_fd_row& r = cellFs_fd_tables[fd];
    if (r.iso_file) {
      const u64 n_want = fs_prepare_buffer(buf, size);
      i64 n = n_want ? iso_vfs_read(static_cast<int>(r.iso_file), r.iso_pos, vm_ptr(buf), n_want) : 0;
      if (n < 0) n = 0;
      r.iso_pos += static_cast<u64>(n);
      guard.unlock();
      fs_put64(out, static_cast<u64>(n));
      c->gpr[3] = FS_OK;
      return;
    }
  }
  fs_stream_ref* ref = fs_stream_pin(static_cast<i32>(fd));
  if (ref == nullptr) {
    c->gpr[3] = FS_EBADF;
    return;
  }
  fs_fd_row& r = cellFs_fd_tables[fd];
  u64 want = fs_prepare_buffer(buf, size);
  // C stdio requires a flush or a positioning call between a write and a following read on one
  // stream. Seeking by 0 from the current position meets that without moving.
  if (r.last_op == FS_OP_WRITE) fs_stream_seek(ref->file, 0, 1);
  r.last_op = FS_OP_READ;
  const fs_switches& sw = fs_sw();
  if (sw.eof_fd == static_cast<i32>(fd)) {
    const i64 pos = fs_stream_tell(ref->file);
    static diag_budget eof_note;
    // For the one chosen descriptor, a read that starts at or after eof_size gets 0 bytes. A read
    // that starts before it is not shortened: with eof_size 100, 20 bytes at position 90 are still
    // read in full if the file has them.
    if (pos >= 0 && static_cast<u64>(pos) >= sw.eof_size) {
      if (eof_note.take(1))
        std::fprintf(stderr, "[fs] PS3_FSLOG_EOF: fd %u read at %lld reports 0 bytes\n", fd, static_cast<long long>(pos));
      want = 0;
    }
  }
  const std::size_t got = want ? std::fread(vm_ptr(buf), 1, static_cast<std::size_t>(want), ref->file) : 0;
  fs_put64(out, got);
  fs_read_log(static_cast<i32>(fd), size, got, buf);
  fs_diag_read(c, static_cast<i32>(fd), size, got);
  fs_stream_unpin(ref);
  // The end of the file shows only as a count below the requested size; the status stays FS_OK.
  c->gpr[3] = FS_OK;
}

void cellFsWrite(ppu_context* c) {
  const u32 fd = arg32(c, 3);
  const u32 buf = arg32(c, 4);
  const u64 size = c->gpr[5];
  const u32 out = arg32(c, 6);
  fs_stream_ref* ref = bad_fd(fd) ? nullptr : fs_stream_pin(static_cast<i32>(fd));
  if (ref == nullptr) {
    c->gpr[3] = FS_EBADF;
    return;
  }
  fs_fd_row& r = cellFs_fd_tables[fd];
  const u64 want = fs_prepare_buffer(buf, size);
  // The counterpart of the step in cellFsRead: output after input needs a positioning call first.
  // A stream without an earlier transfer needs none.
  if (r.last_op != FS_OP_NONE && r.last_op != FS_OP_WRITE) fs_stream_seek(ref->file, 0, 1);
  r.last_op = FS_OP_WRITE;
  fs_diag_write(c, buf, want);
  // An error left by an earlier call is cleared, so that ferror below speaks for this write alone.
  std::clearerr(ref->file);
  const std::size_t put = want ? std::fwrite(vm_ptr(buf), 1, static_cast<std::size_t>(want), ref->file) : 0;
  // Flushing now makes a failure to hand the bytes to the host show up in this call rather than in
  // a later one.
  const bool flushed = std::fflush(ref->file) == 0;
  // The comparison uses size, not want: if the guest buffer is clamped from 0x200 to 0x100 bytes,
  // the call fails although 0x100 bytes were written. The count is still stored at out.
  const bool failed = put < size || !flushed || std::ferror(ref->file);
  fs_stream_unpin(ref);
  fs_put64(out, put);
  c->gpr[3] = failed ? FS_EIO : FS_OK;
}

// cellFsReadWithOffset and cellFsWriteWithOffset: the sequential position stays.
static void fs_pread_pwrite(ppu_context* c, bool write) {
  const u32 fd = arg32(c, 3);
  const u64 offset = c->gpr[4];
  const u32 buf = arg32(c, 5);
  const u64 size = c->gpr[6];
  const u32 out = arg32(c, 7);
  if (bad_fd(fd)) {
    c->gpr[3] = FS_EBADF;
    return;
  }
  u64 moved = 0;
  bool done = false;
  if (!write) {
    std::lock_guard<std::mutex> guard(fs_fd_mutex);
    const fs_fd_row& r = cellFs_fd_tables[fd];
    if (r.iso_file) {
      const u64 want = fs_prepare_buffer(buf, size);
      const i64 n = want ? iso_vfs_read(static_cast<int>(r.iso_file), offset, vm_ptr(buf), want) : 0;
      moved = n > 0 ? static_cast<u64>(n) : 0;
      // Marks the request as served even when 0 bytes were read, so it does not go on to the
      // stream path, where the missing stream would give FS_EBADF.
      done = true;
    }
  }
  if (!done) {
    fs_stream_ref* ref = fs_stream_pin(static_cast<i32>(fd));
    if (ref == nullptr) {
      c->gpr[3] = FS_EBADF;
      return;
    }
    const u64 want = fs_prepare_buffer(buf, size);
    // Saving the position, seeking, transferring and restoring belong together under the stream
    // lock. Otherwise another thread's sequential transfer could start at the temporary offset.
    fs_stream_lock(ref->file);
    const i64 saved = fs_stream_tell(ref->file);
    // An offset above INT64_MAX would turn negative in the cast. It is skipped like a failed seek:
    // moved stays 0 and the status is FS_OK.
    if (offset <= static_cast<u64>(INT64_MAX) && fs_stream_seek(ref->file, static_cast<i64>(offset), 0)) {
      if (write) {
        moved = want ? std::fwrite(vm_ptr(buf), 1, static_cast<std::size_t>(want), ref->file) : 0;
        std::fflush(ref->file);
      } else {
        moved = want ? std::fread(vm_ptr(buf), 1, static_cast<std::size_t>(want), ref->file) : 0;
      }
    }
    // Besides restoring the position, this seek separates the transfer from the next sequential
    // one, so last_op can stay as it was.
    if (saved >= 0) fs_stream_seek(ref->file, saved, 0);
    fs_stream_unlock(ref->file);
    fs_stream_unpin(ref);
  }
  if (fs_sw().fslog)
    std::fprintf(stderr, "[fs] %s fd=%u off=%llu size=%llu -> %llu\n", write ? "pwrite" : "pread", fd,
                 static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size),
                 static_cast<unsigned long long>(moved));
  fs_put64(out, moved);
  c->gpr[3] = FS_OK;
}

void cellFsReadWithOffset(ppu_context* c) { fs_pread_pwrite(c, false); }
void cellFsWriteWithOffset(ppu_context* c) { fs_pread_pwrite(c, true); }

void cellFsLseek(ppu_context* c) {
  const u32 fd = arg32(c, 3);
  const i64 offset = static_cast<i64>(c->gpr[4]);
  const u64 whence = c->gpr[5];
  const u32 out = arg32(c, 6);
  if (bad_fd(fd)) {
    c->gpr[3] = FS_EBADF;
    return;
  }
  bool iso;
  bool stream;
  {
    // The descriptor is checked before whence, so a closed descriptor with a bad whence gives
    // FS_EBADF, not FS_EINVAL.
    std::lock_guard<std::mutex> guard(fs_fd_mutex);
    iso = cellFs_fd_tables[fd].iso_file != 0;
    stream = cellFs_fd_tables[fd].stream != nullptr;
  }
  if (!iso && !stream) {
    c->gpr[3] = FS_EBADF;
    return;
  }
  if (whence > 2) {
    c->gpr[3] = FS_EINVAL;
    return;
  }
  if (iso) {
    u64 pos = 0;
    if (fs_iso_seek(static_cast<i32>(fd), offset, static_cast<int>(whence), &pos) != 0) {
      c->gpr[3] = FS_EINVAL;
      return;
    }
    fs_put64(out, pos);
    c->gpr[3] = FS_OK;
    return;
  }
  fs_stream_ref* ref = fs_stream_pin(static_cast<i32>(fd));
  // The descriptor may have been closed since the check above, so the pin decides again.
  if (ref == nullptr) {
    c->gpr[3] = FS_EBADF;
    return;
  }
  const i64 old = fs_stream_tell(ref->file);
  u32 result = FS_OK;
  if (fs_stream_seek(ref->file, offset, static_cast<int>(whence))) {
    fs_put64(out, static_cast<u64>(fs_stream_tell(ref->file)));
  } else {
    // A failed seek puts the old position back and leaves the guest's output unwritten.
    if (old >= 0) fs_stream_seek(ref->file, old, 0);
    result = FS_EINVAL;
  }
  fs_stream_unpin(ref);
  c->gpr[3] = result;
}

void cellFsStat(ppu_context* c) {
  const u32 out = arg32(c, 4);
  char guest[FS_GUEST_PATH_MAX];
  char host[FS_HOST_PATH_MAX];
  if (!fs_take_path(arg32(c, 3), guest, host)) {
    c->gpr[3] = FS_ENOENT;
    return;
  }
  fs_host_stat st;
  // A host entry hides one of the same name on the ISO, which matches the order used by
  // cellFsOpen.
  if (fs_stat_trimmed(host, &st)) {
    // The modes are fixed, octal 040777 for a folder and 0100666 for a file, so the host's own
    // permission bits do not reach the guest. With out 0 the call only tests that the path exists.
    if (out) fs_write_cellfs_stat(out, st.is_dir ? 0x41FF : 0x81B6, st.size, st.atime, st.mtime, st.ctime);
  } else {
    u64 size = 0;
    int is_dir = 0;
    if (iso_vfs_stat(guest, &size, &is_dir) != 0) {
      if (fs_sw().fslog) std::fprintf(stderr, "[fs] stat '%s' -> '%s': not found\n", guest, host);
      c->gpr[3] = FS_ENOENT;
      return;
    }
    if (out) fs_write_cellfs_stat(out, is_dir ? 0x41FF : 0x81B6, size, 0, 0, 0);
  }
  if (fs_sw().fslog) std::fprintf(stderr, "[fs] stat '%s' -> '%s': ok\n", guest, host);
  c->gpr[3] = FS_OK;
}

void cellFsFstat(ppu_context* c) {
  const u32 fd = arg32(c, 3);
  const u32 out = arg32(c, 4);
  if (bad_fd(fd)) {
    c->gpr[3] = FS_EBADF;
    return;
  }
  u64 iso_size = 0;
  // A nonzero result can mean that the row has no ISO file or that the size is unknown; the check
  // under the mutex below tells the two apart.
  if (fs_iso_size(static_cast<i32>(fd), &iso_size) == 0) {
    if (out) fs_write_cellfs_stat(out, 0x81B6, iso_size, 0, 0, 0);
    c->gpr[3] = FS_OK;
    return;
  }
  {
    std::lock_guard<std::mutex> guard(fs_fd_mutex);
    if (cellFs_fd_tables[fd].iso_file != 0) {  // an ISO file whose size is unknown
      c->gpr[3] = FS_EBADF;
      return;
    }
  }
  fs_stream_ref* ref = fs_stream_pin(static_cast<i32>(fd));
  if (ref == nullptr) {
    c->gpr[3] = FS_EBADF;
    return;
  }
  // The size is found by seeking to the end and back, so the lock has to cover the whole trip or
  // another transfer could run at the end of the file.
  fs_stream_lock(ref->file);
  const i64 pos = fs_stream_tell(ref->file);
  i64 size = 0;
  if (fs_stream_seek(ref->file, 0, 2)) size = fs_stream_tell(ref->file);
  if (pos >= 0) fs_stream_seek(ref->file, pos, 0);
  fs_stream_unlock(ref->file);
  fs_host_stat st{};
  // If the host stat fails, the times become 0; the size is not affected, since it comes from the
  // stream.
  if (!fs_stream_stat(ref->file, &st)) st = fs_host_stat{};
  const fs_switches& sw = fs_sw();
  u64 reported = size > 0 ? static_cast<u64>(size) : 0;
  if (sw.fstat_cap_on && reported > sw.fstat_cap) {
    const char* want = sw.fstat_cap_path;
    // The cap applies to every descriptor when no path is set, otherwise only to those whose guest
    // path contains it. It only lowers: with a cap of 1000, a size of 5000 is reported as 1000 and
    // 800 stays 800.
    if (want == nullptr || want[0] == '\0' || std::strstr(cellFs_fd_tables[fd].guest_path, want)) reported = sw.fstat_cap;
  }
  // The pin is held until here, past the last use of the stream and of the row's guest path.
  fs_stream_unpin(ref);
  if (out) fs_write_cellfs_stat(out, 0x81B6, reported, st.atime, st.mtime, st.ctime);
  if (sw.caller) {
    char who[32];
    std::fprintf(stderr, "[fs] fstat fd %u -> %llu (by %s)\n", fd, static_cast<unsigned long long>(reported),
                 fs_caller_name(c, who, sizeof who));
  } else if (sw.fslog) {
    static diag_budget fstat_lines;
    // The budget is static and so shared by all descriptors; it limits the log lines, not the
    // call.
    if (fstat_lines.take(FS_DIAG_FSTATS))
      std::fprintf(stderr, "[fs] fstat fd %u -> %llu\n", fd, static_cast<unsigned long long>(reported));
  }
  c->gpr[3] = FS_OK;
}

void cellFsFtruncate(ppu_context* c) {
  const u32 fd = arg32(c, 3);
  fs_stream_ref* ref = bad_fd(fd) ? nullptr : fs_stream_pin(static_cast<i32>(fd));
  if (ref == nullptr) {
    c->gpr[3] = FS_EBADF;
    return;
  }
  const bool ok = fs_stream_truncate(ref->file, c->gpr[4]);
  fs_stream_unpin(ref);
  if (fs_sw().fslog)
    std::fprintf(stderr, "[fs] ftruncate fd=%u size=%llu -> %s\n", fd, static_cast<unsigned long long>(c->gpr[4]),
                 ok ? "OK" : "FAIL");
  c->gpr[3] = ok ? FS_OK : FS_EIO;
}

void cellFsFsync(ppu_context* c) {
  const u32 fd = arg32(c, 3);
  // A descriptor without a stream, such as one for an ISO file, has nothing to flush and also gets
  // FS_OK.
  if (fs_stream_ref* ref = bad_fd(fd) ? nullptr : fs_stream_pin(static_cast<i32>(fd))) {
    std::fflush(ref->file);
    fs_stream_unpin(ref);
  }
  c->gpr[3] = FS_OK;
}

static void fs_block_size(ppu_context* c) {
  const u64 bs = fs_sw().block_size;
  // Both outputs receive the same configured size. fs_put64 skips address 0, so the guest may
  // leave either one out.
  fs_put64(arg32(c, 4), bs);
  fs_put64(arg32(c, 5), bs);
  c->gpr[3] = FS_OK;
}

void cellFsGetBlockSize(ppu_context* c) { fs_block_size(c); }

void cellFsFGetBlockSize(ppu_context* c) {
  const u32 fd = arg32(c, 3);
  bool held = false;
  if (!bad_fd(fd)) {
    std::lock_guard<std::mutex> guard(fs_fd_mutex);
    // Folder descriptors do not count here and get FS_EBADF.
    held = cellFs_fd_tables[fd].stream != nullptr || cellFs_fd_tables[fd].iso_file != 0;
  }
  if (!held) {
    c->gpr[3] = FS_EBADF;
    return;
  }
  fs_block_size(c);
}

void cellFsGetFreeSize(ppu_context* c) {
  // The answer is constant: the path in gpr[3] is not read, and no host volume is queried.
  fs_put32(arg32(c, 4), FS_FREE_BLOCK);
  fs_put64(arg32(c, 5), FS_FREE_BLOCKS);
  c->gpr[3] = FS_OK;
}

void cellFsAllocateFileAreaWithoutZeroFill(ppu_context* c) {
  char guest[FS_GUEST_PATH_MAX];
  char host[FS_HOST_PATH_MAX];
  const u64 size = c->gpr[4];
  if (!fs_take_path(arg32(c, 3), guest, host)) {
    c->gpr[3] = FS_ENOENT;
    return;
  }
  fs_host_stat st;
  u32 result = FS_OK;
  // The file only ever grows: for a size of 4096, a file of 1000 bytes is extended and one of 8192
  // is left alone. A path that cannot be examined is left as it is, with FS_OK.
  if (fs_stat_path(host, &st) && st.size < size && !fs_set_file_size(host, size)) result = FS_EIO;
  if (fs_sw().fslog)
    std::fprintf(stderr, "[fs] allocate '%s' size=%llu -> 0x%X\n", guest, static_cast<unsigned long long>(size), result);
  c->gpr[3] = result;
}

void cellFsSdataOpenByFd(ppu_context* c) {
  static diag_budget reports;
  // The budget limits only the message; each call returns FS_ENOSYS.
  if (reports.take(FS_SDATA_BYFD_REPORTS))
    std::fprintf(stderr, "[fs] cellFsSdataOpenByFd(fd=%d) not implemented -> CELL_ENOSYS\n", static_cast<int>(c->gpr[3]));
  c->gpr[3] = FS_ENOSYS;
}
