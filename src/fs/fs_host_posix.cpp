// File services of the file systems on Linux: pread, opendir/readdir with a stat per
// entry, open/fdopen streams, and the case-blind name match that the Windows host
// does by itself.
#include "fs/fs_host.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

// Wraps Linux calls in the shapes the file systems work with and folds the errno of opens and
// removals into small sets of result codes. Images and folder searches are heap objects: the
// opening call hands out a pointer, the caller passes it to each read or step, and the matching
// end call releases the descriptor and the object together. Streams are plain FILE pointers that
// the caller closes. Sizes, times and permissions pass through one converter, so a path and an
// open stream report the same fields.
const char* const FS_NULL_DEVICE = "/dev/null";

struct fs_image {
  int fd;
};

// Opens read-only and returns null on failure. open() accepts a folder for reading, so fstat turns
// folders away here instead of leaving it to the first pread.
fs_image* fs_image_open(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return nullptr;
  }
  // This is only a hint against read-ahead; its result is ignored because reads work the same
  // without it.
  posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  return new fs_image{fd};
}

void fs_image_close(fs_image* f) {
  if (f == nullptr) return;
  close(f->fd);
  delete f;
}

// Loops because pread may deliver less than asked. The result is the byte count: 4096 bytes asked
// with 1000 left in the file gives 1000, and a read at the end gives 0. pread takes its own offset
// and leaves the descriptor's position alone, so one read does not depend on another.
i64 fs_image_read(fs_image* f, u64 offset, void* buffer, u32 size) {
  if (f == nullptr || offset > static_cast<u64>(INT64_MAX)) return -1;
  u32 done = 0;
  while (done < size) {
    ssize_t n = pread(f->fd, static_cast<char*>(buffer) + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // An error after some progress reports the bytes already delivered; -1 means that nothing was
    // read.
    if (n < 0) return done ? static_cast<i64>(done) : -1;
    if (n == 0) break;
    done += static_cast<u32>(n);
  }
  return done;
}

static void fill_stat(const struct stat& st, fs_host_stat* out) {
  out->is_dir = S_ISDIR(st.st_mode);
  out->size = static_cast<u64>(st.st_size);
  out->atime = static_cast<u64>(st.st_atime);
  out->mtime = static_cast<u64>(st.st_mtime);
  out->ctime = static_cast<u64>(st.st_ctime);
  out->perm = st.st_mode & 0777;
}

bool fs_stat_path(const char* path, fs_host_stat* out) {
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) return false;
  if (out) fill_stat(st, out);
  return true;
}

// Returns true at once when the path exists as spelled. Otherwise it rebuilds the path with the
// host's spelling and writes it back in place, provided it fits in `size` bytes with its
// terminator.
bool fs_match_case(char* path, std::size_t size) {
  struct stat st;
  if (path == nullptr || path[0] == '\0') return false;
  if (stat(path, &st) == 0) return true;
  // Walk the components from the start; each that misses is looked for in its parent
  // without regard to case. The first that matches nothing ends the walk.
  std::string in(path);
  std::string out;
  std::size_t i = 0;
  if (in[0] == '/') {
    out = "/";
    while (i < in.size() && in[i] == '/') i++;
  }
  // Stays false while each component exists as given; then there is no better spelling to offer
  // and `path` is left untouched.
  bool rewrote = false;
  while (i < in.size()) {
    std::size_t end = in.find('/', i);
    if (end == std::string::npos) end = in.size();
    std::string comp = in.substr(i, end - i);
    // A relative path has no parent text yet, so its first component is looked up in the current
    // folder.
    std::string parent = out.empty() ? std::string(".") : out;
    std::string tried = out + comp;
    // lstat, not stat, so that a symbolic link counts as present even when its target is missing.
    if (lstat(tried.c_str(), &st) != 0) {
      DIR* d = opendir(parent.c_str());
      if (d == nullptr) break;
      bool found = false;
      while (dirent* e = readdir(d)) {
        // With both "Foo" and "FOO" in the folder, the one readdir yields first is taken.
        if (strcasecmp(e->d_name, comp.c_str()) == 0) {
          comp = e->d_name;
          found = true;
          break;
        }
      }
      closedir(d);
      if (!found) break;
      rewrote = true;
    }
    out += comp;
    if (end < in.size()) out += '/';
    i = end + 1;
  }
  if (!rewrote) return false;
  if (i < in.size()) out += in.substr(i);  // the components that matched nothing, as given
  if (out.size() + 1 > size) return false;
  std::memcpy(path, out.c_str(), out.size() + 1);
  // The path may change even when the answer is false: for "/data/Game/x" with a host folder
  // "/data/GAME" that has no x, it becomes "/data/GAME/x" and the call returns false.
  return stat(path, &st) == 0;
}

struct fs_dir_search {
  DIR* dir;
  std::string folder;
};

// Yields one entry per call, in readdir's order, "." and ".." included.
static bool next_entry(fs_dir_search* s, fs_dir_found* out) {
  while (dirent* e = readdir(s->dir)) {
    std::snprintf(out->name, sizeof out->name, "%s", e->d_name);
    std::string full = s->folder + "/" + e->d_name;
    struct stat st;
    // stat follows links, so a link to a folder counts as a folder; an entry that cannot be
    // examined is reported as not a folder.
    out->is_dir = stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return true;
  }
  return false;
}

