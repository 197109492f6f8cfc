// The raw SPUs' diagnostic switches (see raw_spu_diag.h). Counters are process-wide
// atomics with bounded indices: under contention a line may print once more or less.
#include "spu/raw_spu_diag.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "guest_endian.h"
#include "host/host.h"
#include "host_thread_state.h"
#include "ppu/env_switch.h"
#include "ppu/vm.h"
#include "spu/raw_spu.h"
#include "spu_ring.h"

namespace {

// Prints and dumps what the raw SPU code does, for whoever sets the matching environment variable.
// The register, mailbox and start paths call these hooks, which look up their switch through sw()
// and return early when it is off; the Mbox_Stat spin report alone has no switch. Guest memory and
// the SPU contexts are read but not changed. The counters are shared by all threads, except the
// spin count, which each thread keeps for itself.
constexpr u64 k_guest_top = 0x100000000ull;
constexpr u32 CHAIN_LO = 0x10000, CHAIN_HI = 0x8FFFFF;  // stack words that look like code or data addresses

struct raw_switches {
  bool dbg;              // SPU_RAW_DBG
  std::string dump_dir;  // SPU_RAW_DUMP_DIR ("" off)
  u32 mbox_chain;        // SPU_MBOX_CHAIN: inbound words per SPU that print their chain
  u32 sigstat;           // SPU_SIGSTAT: writes between reports (0 off)
  bool dbg_mbox;         // SPU_DBG_MBOX
};
env_switch_table<raw_switches> g_switches;
const raw_switches& sw() {
  return g_switches.get([] {
    raw_switches s{};
    s.dbg = env_present("SPU_RAW_DBG");
    if (const char* d = env_text("SPU_RAW_DUMP_DIR")) s.dump_dir = d;
    s.mbox_chain = env_u32("SPU_MBOX_CHAIN", 0, 0);
    if (const char* n = env_text("SPU_SIGSTAT")) {
      const u64 every = env_parse_u64(n, 0, nullptr);
      // A value of 0 or one beyond 32 bits becomes the default, because a stored 0 would mean off
      // although the variable is set.
      s.sigstat = every < 1 || every > 0xFFFFFFFFu ? RAW_SPU_SIGSTAT_DEFAULT : static_cast<u32>(every);
    }
    s.dbg_mbox = env_present("SPU_DBG_MBOX");
    return s;
  });
}

std::atomic<u32> g_chain_words[RAW_SPU_COUNT];
// The second index is the signal register's number minus one.
std::atomic<u64> g_sig_count[RAW_SPU_COUNT][2];
std::atomic<u32> g_sig_last[RAW_SPU_COUNT][2];
std::atomic<u64> g_sig_total{0};
// Per thread, so it measures one thread's own polling and needs no atomic.
thread_local u64 t_mbox_stat_reads = 0;

// The PPU caller's registers, from the thread's current context.
const ppu_context* caller() { return host_thread()->current_ctx; }
// 0 when the host thread has no guest context; caller_sp follows the same rule, and the chain walk
// relies on it.
u32 caller_lr() { return caller() ? static_cast<u32>(caller()->lr) : 0; }
u32 caller_sp() { return caller() ? static_cast<u32>(caller()->gpr[1]) : 0; }

}  // namespace

bool raw_spu_dbg_on() { return sw().dbg; }

void raw_spu_dbg_write(u32 n, u32 offset, u32 value, u32 width) {
  if (!sw().dbg) return;
  std::printf("[spu-raw] W spu%u +0x%05X = 0x%08X (w%d) from lr=0x%08X\n", n, offset, value, static_cast<int>(width),
              caller_lr());
}

void raw_spu_dbg_proxy(u32 n, u32 command, u32 lsa, u32 ea, u32 size) {
  if (sw().dbg) std::printf("[spu-raw] spu%u proxy cmd=0x%02X lsa=0x%05X ea=0x%08X size=0x%X\n", n, command, lsa, ea, size);
}

void raw_spu_dbg_out_pop(u32 n, u32 word) {
  if (sw().dbg) std::printf("[spu-raw] R spu%u OUT_MBOX -> 0x%08X\n", n, word);
}

void raw_spu_dbg_puint(u32 n, u32 word) {
  if (sw().dbg) std::printf("[spu-raw] read_puint_mb spu%u -> 0x%08X\n", n, word);
}

void raw_spu_dbg_delivered(u32 n, bool interrupt, u32 word) {
  if (sw().dbg) std::printf("[spu-raw] spu%u out%s mbox = 0x%08X\n", n, interrupt ? "-intr" : "", word);
}

