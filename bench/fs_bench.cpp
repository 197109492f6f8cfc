// The file systems' hot paths: cellFsRead and the read system call (802) of a 256 MiB
// host file in 1 MiB pieces (the page cache warm after the first pass), a sequential read of a file inside an ISO
// image, a lookup of a path the image does not hold, and fs_host_path of a file that
// exists. The files are written to a temporary folder when the program starts.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "fs/sys_fs.h"
#include "hle/hle.h"
#include "host/host.h"
#include "ppu/vm.h"

namespace {

constexpr u32 STACK = 0x0FE80000;
constexpr u32 PATH = 0x10000000;
constexpr u32 OUT = 0x10001000;
constexpr u32 BUF = 0x20000000;
constexpr u64 HOST_FILE = 256ull << 20;
constexpr u64 PIECE = 1u << 20;
constexpr u32 ISO_FILE = 64u << 20;
constexpr u32 SECTOR = 2048;

std::string g_dir;
const char* bench_root() { return g_dir.c_str(); }

void write_file(const std::string& path, u64 size, u8 seed) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::vector<u8> chunk(PIECE);
  for (u64 i = 0; i < chunk.size(); i++) chunk[i] = static_cast<u8>(i * 7 + seed);
  for (u64 at = 0; at < size; at += chunk.size()) std::fwrite(chunk.data(), 1, chunk.size(), f);
  std::fclose(f);
}

void le_be32(u8* p, u32 v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<u8>(v >> (8 * i)), p[7 - i] = static_cast<u8>(v >> (8 * i));
}

// One directory record: name, extent, length, directory flag; its length.
u32 record(u8* p, const char* name, u32 name_len, u32 sector, u32 length, bool dir) {
  u32 len = 33 + name_len + ((33 + name_len) % 2);
  std::memset(p, 0, len);
  p[0] = static_cast<u8>(len);
  le_be32(p + 2, sector);
  le_be32(p + 10, length);
  p[25] = dir ? 2 : 0;
  p[32] = static_cast<u8>(name_len);
  std::memcpy(p + 33, name, name_len);
  return len;
}

constexpr u32 ISO_SMALL_FILES = 2000;  // fills the entry table, so a missing lookup scans it all
constexpr u32 ROOT_SECTORS = 64;       // the root directory's extent
constexpr u32 DATA_SECTOR = 18 + ROOT_SECTORS;

// An ISO 9660 image whose root holds BIG.DAT (ISO_FILE bytes) and 2000 empty files.
void write_iso(const std::string& path) {
  std::vector<u8> head(DATA_SECTOR * SECTOR, 0);
  u8* pvd = &head[16 * SECTOR];
  pvd[0] = 1;
  std::memcpy(pvd + 1, "CD001", 5);
  pvd[6] = 1;
  record(pvd + 156, "\0", 1, 18, ROOT_SECTORS * SECTOR, true);
  u8* term = &head[17 * SECTOR];
  term[0] = 255;
  std::memcpy(term + 1, "CD001", 5);
  u8* root = &head[18 * SECTOR];
  u32 off = record(root, "\0", 1, 18, ROOT_SECTORS * SECTOR, true);
  off += record(root + off, "\1", 1, 18, ROOT_SECTORS * SECTOR, true);
  off += record(root + off, "BIG.DAT;1", 9, DATA_SECTOR, ISO_FILE, false);
  for (u32 i = 0; i < ISO_SMALL_FILES; i++) {
    char name[16];
    std::snprintf(name, sizeof name, "F%04u.DAT;1", i);
    if (off % SECTOR + 46 > SECTOR) off = (off / SECTOR + 1) * SECTOR;  // records never cross a sector
    off += record(root + off, name, 11, DATA_SECTOR, 0, false);
  }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(head.data(), 1, head.size(), f);
  std::vector<u8> chunk(PIECE, 0x5A);
  for (u32 at = 0; at < ISO_FILE; at += PIECE) std::fwrite(chunk.data(), 1, chunk.size(), f);
  std::fclose(f);
}

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  // The bench writes its paths and reads its outputs directly: their pages are
  // committed here (Windows commits no page on first touch without the fault handler).
  if (!vm_reserve() || !host_vm_commit(vm_ptr(STACK - 0x8000), 0x10000) || !host_vm_commit(vm_ptr(PATH), 0x2000)) {
    std::fprintf(stderr, "[bench] guest space unavailable\n");
    std::exit(1);
  }
  const char* tmp = host_env_get("TMPDIR");
  g_dir = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/velmora_fs_bench";
  host_mkdirs((g_dir + "/hdd0").c_str());
  host_mkdirs((g_dir + "/PS3_GAME/USRDIR").c_str());
  write_file(g_dir + "/hdd0/big.bin", HOST_FILE, 1);
  write_file(g_dir + "/PS3_GAME/USRDIR/small.bin", 4096, 2);
  write_iso(g_dir + "/bench.iso");
  host_env_set("PS3_HDD0_ROOT", (g_dir + "/hdd0").c_str());
  g_fs_hooks.vfs_root = bench_root;
  ppu_hle_reset();
  fs_register_cellfs();
  iso_vfs_mount_path((g_dir + "/bench.iso").c_str());
}

