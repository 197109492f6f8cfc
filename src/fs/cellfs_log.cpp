// Diagnostics of the file calls: the switches, the read log and caller names.
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fs/cellfs_internal.h"
#include "guest_endian.h"
#include "ppu/ftab.h"
#include "ppu/ppu_diag.h"
#include "ppu/vm.h"

// Collects read statistics for the file calls and prints diagnostic lines about opens, reads,
// writes and closes to stderr. Environment variables are parsed into one fs_switches record, and
// the hooks reach it through fs_sw() to decide what to print. The read counters run whether or not
// a line is printed, so printed totals include silent reads. fs_log_reset clears the counters and
// drops the parsed switches, so the next hook parses them again.
env_switch_table<fs_switches> g_fs_switches;

namespace {

// Tests for presence, not content, so a switch set to "0" is on.
bool set(const char* name) { return fs_getenv_cached(name) != nullptr; }

// Base 0 takes decimal, hex and octal: "4096" and "0x1000" both give 4096. Text without digits
// gives 0, not the fallback.
u64 number(const char* text, u64 fallback) {
  if (text == nullptr || text[0] == '\0') return fallback;
  return std::strtoull(text, nullptr, 0);
}

std::atomic<u32> g_reads_seen{0};
std::atomic<u64> g_reads_total{0};
// Kept per descriptor number, not per open: a reused number is not announced as a first read again
// until fs_log_reset.
std::atomic<u8> g_first_read_done[FS_FD_STATS];

}  // namespace

