// Diagnostics of the file calls: the switches, the read log and caller names.
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "fs/cellfs_internal.h"
#include "ppu/ppu_diag.h"
#include "ppu/vm.h"

env_switch_table<fs_switches> g_fs_switches;

namespace {

bool set(const char* name) { return fs_getenv_cached(name) != nullptr; }

u64 number(const char* text, u64 fallback) {
  if (text == nullptr || text[0] == '\0') return fallback;
  return std::strtoull(text, nullptr, 0);
}

std::atomic<u32> g_reads_seen{0};
std::atomic<u64> g_reads_total{0};
std::atomic<u8> g_first_read_done[FS_FD_STATS];

}  // namespace

fs_switches fs_switches_read() {
  fs_switches s{};
  s.caller = set("FS_CALLER");
  s.fslog = set("PS3_FSLOG");
  const char* reads = fs_getenv_cached("PS3_FSLOG_READS");
  s.reads_on = reads != nullptr;
  s.reads_fd = reads && reads[0] ? static_cast<i32>(std::strtol(reads, nullptr, 0)) : -1;
  s.eof_fd = -1;
  if (const char* eof = fs_getenv_cached("PS3_FSLOG_EOF")) {
    char* end = nullptr;
    const long fd = std::strtol(eof, &end, 0);
    if (end && *end == ',') {
      s.eof_fd = static_cast<i32>(fd);
      s.eof_size = std::strtoull(end + 1, nullptr, 0);
    }
  }
  s.read_all = set("FS_READ_ALL");
  s.read_path = set("FS_READ_PATH");
  const char* cap = fs_getenv_cached("FS_FSTAT_CAP");
  s.fstat_cap_on = cap != nullptr && cap[0] != '\0';
  s.fstat_cap = number(cap, 0);
  s.fstat_cap_path = fs_getenv_cached("FS_FSTAT_CAP_PATH");
  const u64 bs = number(fs_getenv_cached("PS3_FS_BLOCK_SIZE"), 0);
  s.block_size = bs == 0 || bs > 0xFFFFFFFFu ? FS_DEFAULT_BLOCK : static_cast<u32>(bs);
  return s;
}

void fs_read_log(i32 fd, u64 asked, u64 got, u32 buffer) {
  const fs_switches& sw = fs_sw();
  const u64 total = g_reads_total.fetch_add(got, std::memory_order_relaxed) + got;
  bool first = false;
  if (fd >= 0 && fd < static_cast<i32>(FS_FD_STATS)) {
    fs_fd_read_count[fd]++;
    fs_fd_read_bytes[fd] += got;
    first = g_first_read_done[fd].exchange(1, std::memory_order_relaxed) == 0;
  }
  const u32 n = g_reads_seen.fetch_add(1, std::memory_order_relaxed);
  if (sw.reads_fd == fd)
    std::fprintf(stderr, "[fsread] fd=%d nbytes=%" PRIu64 " -> %" PRIu64 "\n", fd, asked, got);
  if (!(n < FS_READ_LOG_FIRST || first || sw.read_all)) return;
  u8 m[4] = {0, 0, 0, 0};
  if (got > 0 && vm_base != nullptr) std::memcpy(m, vm_ptr(buffer), got < 4 ? static_cast<std::size_t>(got) : 4);
  std::fprintf(stderr, "[fs] read fd=%d nbytes=%llu -> %zu (magic=%02X%02X%02X%02X, total=%llu)%s\n", fd,
               static_cast<unsigned long long>(asked), static_cast<std::size_t>(got), m[0], m[1], m[2], m[3],
               static_cast<unsigned long long>(total), first ? "  <= FIRST READ ON THIS FD" : "");
  if (sw.read_path && fd >= 0 && fd < static_cast<i32>(FS_FD_STATS))
    std::fprintf(stderr, "[fs]   path '%s'\n", cellFs_fd_tables[fd].guest_path);
}

const char* fs_caller_name(const ppu_context* ctx, char* buf, std::size_t size) {
  std::snprintf(buf, size, "func_%08X", ctx ? static_cast<u32>(ctx->lr) : 0u);
  return buf;
}

void fs_log_reset() {
  g_reads_seen.store(0);
  g_reads_total.store(0);
  for (auto& f : g_first_read_done) f.store(0);
  std::memset(fs_fd_read_count, 0, sizeof fs_fd_read_count);
  std::memset(fs_fd_read_bytes, 0, sizeof fs_fd_read_bytes);
  g_fs_switches.reset();
}