// Reads the first entry before returning, so a search that is handed out has already filled
// `first`. The caller goes on with fs_dir_next and must finish with fs_dir_end; on null there is
// nothing to release.
fs_dir_search* fs_dir_first(const char* dir, fs_dir_found* first) {
  DIR* d = dir ? opendir(dir) : nullptr;
  if (d == nullptr) return nullptr;
  auto* s = new fs_dir_search{d, dir};
  if (!next_entry(s, first)) {
    fs_dir_end(s);
    return nullptr;
  }
  return s;
}

bool fs_dir_next(fs_dir_search* s, fs_dir_found* out) { return s && next_entry(s, out); }

void fs_dir_end(fs_dir_search* s) {
  if (s == nullptr) return;
  closedir(s->dir);
  delete s;
}

static fs_open_error open_error(int e) {
  switch (e) {
    case ENOENT: case ENOTDIR: case ENAMETOOLONG: return FS_OPEN_MISSING;
    case EEXIST: return FS_OPEN_EXISTS;
    case EISDIR: return FS_OPEN_IS_DIR;
    case EACCES: case EPERM: case EROFS: return FS_OPEN_DENIED;
    default: return FS_OPEN_OTHER;
  }
}

// Translates the flag bits by hand: the low two bits choose the access, and the others add
// creation, exclusivity, truncation and append. For example, 0x241 becomes write-only, create and
// truncate. `mode` has to agree with the access chosen here, since fdopen attaches to the
// descriptor as it is.
std::FILE* fs_stream_open(const char* path, u32 flags, const char* mode, fs_open_error* err) {
  int oflags = O_CLOEXEC;
  switch (flags & 3) {
    case 0: oflags |= O_RDONLY; break;
    case 1: oflags |= O_WRONLY; break;
    default: oflags |= O_RDWR; break;
  }
  if (flags & 0x40) oflags |= O_CREAT;
  // Exclusive applies only together with create; POSIX leaves O_EXCL without O_CREAT undefined.
  if ((flags & 0xC0) == 0xC0) oflags |= O_EXCL;
  if (flags & 0x200) oflags |= O_TRUNC;
  if (flags & 0x400) oflags |= O_APPEND;
  int fd = open(path, oflags, 0666);
  if (fd < 0) {
    if (err) *err = open_error(errno);
    return nullptr;
  }
  std::FILE* f = fdopen(fd, mode);
  if (f == nullptr) {
    // Until fdopen succeeds the descriptor belongs to this function; afterwards fclose on the
    // stream closes it.
    close(fd);
    if (err) *err = FS_OPEN_STREAM;
    return nullptr;
  }
  if (err) *err = FS_OPEN_OK;
  return f;
}

std::FILE* fs_stream_open_read(const char* path) { return std::fopen(path, "rb"); }

void fs_stream_lock(std::FILE* f) { flockfile(f); }
void fs_stream_unlock(std::FILE* f) { funlockfile(f); }

bool fs_stream_seek(std::FILE* f, i64 offset, int whence) {
  return fseeko(f, static_cast<off_t>(offset), whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END) == 0;
}

i64 fs_stream_tell(std::FILE* f) { return static_cast<i64>(ftello(f)); }

bool fs_stream_truncate(std::FILE* f, u64 size) {
  // The flush comes first so that buffered writes reach the file before it is resized. Sizes above
  // INT64_MAX would turn negative as off_t.
  if (std::fflush(f) != 0 || size > static_cast<u64>(INT64_MAX)) return false;
  return ftruncate(fileno(f), static_cast<off_t>(size)) == 0;
}

// Asks the descriptor, so bytes still waiting in the stream's buffer are not in the size until a
// flush.
bool fs_stream_stat(std::FILE* f, fs_host_stat* out) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0) return false;
  fill_stat(st, out);
  return true;
}

fs_unlink_error fs_unlink_path(const char* path) {
  if (unlink(path) == 0) return FS_UNLINK_OK;
  switch (errno) {
    case EPERM: {
      struct stat st;  // Linux answers EISDIR, POSIX allows EPERM for a folder
      return stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? FS_UNLINK_IS_DIR : FS_UNLINK_PERM;
    }
    case ENOENT: return FS_UNLINK_MISSING;
    case EACCES: return FS_UNLINK_DENIED;
    case EBUSY: return FS_UNLINK_BUSY;
    case ENOTDIR: return FS_UNLINK_NOT_DIR;
    case EISDIR: return FS_UNLINK_IS_DIR;
    default: return FS_UNLINK_OTHER;
  }
}

bool fs_set_file_size(const char* path, u64 size) {
  if (size > static_cast<u64>(INT64_MAX)) return false;
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
  close(fd);
  return ok;
}

fs_rmdir_error fs_rmdir_path(const char* path) {
  if (rmdir(path) == 0) return FS_RMDIR_OK;
  switch (errno) {
    case ENOENT: return FS_RMDIR_MISSING;
    case ENOTDIR: return FS_RMDIR_NOT_DIR;
    // POSIX allows either code for a folder that still has entries.
    case ENOTEMPTY: case EEXIST: return FS_RMDIR_NOT_EMPTY;
    default: return FS_RMDIR_OTHER;
  }
}