fs_switches fs_switches_read() {
  fs_switches s{};
  s.caller = set("FS_CALLER");
  s.fslog = set("PS3_FSLOG");
  const char* reads = fs_getenv_cached("PS3_FSLOG_READS");
  s.reads_on = reads != nullptr;
  // Set but empty leaves -1 here while reads_on is true, which still enables the movie lines.
  s.reads_fd = reads && reads[0] ? static_cast<i32>(std::strtol(reads, nullptr, 0)) : -1;
  s.eof_fd = -1;
  if (const char* eof = fs_getenv_cached("PS3_FSLOG_EOF")) {
    char* end = nullptr;
    const long fd = std::strtol(eof, &end, 0);
    // The form is "fd,size": "5,0x1000" gives descriptor 5 and size 4096. Without a comma right
    // after the number the switch stays off.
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
  // A size over 32 bits takes the default, because the cast would cut 0x100000000 to 0.
  s.block_size = bs == 0 || bs > 0xFFFFFFFFu ? FS_DEFAULT_BLOCK : static_cast<u32>(bs);
  s.stack_text = fs_getenv_cached("FS_STACK");
  s.fslog_bt = set("PS3_FSLOG_BT");
  s.toc = set("PS3_FSLOG_TOC");
  return s;
}

void fs_read_log(i32 fd, u64 asked, u64 got, u32 buffer) {
  const fs_switches& sw = fs_sw();
  // fetch_add returns the old sum, so got is added once more to include this read.
  const u64 total = g_reads_total.fetch_add(got, std::memory_order_relaxed) + got;
  bool first = false;
  if (fd >= 0 && fd < static_cast<i32>(FS_FD_STATS)) {
    fs_fd_read_count[fd]++;
    fs_fd_read_bytes[fd] += got;
    // The exchange lets just one of two simultaneous readers see 0 and report the first read.
    first = g_first_read_done[fd].exchange(1, std::memory_order_relaxed) == 0;
  }
  const u32 n = g_reads_seen.fetch_add(1, std::memory_order_relaxed);
  if (sw.reads_fd == fd)
    std::fprintf(stderr, "[fsread] fd=%d nbytes=%" PRIu64 " -> %" PRIu64 "\n", fd, asked, got);
  if (!(n < FS_READ_LOG_FIRST || first || sw.read_all)) return;
  // Bytes that were not read stay 0: a 2-byte read of AB CD prints ABCD0000.
  u8 m[4] = {0, 0, 0, 0};
  if (got > 0 && vm_base != nullptr) std::memcpy(m, vm_ptr(buffer), got < 4 ? static_cast<std::size_t>(got) : 4);
  std::fprintf(stderr, "[fs] read fd=%d nbytes=%llu -> %zu (magic=%02X%02X%02X%02X, total=%llu)%s\n", fd,
               static_cast<unsigned long long>(asked), static_cast<std::size_t>(got), m[0], m[1], m[2], m[3],
               static_cast<unsigned long long>(total), first ? "  <= FIRST READ ON THIS FD" : "");
  if (sw.read_path && fd >= 0 && fd < static_cast<i32>(FS_FD_STATS))
    std::fprintf(stderr, "[fs]   path '%s'\n", cellFs_fd_tables[fd].guest_path);
}

namespace {

// The five marker words of "[cfgbt]": texts a game writes into its configuration.
const char* const k_cfg_markers[] = {"config", "option", "setting", "profile", "volume"};

bool is_movie(i32 fd) {
  return fd >= 0 && fd < static_cast<i32>(FS_FD_ROWS) && cellFs_fd_tables[fd].movie != 0;
}

// A guest word that can be a return address into the program's code.
bool code_word(u32 w) { return w != 0 && (w & 3) == 0 && w < ppu_code_top(); }

}  // namespace

void fs_diag_open(const ppu_context* c, const char* guest) {
  const fs_switches& sw = fs_sw();
  // An empty FS_STACK is ruled out first, since strstr finds an empty text in every path.
  if (sw.caller && sw.stack_text && sw.stack_text[0] && std::strstr(guest, sw.stack_text)) {
    std::fprintf(stderr, "[fs] open '%s' backtrace:\n", guest);
    host_backtrace_dump("fs-open");
  }
  if (sw.fslog_bt && std::strstr(guest, ".usm")) {
    std::fprintf(stderr, "[fs] usm open '%s' (lr 0x%08X) backtrace:\n", guest, c ? static_cast<u32>(c->lr) : 0u);
    host_backtrace_dump("usm-open");
  }
}

void fs_diag_read(const ppu_context* c, i32 fd, u64 asked, u64 got) {
  const fs_switches& sw = fs_sw();
  if (sw.fslog) {
    static diag_budget read_lines;
    if (read_lines.take(FS_DIAG_READS))
      std::fprintf(stderr, "[fs] read detail fd=%d asked=%llu got=%llu path='%s'\n", fd,
                   static_cast<unsigned long long>(asked), static_cast<unsigned long long>(got),
                   fd >= 0 && fd < static_cast<i32>(FS_FD_ROWS) ? cellFs_fd_tables[fd].guest_path : "");
  }
  const bool movie = is_movie(fd);
  if (movie && sw.reads_on)
    std::fprintf(stderr, "[USMRD] read fd=%d asked=%llu got=%llu\n", fd, static_cast<unsigned long long>(asked),
                 static_cast<unsigned long long>(got));
  if (movie && sw.fslog_bt) {
    std::fprintf(stderr, "[fs] usm read fd=%d backtrace:\n", fd);
    host_backtrace_dump("usm-read");
  }
  if (sw.toc && asked >= FS_TOC_READ_MIN && c != nullptr && vm_base != nullptr) {
    const u32 sp = static_cast<u32>(c->gpr[1]);
    // The sum is made in 64 bits, so a stack pointer near 2^32 cannot wrap round and pass the
    // check.
    if (static_cast<u64>(sp) + FS_TOC_SCAN <= fs_guest_end()) {
      std::fprintf(stderr, "[fs] toc read fd=%d size=%llu sp=0x%08X returns:", fd, static_cast<unsigned long long>(asked), sp);
      // Looks at each stack word without following frames, so stale values or plain data that
      // resemble code addresses are printed too.
      for (u32 off = 0; off < FS_TOC_SCAN; off += 4) {
        const u32 w = be_load32(vm_ptr(sp + off));
        if (code_word(w)) std::fprintf(stderr, " 0x%08X", w);
      }
      std::fprintf(stderr, "\n");
    }
  }
}

void fs_diag_write(const ppu_context* c, u32 buffer, u64 size) {
  if (!fs_sw().fslog_bt || size == 0 || size > FS_CFGBT_WRITE_MAX || c == nullptr || vm_base == nullptr) return;
  if (static_cast<u64>(buffer) + size > fs_guest_end()) return;
  // The guest buffer has no zero byte to rely on, so exactly size bytes are copied; the limit
  // above keeps the copy small.
  const std::string text(reinterpret_cast<const char*>(vm_ptr(buffer)), static_cast<std::size_t>(size));
  const char* marker = nullptr;
  // There is no early exit, so the last marker in table order wins: a text with "config" and
  // "volume" is reported as 'volume'.
  for (const char* m : k_cfg_markers)
    if (text.find(m) != std::string::npos) marker = m;
  if (marker == nullptr) return;
  // The link register, then the saved link registers of the guest back chain.
  std::fprintf(stderr, "[cfgbt] write of %llu bytes holding '%s': lr 0x%08X", static_cast<unsigned long long>(size),
               marker, static_cast<u32>(c->lr));
  u32 frame = static_cast<u32>(c->gpr[1]);
  // The frame count also ends a back chain that loops. The 24 bytes checked are those up to the
  // end of the saved link register at +16.
  for (u32 i = 0; i < FS_CFGBT_FRAMES && frame != 0 && static_cast<u64>(frame) + 24 <= fs_guest_end(); i++) {
    frame = be_load32(vm_ptr(frame + 4));  // the back chain's low word (64-bit frames)
    if (frame == 0 || static_cast<u64>(frame) + 24 > fs_guest_end()) break;
    std::fprintf(stderr, " 0x%08X", be_load32(vm_ptr(frame + 20)));  // saved LR at +16, low word
  }
  std::fprintf(stderr, "\n");
}

void fs_diag_close(i32 fd, bool movie) {
  if (movie && fs_sw().reads_on) std::fprintf(stderr, "[USMRD] close fd=%d\n", fd);
}

// The name comes from the host stack, not the context, so call it on the thread running the guest
// function. Returning buf lets the call stand inside a printf argument list.
const char* fs_caller_name(const ppu_context*, char* buf, std::size_t size) {
  ppu_func_name_of_host_ra(buf, size);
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