// Saves an LS range that matched no registered image. The name holds the fingerprint and start
// address, so the same data at the same place goes to the same file. An empty range or one past
// the end of LS writes nothing.
void raw_spu_dump_unmatched(u32 n, const u8* ls, u32 lo, u32 hi, u64 fingerprint) {
  const std::string& dir = sw().dump_dir;
  if (dir.empty() || hi <= lo || hi > SPU_LS_SIZE) return;
  // Room for the longest name: 8 + 16 + 1 + 8 + 4 = 37 characters and the terminator.
  char name[48];
  std::snprintf(name, sizeof name, "/rawspu_%016llX_%05X.bin", static_cast<unsigned long long>(fingerprint), lo);
  const std::string path = dir + name;
  std::FILE* f = host_fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::printf("[spu-raw] spu%u: cannot write %s\n", n, path.c_str());
    return;
  }
  const bool written = std::fwrite(ls + lo, 1, hi - lo, f) == hi - lo;
  // fclose is checked as well, since buffered bytes may fail to reach the file only at that point.
  if (std::fclose(f) == 0 && written) std::printf("[spu-raw] dumped -> %s\n", path.c_str());
  else std::printf("[spu-raw] spu%u: cannot write %s\n", n, path.c_str());
}

// For the first words sent to each SPU, prints the word with the stack values that look like
// addresses, as a rough trace of who sent it.
void raw_spu_mbox_chain(u32 n, u32 word) {
  const u32 limit = sw().mbox_chain;
  if (limit == 0 || n >= RAW_SPU_COUNT || vm_base == nullptr) return;
  const u32 index = g_chain_words[n].fetch_add(1, std::memory_order_relaxed);
  if (index >= limit) return;
  // Rounded down to a word boundary: 0xD0001236 becomes 0xD0001234.
  const u32 sp = caller_sp() & ~3u;
  std::printf("[mbox-chain] spu%u #%d val=0x%08X lr=0x%08X sp=0x%08X:", n, static_cast<int>(index), word, caller_lr(), sp);
  u32 shown = 0, previous = 0;
  // The 64-bit cursor stops at the top of guest memory instead of wrapping. An sp of 0 means no
  // guest context, and no stack is read.
  for (u64 at = sp; sp != 0 && at < static_cast<u64>(sp) + RAW_SPU_CHAIN_STACK && at + 4 <= k_guest_top && shown < RAW_SPU_CHAIN_WORDS;
       at += 4) {
    const u32 w = be_load32(vm_base + at);
    // A repeat of the last printed word is skipped even when filtered words lie between the two.
    if (w < CHAIN_LO || w > CHAIN_HI || (shown != 0 && w == previous)) continue;
    std::printf(" %08X", w);
    previous = w;
    shown++;
  }
  std::printf("\n");
}

// Counts writes per signal register and reports on the whole table at every `every`-th write over
// all SPUs: with 100, at totals 100, 200 and so on.
void raw_spu_sigstat(u32 n, u32 reg, u32 word) {
  const u32 every = sw().sigstat;
  if (every == 0 || n >= RAW_SPU_COUNT || reg < 1 || reg > 2) return;
  g_sig_count[n][reg - 1].fetch_add(1, std::memory_order_relaxed);
  g_sig_last[n][reg - 1].store(word, std::memory_order_relaxed);
  // fetch_add gives each write its own total, so a given multiple is reached by one thread, which
  // prints the report.
  const u64 total = g_sig_total.fetch_add(1, std::memory_order_relaxed) + 1;
  if (total % every != 0) return;
  std::printf("[sigstat] %llu writes;", static_cast<unsigned long long>(total));
  for (u32 s = 0; s < RAW_SPU_COUNT; s++)
    for (u32 r = 0; r < 2; r++)
      if (const u64 c = g_sig_count[s][r].load(std::memory_order_relaxed))
        std::printf(" spu%u.sig%d=%llu(last=0x%08X)", s, static_cast<int>(r + 1), static_cast<unsigned long long>(c),
                    g_sig_last[s][r].load(std::memory_order_relaxed));
  std::printf("\n");
}

void raw_spu_mask_write(u32 n, u64 cls, u64 mask) {
  if (sw().dbg_mbox)
    std::printf("[spu-mask] spu%u class=%llu mask=0x%llX\n", n, static_cast<unsigned long long>(cls),
                static_cast<unsigned long long>(mask));
}

// Reports a PPU thread that keeps polling, once per RAW_SPU_SPIN_READS reads. Reads of different
// SPUs add to the same count, and the line names the SPU read last.
void raw_spu_mbox_stat_read(u32 n, spu_context* c) {
  if (++t_mbox_stat_reads % RAW_SPU_SPIN_READS != 0) return;
  auto count = [](spu_ring* r) {
    spu_ring_lock(r);
    const u32 v = r->count;
    spu_ring_unlock(r);
    return v;
  };
  std::printf("[spu-raw] PPU spinning on spu%u Mbox_Stat: spu pc=0x%05X status=0x%X steps=%llu out=%u in=%u lr=0x%08X\n", n,
              c->pc & SPU_LS_MASK, std::atomic_ref<u32>(c->run_state).load(std::memory_order_relaxed),
              static_cast<unsigned long long>(c->dispatch_count), count(&c->out_mbox), count(&c->in_mbox), caller_lr());
}

void raw_spu_diag_reset_for_tests() {
  g_switches.reset();
  for (auto& w : g_chain_words) w.store(0);
  for (auto& row : g_sig_count)
    for (auto& c : row) c.store(0);
  for (auto& row : g_sig_last)
    for (auto& c : row) c.store(0);
  g_sig_total.store(0);
  // Resets the calling thread's count only; other threads keep theirs.
  t_mbox_stat_reads = 0;
}