u32 call(const char* name, u64 a, u64 b = 0, u64 c = 0, u64 d = 0) {
  static const u32 nids[] = {ppu_hle_nid_from_name("cellFsOpen"), ppu_hle_nid_from_name("cellFsRead"),
                             ppu_hle_nid_from_name("cellFsClose"), ppu_hle_nid_from_name("cellFsLseek")};
  const u32 nid = std::strcmp(name, "open") == 0 ? nids[0] : std::strcmp(name, "read") == 0 ? nids[1]
                  : std::strcmp(name, "close") == 0 ? nids[2] : nids[3];
  ppu_context ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.gpr[1] = STACK;
  ctx.gpr[3] = a, ctx.gpr[4] = b, ctx.gpr[5] = c, ctx.gpr[6] = d;
  ppu_hle_call(nid, &ctx);
  return static_cast<u32>(ctx.gpr[3]);
}

u32 open_guest(const char* guest) {
  std::memcpy(vm_ptr(PATH), guest, std::strlen(guest) + 1);
  if (call("open", PATH, 0, OUT) != 0) return 0;
  const u8* p = vm_ptr(OUT);
  return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3];
}

void BM_cellFsRead_host_1MiB(benchmark::State& state) {
  setup();
  const u32 fd = open_guest("/dev_hdd0/big.bin");
  if (fd == 0) {
    state.SkipWithError("open failed");
    return;
  }
  u64 at = 0;
  for (auto _ : state) {
    if (at >= HOST_FILE) {
      call("lseek", fd, 0, 0, OUT + 8);
      at = 0;
    }
    call("read", fd, BUF, PIECE, OUT + 16);
    at += PIECE;
  }
  call("close", fd);
  state.SetBytesProcessed(static_cast<i64>(state.iterations() * PIECE));
}
BENCHMARK(BM_cellFsRead_host_1MiB)->MinTime(2.0);

// The file-system system calls as the game's table entries: open (801), read (802),
// seek (818) and close (804).
i64 sys(u32 number, u64 a, u64 b = 0, u64 c = 0, u64 d = 0) {
  static lv2_syscall_fn table[LV2_SYSCALL_SLOTS];
  if (table[801] == nullptr) sys_fs_register_syscalls(table);
  ppu_context ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.gpr[1] = STACK;
  ctx.gpr[3] = a, ctx.gpr[4] = b, ctx.gpr[5] = c, ctx.gpr[6] = d;
  return table[number](&ctx);
}

void BM_sys_fs_read_host_1MiB(benchmark::State& state) {
  setup();
  const char* guest = "/dev_hdd0/big.bin";
  std::memcpy(vm_ptr(PATH), guest, std::strlen(guest) + 1);
  if (sys(801, PATH, 0, OUT) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  const u8* p = vm_ptr(OUT);
  const u32 fd = (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3];
  u64 at = 0;
  for (auto _ : state) {
    if (at >= HOST_FILE) {
      sys(818, fd, 0, 0, OUT + 8);
      at = 0;
    }
    sys(802, fd, BUF, PIECE, OUT + 16);
    at += PIECE;
  }
  sys(804, fd);
  state.SetBytesProcessed(static_cast<i64>(state.iterations() * PIECE));
}
BENCHMARK(BM_sys_fs_read_host_1MiB)->MinTime(2.0)->UseRealTime();

void BM_iso_read_sequential_1MiB(benchmark::State& state) {
  setup();
  const int h = iso_vfs_open("/dev_bdvd/BIG.DAT");
  if (h <= 0) {
    state.SkipWithError("no image");
    return;
  }
  u64 at = 0;
  for (auto _ : state) {
    if (at >= ISO_FILE) at = 0;
    benchmark::DoNotOptimize(iso_vfs_read(h, at, vm_ptr(BUF), PIECE));
    at += PIECE;
  }
  iso_vfs_close(h);
  state.SetBytesProcessed(static_cast<i64>(state.iterations() * PIECE));
}
BENCHMARK(BM_iso_read_sequential_1MiB)->MinTime(2.0);

void BM_iso_lookup_missing(benchmark::State& state) {
  setup();
  if (iso_vfs_entry_count() < ISO_SMALL_FILES) {
    state.SkipWithError("the image's table is not full");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(iso_vfs_lookup("/dev_bdvd/PS3_GAME/USRDIR/no/such/file.bin"));
}
BENCHMARK(BM_iso_lookup_missing);

void BM_fs_host_path_existing(benchmark::State& state) {
  setup();
  char out[FS_HOST_PATH_MAX];
  for (auto _ : state) benchmark::DoNotOptimize(fs_host_path(out, "/dev_bdvd/PS3_GAME/USRDIR/small.bin"));
}
BENCHMARK(BM_fs_host_path_existing);

}  // namespace

BENCHMARK_MAIN();
