// Step "files": reads the guest paths given as arguments through the firmware file
// calls and prints each one's size and FNV-1a hash, lists a folder when asked, and
// writes a file to the hard disk and reads it back through a new descriptor. A path
// prefixed "sys:" is read through the file-system system calls instead, one prefixed
// "util:" through the cellFsUtil calls (size, then the whole file at once).
#include <string>

#include "demo.h"
#include "demo_functions.h"
#include "demo_layout.h"
#include "guest_endian.h"

namespace {

constexpr u32 NID_OPEN = 0x718BF5F8;      // cellFsOpen
constexpr u32 NID_CLOSE = 0x2CB51F0D;     // cellFsClose
constexpr u32 NID_READ = 0x4D5FF8E2;      // cellFsRead
constexpr u32 NID_WRITE = 0xECDCF2AB;     // cellFsWrite
constexpr u32 NID_FSTAT = 0xEF3EFA34;     // cellFsFstat
constexpr u32 NID_MKDIR = 0xBA901FE6;     // cellFsMkdir
constexpr u32 NID_OPENDIR = 0x3F61245C;   // cellFsOpendir
constexpr u32 NID_READDIR = 0x5C74903D;   // cellFsReaddir
constexpr u32 NID_CLOSEDIR = 0xFF42DCC3;  // cellFsClosedir
constexpr u32 NID_UTIL_GET_FILE_SIZE = 0x1D57E644;  // cellFsUtilGetFileSize
constexpr u32 NID_UTIL_READ_FILE = 0xBE725260;      // cellFsUtilReadFile
constexpr u32 SYS_FS_OPEN = 801, SYS_FS_READ = 802, SYS_FS_CLOSE = 804;
constexpr u32 SYS_MEMORY_ALLOCATE = 348, SYS_MEMORY_FREE = 349;
constexpr u32 SYS_MEMORY_PAGE_1M = 0x400;
constexpr u32 O_RDONLY = 0, O_WRONLY = 1, O_CREAT = 0x40, O_TRUNC = 0x200;

constexpr u32 PIECE = 0x10000;                 // read piece: 64 KiB
constexpr u32 BUF = demo_files_buf;            // the piece
constexpr u32 PATH = demo_files_buf + PIECE;   // the guest path text
constexpr u32 OUT = PATH + 0x1000;             // descriptor, count and record outputs
constexpr u32 STAT = OUT + 0x100;              // cellFsFstat's record
constexpr u32 DIRENT = OUT + 0x200;            // cellFsReaddir's record
constexpr u32 WRITE_SIZE = 10000;              // bytes of the write/read-back check
const char* const k_default_path = "/dev_bdvd/PS3_GAME/USRDIR/data/demo.dat";  // the disc's own data file

u32 fs(ppu_context* ctx, u32 nid, u64 a, u64 b = 0, u64 c = 0, u64 d = 0) {
  ctx->gpr[3] = a;
  ctx->gpr[4] = b;
  ctx->gpr[5] = c;
  ctx->gpr[6] = d;
  ppu_hle_call(nid, ctx);
  return static_cast<u32>(ctx->gpr[3]);
}

u32 put_path(const std::string& path) {
  const std::size_t n = path.size() < 0xFFF ? path.size() : 0xFFF;
  for (std::size_t i = 0; i < n; i++) vm_base[PATH + i] = static_cast<u8>(path[i]);
  vm_base[PATH + n] = 0;
  return PATH;
}

u32 open_path(ppu_context* ctx, const std::string& path, u32 flags, u32* fd) {
  const u32 r = fs(ctx, NID_OPEN, put_path(path), flags, OUT);
  *fd = be_load32(vm_base + OUT);
  return r;
}

// Reads the whole file in 64 KiB pieces; the error, the bytes read and their hash.
u32 read_file(ppu_context* ctx, const std::string& path, u64* bytes, u32* hash) {
  u32 fd = 0;
  u32 r = open_path(ctx, path, O_RDONLY, &fd);
  if (r != 0) return r;
  r = fs(ctx, NID_FSTAT, fd, STAT);
  const u64 size = be_load64(vm_base + STAT + 36);
  u32 h = 0x811C9DC5u;
  u64 total = 0;
  while (r == 0 && total < size) {
    r = fs(ctx, NID_READ, fd, BUF, PIECE, OUT + 8);
    const u64 n = be_load64(vm_base + OUT + 8);
    if (r != 0 || n == 0) break;
    for (u64 i = 0; i < n; i++) h = (h ^ vm_base[BUF + i]) * 0x01000193u;
    total += n;
  }
  fs(ctx, NID_CLOSE, fd);
  *bytes = total;
  *hash = h;
  return r;
}

void hash_bytes(u32 ea, u64 n, u32* h) {
  for (u64 i = 0; i < n; i++) *h = (*h ^ vm_base[ea + i]) * 0x01000193u;
}

// The same through the file-system system calls: open, read pieces until none is left, close.
u32 read_file_sys(ppu_context* ctx, const std::string& path, u64* bytes, u32* hash) {
  u32 r = static_cast<u32>(demo_syscall(ctx, SYS_FS_OPEN, {put_path(path), O_RDONLY, OUT, 0, 0, 0}));
  if (r != 0) return r;
  const u32 fd = be_load32(vm_base + OUT);
  u32 h = 0x811C9DC5u;
  u64 total = 0;
  for (;;) {
    r = static_cast<u32>(demo_syscall(ctx, SYS_FS_READ, {fd, BUF, PIECE, OUT + 8}));
    const u64 n = be_load64(vm_base + OUT + 8);
    if (r != 0 || n == 0) break;
    hash_bytes(BUF, n, &h);
    total += n;
  }
  demo_syscall(ctx, SYS_FS_CLOSE, {fd});
  *bytes = total;
  *hash = h;
  return r;
}

// The same through the cellFsUtil calls: the size, then the whole file into user memory.
u32 read_file_util(ppu_context* ctx, const std::string& path, u64* bytes, u32* hash) {
  u32 r = static_cast<u32>(demo_firmware(ctx, NID_UTIL_GET_FILE_SIZE, {put_path(path), OUT + 8}));
  if (r != 0) return r;
  const u64 size = be_load64(vm_base + OUT + 8);
  if (size > 0x10000000) return 0x80010004;  // more than the demo's 256 MiB budget
  const u64 room = (size + 0xFFFFF) / 0x100000 * 0x100000 + 0x100000;
  r = static_cast<u32>(demo_syscall(ctx, SYS_MEMORY_ALLOCATE, {room, SYS_MEMORY_PAGE_1M, OUT + 16}));
  if (r != 0) return r;
  const u32 buf = be_load32(vm_base + OUT + 16);
  r = static_cast<u32>(demo_firmware(ctx, NID_UTIL_READ_FILE, {put_path(path), buf, size, OUT + 24}));
  const u64 n = be_load64(vm_base + OUT + 24);
  u32 h = 0x811C9DC5u;
  if (r == 0) hash_bytes(buf, n, &h);
  demo_syscall(ctx, SYS_MEMORY_FREE, {buf});
  *bytes = n;
  *hash = h;
  return r;
}

std::string list_dir(ppu_context* ctx, const std::string& path, u32* error) {
  *error = fs(ctx, NID_OPENDIR, put_path(path), OUT);
  if (*error != 0) return "";
  const u32 fd = be_load32(vm_base + OUT);
  std::string names;
  for (int i = 0; i < 4096; i++) {
    if (fs(ctx, NID_READDIR, fd, DIRENT, OUT + 8) != 0 || be_load64(vm_base + OUT + 8) == 0) break;
    const u8 len = vm_base[DIRENT + 1];
    if (!names.empty()) names += ' ';
    names.append(reinterpret_cast<const char*>(vm_base + DIRENT + 2), len);
  }
  fs(ctx, NID_CLOSEDIR, fd);
  return names;
}

bool write_read_back(ppu_context* ctx) {
  fs(ctx, NID_MKDIR, put_path("/dev_hdd0/demo"), 0777);
  for (u32 i = 0; i < WRITE_SIZE; i++) vm_base[BUF + i] = static_cast<u8>(i * 7 % 251);
  u32 fd = 0;
  u32 r = open_path(ctx, "/dev_hdd0/demo/out.bin", O_WRONLY | O_CREAT | O_TRUNC, &fd);
  if (r == 0) {
    r = fs(ctx, NID_WRITE, fd, BUF, WRITE_SIZE, OUT + 8);
    if (r == 0 && be_load64(vm_base + OUT + 8) != WRITE_SIZE) r = 1;
    fs(ctx, NID_CLOSE, fd);
  }
  if (r != 0) {
    demo_print(ctx, "files", "write/read back FAILED: writing gave 0x%08X", r);
    return false;
  }
  for (u32 i = 0; i < WRITE_SIZE; i++) vm_base[BUF + i] = 0;
  r = open_path(ctx, "/dev_hdd0/demo/out.bin", O_RDONLY, &fd);
  u64 n = 0;
  if (r == 0) {
    r = fs(ctx, NID_READ, fd, BUF, PIECE, OUT + 8);
    n = be_load64(vm_base + OUT + 8);
    fs(ctx, NID_CLOSE, fd);
  }
  bool same = r == 0 && n == WRITE_SIZE;
  for (u32 i = 0; same && i < WRITE_SIZE; i++) same = vm_base[BUF + i] == static_cast<u8>(i * 7 % 251);
  if (!same) {
    demo_print(ctx, "files", "write/read back FAILED: 0x%08X, %llu bytes", r, static_cast<unsigned long long>(n));
    return false;
  }
  demo_print(ctx, "files", "write/read back ok");
  return true;
}

}  // namespace

bool demo_files(ppu_context* ctx, const demo_args& args) {
  std::vector<std::string> paths = args.paths;
  if (paths.empty()) paths.push_back(k_default_path);
  for (const std::string& path : paths) {
    u64 bytes = 0;
    u32 hash = 0;
    u32 r = 0;
    if (path.rfind("sys:", 0) == 0) r = read_file_sys(ctx, path.substr(4), &bytes, &hash);
    else if (path.rfind("util:", 0) == 0) r = read_file_util(ctx, path.substr(5), &bytes, &hash);
    else r = read_file(ctx, path, &bytes, &hash);
    if (r != 0) demo_print(ctx, "files", "%s: error 0x%08X", path.c_str(), r);
    else demo_print(ctx, "files", "%s: %llu bytes fnv1a32 0x%08X", path.c_str(), static_cast<unsigned long long>(bytes), hash);
  }
  const std::string dir = args.get("dir", "");
  if (!dir.empty()) {
    u32 error = 0;
    const std::string names = list_dir(ctx, dir, &error);
    if (error != 0) demo_print(ctx, "files", "dir %s: error 0x%08X", dir.c_str(), error);
    else demo_print(ctx, "files", "dir %s: %s", dir.c_str(), names.c_str());
  }
  return write_read_back(ctx);
}
