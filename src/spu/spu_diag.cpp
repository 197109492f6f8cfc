// The SPU diagnostics' reports. Counters are process-wide and lock-free: under
// contention a line may print once more or less, never outside a table.
#include "spu/spu_diag.h"

#include <cstdio>
#include <cstring>

#include "guest_endian.h"
#include "host/host.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_diag.h"
#include "spu/spu_mfc.h"
#include "spu/spu_run_internal.h"

// Prints reports on what SPU programs do, covering LS accesses, DMA gets, dispatches, interrupt
// waits and branches to 0, as chosen by environment switches. spu_diag_decide condenses the
// switches into g_spu_diag_bits, where 0 means not yet decided, so a hot path can test one word
// before it calls a hook. The hooks then consult the full switch table for addresses and images,
// and several draw on a shared line budget. The PC sampler stands apart: it has its own checked
// flag and a thread that lives until the generation counter moves on.
std::atomic<u32> g_spu_diag_bits{0};
// Set even when the sampler is switched off, so the environment need not be consulted for it
// again.
std::atomic<bool> g_spu_pc_sampler_checked{false};

namespace {

// Images and addresses are 64-bit signed so that -1 can mean off without taking away any 32-bit
// value. The SMC range includes smc_lo and excludes smc_hi.
struct diag_switches {
  u32 watch[SPU_LS_WATCH_MAX];  // SPU_LS_WATCH, aligned down to 16
  u32 watch_count;
  i64 smc_image;                // SPU_SMC_WATCH (-1: off)
  u32 smc_lo, smc_hi;           // SPU_SMC_LO, SPU_SMC_HI
  bool lowread;                 // SPU_LS_LOWREAD
  bool wws_probe;               // SPU_WWS_PROBE
  bool pchist;                  // SPU_PCHIST
  u32 pcsample_s;               // SPU_PCSAMPLE (0: off)
  bool irqwait;                 // SPU_IRQWAIT_DIAG
  i64 irqwait_ls;               // SPU_IRQWAIT_LS (-1: none)
  i64 exit_image;               // SPU_EXITTRACE (-1: off)
  i64 step_image;               // SPU_STEPTRACE (-1: off)
  i64 step_from;                // SPU_STEPTRACE_FROM (-1: from the first dispatch)
  i64 miss_image;               // SPU_MISS_DUMP_IMG (-1: any)
  u32 miss_pcmin;               // SPU_MISS_DUMP_PCMIN
  const char* lsdump;           // QOPH_SPU_LSDUMP
  i64 dspdesc;                  // SPU_DSPDESC (-1: off)
};

// The fallback applies only when the variable has no text. A parsed value of 2^63 or more turns
// negative, which the tests for >= 0 take as off.
i64 number_or(const char* name, i64 fallback, int base) {
  const char* t = env_text(name);
  return t ? static_cast<i64>(env_parse_u64(t, base, nullptr)) : fallback;
}

diag_switches read_switches() {
  diag_switches s{};
  if (const char* list = env_text("SPU_LS_WATCH")) {
    const char* p = list;
    while (*p != '\0' && s.watch_count < SPU_LS_WATCH_MAX) {
      while (*p == ',' || *p == ' ' || *p == '\t') p++;
      if (*p == '\0') break;
      const char* end = nullptr;
      const u64 a = env_parse_u64(p, 0, &end);
      // Text that is not a number ends the list and keeps the entries before it. Without this, p
      // would stay where it is and the same text would fill the table.
      if (end == p) break;
      // Cut to a quadword inside the LS, the form the hooks compare with: 0x4001C becomes 0x10.
      s.watch[s.watch_count++] = static_cast<u32>(a) & 0x3FFF0;
      p = end;
    }
  }
  s.smc_image = number_or("SPU_SMC_WATCH", -1, 0);
  s.smc_lo = static_cast<u32>(number_or("SPU_SMC_LO", 0xA00, 0));
  s.smc_hi = static_cast<u32>(number_or("SPU_SMC_HI", 0x3700, 0));
  s.lowread = env_present("SPU_LS_LOWREAD");
  s.wws_probe = env_present("SPU_WWS_PROBE");
  s.pchist = env_present("SPU_PCHIST");
  s.pcsample_s = static_cast<u32>(number_or("SPU_PCSAMPLE", 0, 10));
  s.irqwait = env_flag("SPU_IRQWAIT_DIAG", false);
  s.irqwait_ls = number_or("SPU_IRQWAIT_LS", -1, 16);
  s.exit_image = number_or("SPU_EXITTRACE", -1, 0);
  s.step_image = number_or("SPU_STEPTRACE", -1, 0);
  s.step_from = number_or("SPU_STEPTRACE_FROM", -1, 16);
  s.miss_image = number_or("SPU_MISS_DUMP_IMG", -1, 0);
  s.miss_pcmin = static_cast<u32>(number_or("SPU_MISS_DUMP_PCMIN", 0, 0));
  s.lsdump = env_text("QOPH_SPU_LSDUMP");
  s.dspdesc = number_or("SPU_DSPDESC", -1, 16);
  return s;
}

env_switch_table<diag_switches> g_switches;
const diag_switches& sw() { return g_switches.get(read_switches); }

diag_budget g_smc_lines, g_irqwait_lines, g_step_lines, g_miss_dumps;
std::atomic<u32> g_lowread_pairs[SPU_LOWREAD_PAIRS];  // (image << 14 | slot) + 1; 0 free
// Dispatch counts by the low three bits of the thread id and by code range. Ids that are equal
// modulo 8 share a row, and column 7 takes PCs outside the named ranges.
std::atomic<u64> g_pchist[8][8];
std::atomic<u64> g_pchist_dispatches{0};
std::atomic<u32> g_exit_ring[SPU_EXIT_RING];
// A running total of recorded PCs; its remainder by SPU_EXIT_RING is the next slot.
std::atomic<u32> g_exit_next{0};
std::atomic<bool> g_step_started{false};
std::atomic<bool> g_sampler_started{false};
std::atomic<u32> g_sampler_generation{0};  // a reset (tests) bumps it; a sampler of an older one ends
std::atomic<u32> g_samplers_running{0};
// Counted per host thread, while the line budget that goes with it is shared by all of them.
thread_local u64 t_irqwait_passes = 0;

// Half-open PC ranges in ascending order without gaps from 392 to 84284. They are applied to every
// image alike, so the names mean something only for a program with this layout.
constexpr struct { u32 lo, hi; const char* name; } k_ranges[7] = {
    {392, 848, "BlockClear"},     {848, 1880, "H2L_Body"},    {1880, 2344, "Host2Local"}, {2344, 4344, "Local2Local"},
    {4344, 20968, "main"},        {20968, 34560, "DrawRect"}, {34560, 84284, "DrawEdge"}};
const char* k_other = "other";

u32 range_of(u32 pc) {
  // The upper bound is excluded, so PC 848 falls in range 1; 391 and 84284 both give 7.
  for (u32 i = 0; i < 7; i++)
    if (pc >= k_ranges[i].lo && pc < k_ranges[i].hi) return i;
  return 7;
}

bool watched(u32 a) {
  const diag_switches& s = sw();
  for (u32 i = 0; i < s.watch_count; i++)
    if (s.watch[i] == (a & 0x3FFF0)) return true;
  return false;
}

void print_16(const u8* b) {
  std::fprintf(stderr, " %02X%02X%02X%02X %02X%02X%02X%02X %02X%02X%02X%02X %02X%02X%02X%02X", b[0], b[1], b[2], b[3],
               b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// One (image, 16-byte slot) pair is reported once; false when seen or the table is full.
bool lowread_first(i32 image, u32 slot) {
  // A slot is below 2^14 (256 KB / 16), so the image id sits above it without overlap: image 3,
  // slot 31 gives 49184. The added 1 keeps image 0, slot 0 apart from a free entry.
  const u32 key = (static_cast<u32>(image) << 14 | slot) + 1;
  for (std::atomic<u32>& k : g_lowread_pairs) {
    u32 cur = k.load(std::memory_order_relaxed);
    if (cur == key) return false;
    // Entries fill from the front and are not freed while in use, so reaching a free one means the
    // pair is new. A failed exchange loads the winner's key into cur, and the next test catches
    // another thread that has just stored the same pair.
    if (cur == 0 && k.compare_exchange_strong(cur, key)) return true;
    if (cur == key) return false;
  }
  return false;
}

// The sampler of one generation; counted in g_samplers_running by its starter. The
// sleep goes in slices so that a reset (tests) ends it within one slice.
void sampler_body(u32 interval_ms, u32 generation) {
  constexpr u32 slice_ms = 100;
  auto stopped = [generation] { return g_sampler_generation.load(std::memory_order_acquire) != generation; };
  while (!stopped()) {
    // An interval of 250 ms sleeps 100, 100 and 50 ms.
    for (u32 slept = 0; slept < interval_ms && !stopped(); slept += slice_ms)
      host_sleep_ms(interval_ms - slept < slice_ms ? interval_ms - slept : slice_ms);
    // A reset may have come during the sleep, and a sampler of an old generation must not print
    // any more.
    if (stopped()) break;
    spu_mfc_engine_visit([](u32 slot, const spu_context* c) {
      std::fprintf(stderr,
                   "[pcsample] slot=%d img=%d spu=0x%X pc=0x%05X lr=0x%05X r3=0x%08X r81=0x%08X r84=0x%X r13=0x%08X r14=0x%08X\n",
                   static_cast<int>(slot), c->resv.image_id, c->thread_id, c->pc & SPU_LS_MASK, c->gpr[0].w[0] & SPU_LS_MASK,
                   c->gpr[3].w[0], c->gpr[81].w[0], c->gpr[84].w[0], c->gpr[13].w[0], c->gpr[14].w[0]);
    });
  }
  // Must stay the last step: spu_diag_reset_for_tests waits for this count to reach 0 and then
  // relies on no sampler printing.
  g_samplers_running.fetch_sub(1, std::memory_order_acq_rel);
}

// The started thread's argument: its interval in the low 32 bits, its generation above.
void sampler_thread(void* arg) {
  // Both numbers travel inside the pointer value itself, so there is no allocation to own or free,
  // but pointers must be 64 bits wide. Generation 2 with 30 s arrives as 0x200007530.
  const u64 packed = static_cast<u64>(reinterpret_cast<uintptr_t>(arg));
  sampler_body(static_cast<u32>(packed), static_cast<u32>(packed >> 32));
}

}  // namespace

// A watch list needs the write, read and DMA bits, since data can reach a quadword by any store or
// get; the SMC watch needs only writes and DMA. Threads that race here compute the same value from
// the same switches, so a relaxed store is enough. Miss dumps and the sampler have no bit.
u32 spu_diag_decide() {
  const diag_switches& s = sw();
  u32 b = SPU_DIAG_DECIDED;
  if (s.watch_count || s.smc_image >= 0 || s.wws_probe) b |= SPU_DIAG_LS_WRITE;
  if (s.watch_count || s.lowread || s.wws_probe) b |= SPU_DIAG_LS_READ;
  if (s.pchist) b |= SPU_DIAG_PCHIST;
  if (s.irqwait) b |= SPU_DIAG_IRQWAIT;
  if (s.exit_image >= 0 || s.step_image >= 0) b |= SPU_DIAG_DISPATCH_TRACE;
  if (s.watch_count || s.smc_image >= 0) b |= SPU_DIAG_DMA_WATCH;
  g_spu_diag_bits.store(b, std::memory_order_relaxed);
  return b;
}

const u32* spu_ls_watch_list(u32* count) {
  *count = sw().watch_count;
  // Points into the switch table rather than at a copy; only the first *count entries are
  // meaningful.
  return sw().watch;
}

// Has no line budget, so each hit on a watched quadword prints. The bytes must cover a full
// quadword, and the caller has already cut pc and link to LS addresses.
void spu_ls_watch_report(spu_context*, u32 ls_addr, bool write, const u8* bytes, u32 pc, u32 link) {
  std::fprintf(stderr, "[spu-watch %s 0x%05X pc=0x%05X lr=0x%05X]", write ? "WR" : "rd", ls_addr & 0x3FFF0, pc, link);
  print_16(bytes);
  std::fputc('\n', stderr);
}

void spu_ls_write_hook(spu_context* ctx, u32 ls_addr, const spu_reg* quad) {
  const diag_switches& s = sw();
  const u32 a = ls_addr & 0x3FFF0, pc = ctx->pc & SPU_LS_MASK;
  u8 bytes[16];
  // The words are laid out big-endian, as spu_ls_store_quad puts them in the LS, so the report
  // does not depend on whether the store has happened yet.
  for (int i = 0; i < 4; i++) be_store32(bytes + 4 * i, quad->w[i]);
  if (watched(a)) spu_ls_watch_report(ctx, a, true, bytes, pc, ctx->gpr[0].w[0] & SPU_LS_MASK);
  // The quadword's start is what is compared: with the default range, a store to 0xA0C counts as
  // 0xA00 and is reported, one to 0x3700 is not. The budget comes last so that only real matches
  // use it up.
  if (s.smc_image >= 0 && ctx->resv.image_id == s.smc_image && a >= s.smc_lo && a < s.smc_hi && g_smc_lines.take(SPU_SMC_LINES))
    std::fprintf(stderr, "[spu-SMC] img=%d WROTE CODE @0x%05X (pc=0x%05X) = %02X%02X%02X%02X\n", ctx->resv.image_id, a, pc,
                 bytes[0], bytes[1], bytes[2], bytes[3]);
}

void spu_ls_read_hook(spu_context* ctx, u32 ls_addr) {
  const diag_switches& s = sw();
  const u32 a = ls_addr & 0x3FFF0, pc = ctx->pc & SPU_LS_MASK;
  if (watched(a)) spu_ls_watch_report(ctx, a, false, ctx->ls_ptr + a, pc, ctx->gpr[0].w[0] & SPU_LS_MASK);
  // Covers the first 32 quadwords of the LS, for images with a positive id. lowread_first has to
  // be the last condition because it claims a table entry, which a read that prints nothing would
  // waste.
  if (s.lowread && a < 0x200 && !ctx->pm_flag && ctx->resv.image_id > 0 && lowread_first(ctx->resv.image_id, a >> 4))
    std::fprintf(stderr, "[spu-lowread] img=%d read LS 0x%03X at pc=0x%05X ctx=%p r1=0x%05X r2=0x%08X r3=0x%08X r4=0x%08X\n",
                 ctx->resv.image_id, ls_addr & 0x3FFFF, pc, static_cast<void*>(ctx), ctx->gpr[1].w[0] & SPU_LS_MASK,
                 ctx->gpr[2].w[0], ctx->gpr[3].w[0], ctx->gpr[4].w[0]);
}

void spu_ls_store_quad(spu_context* ctx, u32 ls_addr, const spu_reg* quad) {
  // Like the hardware's quadword store, this ignores the low four address bits and wraps at the
  // end of the LS.
  u8* p = ctx->ls_ptr + (ls_addr & 0x3FFF0);
  for (int i = 0; i < 4; ++i) be_store32(p + 4 * i, quad->w[i]);
  if (VM_UNLIKELY(spu_ls_write_hooks_active())) spu_ls_write_hook(ctx, ls_addr, quad);
}

// Serves three switches independently: the PC histogram for all images, the exit ring for one
// image and the step trace for one image.
void spu_dispatch_diag(spu_context* ctx) {
  const diag_switches& s = sw();
  const u32 pc = ctx->pc & SPU_LS_MASK;
  const i32 image = ctx->resv.image_id;
  if (s.pchist) {
    g_pchist[ctx->thread_id & 7][range_of(pc)].fetch_add(1, std::memory_order_relaxed);
    // The atomic counter hands each multiple of SPU_PCHIST_EVERY to exactly one thread, so a
    // report is not printed twice. Counts are totals since the start, not since the last report,
    // and they may move on while the lines are printed.
    if ((g_pchist_dispatches.fetch_add(1, std::memory_order_relaxed) + 1) % SPU_PCHIST_EVERY == 0) {
      std::fprintf(stderr, "[pchist] %llu hops\n", static_cast<unsigned long long>(g_pchist_dispatches.load()));
      for (u32 spu = 0; spu < 8; spu++) {
        bool any = false;
        for (u32 r = 0; r < 8; r++) any |= g_pchist[spu][r].load(std::memory_order_relaxed) != 0;
        // SPU rows without a single dispatch are left out.
        if (!any) continue;
        std::fprintf(stderr, "   spu%u", spu);
        for (u32 r = 0; r < 8; r++)
          if (const u64 n = g_pchist[spu][r].load(std::memory_order_relaxed))
            std::fprintf(stderr, " %s=%llu", r < 7 ? k_ranges[r].name : k_other, static_cast<unsigned long long>(n));
        std::fputc('\n', stderr);
      }
    }
  }
  if (s.exit_image >= 0 && image == s.exit_image)
    g_exit_ring[g_exit_next.fetch_add(1, std::memory_order_relaxed) % SPU_EXIT_RING].store(pc, std::memory_order_relaxed);
  if (s.step_image >= 0 && image == s.step_image) {
    // Starting is a latch: once the given PC has been seen, or at once without one, later
    // dispatches of the image are traced whatever their PC. The comparison uses the masked PC, so
    // the switch must name an LS address.
    if (!g_step_started.load(std::memory_order_relaxed) && (s.step_from < 0 || pc == static_cast<u32>(s.step_from)))
      g_step_started.store(true, std::memory_order_relaxed);
    // Testing the latch first keeps dispatches before the start from using up lines.
    if (g_step_started.load(std::memory_order_relaxed) && g_step_lines.take(SPU_STEPTRACE_LINES))
      std::fprintf(stderr, "[step] pc=0x%05X r1=0x%05X r2=0x%08X r3=0x%08X r4=0x%08X\n", pc, ctx->gpr[1].w[0] & SPU_LS_MASK,
                   ctx->gpr[2].w[0], ctx->gpr[3].w[0], ctx->gpr[4].w[0]);
  }
}

// Lists up to 32 recorded PCs, oldest first. All SPUs running the chosen image share the ring, so
// their PCs can be mixed in one line.
void spu_exit_trace_report(const spu_context* ctx) {
  const diag_switches& s = sw();
  if (s.exit_image < 0 || ctx->resv.image_id != s.exit_image) return;
  std::fprintf(stderr, "[spu-exit] img=%d last PCs:", ctx->resv.image_id);
  const u32 end = g_exit_next.load(std::memory_order_relaxed);
  // After 100 records this prints numbers 68 to 99; after 5 it prints 0 to 4. The ring needs at
  // least 32 slots, or an index would come round to one already printed.
  const u32 n = end < 32 ? end : 32;
  for (u32 i = end - n; i != end; i++) std::fprintf(stderr, " %05X", g_exit_ring[i % SPU_EXIT_RING].load(std::memory_order_relaxed));
  std::fputc('\n', stderr);
}

void spu_irqwait_report(spu_context* ctx) {
  // The pass is counted on each call, but the budget is asked only on every SPU_IRQWAIT_EVERY-th
  // pass, so the calls between reports cost no lines.
  if (++t_irqwait_passes % SPU_IRQWAIT_EVERY != 0 || !g_irqwait_lines.take(SPU_IRQWAIT_LINES)) return;
  const diag_switches& s = sw();
  std::fprintf(stderr, "[irq-wait] img=%d pc=0x%05X dispatches=%llu status=0x%X mask=0x%X list_stall_mask=0x%X list_stall_stat=0x%X",
               ctx->resv.image_id, ctx->pc & SPU_LS_MASK, static_cast<unsigned long long>(t_irqwait_passes),
               std::atomic_ref<u32>(ctx->resv.event_status).load(), ctx->event_mask, ctx->parked_mask, ctx->list_stall_status);
  if (s.irqwait_ls >= 0) {
    const u32 a = static_cast<u32>(s.irqwait_ls) & 0x3FFF0;
    std::fprintf(stderr, " LS[%05lX]=", static_cast<unsigned long>(a));
    print_16(ctx->ls_ptr + a);
  }
  std::fputc('\n', stderr);
}

// The bytes shown are those in the LS at the time of the call, so the data must already have been
// copied in for the line to show it.
void spu_dma_get_report(spu_context* ctx, u32 lsa, u32 size, u32 ea) {
  const diag_switches& s = sw();
  const u32 lo = lsa & SPU_LS_MASK;
  for (u32 i = 0; i < s.watch_count; i++) {
    const u32 w = s.watch[i];
    // True when the quadword and the transfer overlap. With a watch on 0x1000, a get of 0x20 bytes
    // to 0xFF0 ends at 0x1010 and hits; one of 0x10 bytes ends at 0x1000 and does not. A transfer
    // over several watched quadwords prints a line for each.
    if (w + 16 > lo && w < lo + size) {
      std::fprintf(stderr, "[spu-watch DMA-GET 0x%05X <- ea=0x%08X sz=%u img=%d]", w, ea, size, ctx->resv.image_id);
      print_16(ctx->ls_ptr + w);
      std::fputc('\n', stderr);
    }
  }
  if (s.smc_image >= 0 && ctx->resv.image_id == s.smc_image && lo < s.smc_hi && lo + size > s.smc_lo)
    std::fprintf(stderr, "[spu-SMC] img=%d DMA-GET into CODE @0x%05X size=%u ea=0x%08X pc=0x%05X\n", ctx->resv.image_id, lo,
                 size, ea, ctx->pc & SPU_LS_MASK);
}

void spu_miss_dump(spu_context* ctx, u32 pc) {
  const diag_switches& s = sw();
  // Filtered before the dump is numbered, so misses of other images or below the minimum PC do not
  // use up the limit.
  if ((s.miss_image >= 0 && ctx->resv.image_id != s.miss_image) || pc < s.miss_pcmin) return;
  const u32 n = g_miss_dumps.next();
  // Printed for the first matching miss only, ahead of the limit test below.
  if (n == 0 && s.dspdesc >= 0 && vm_base != nullptr) {
    const u32 ea = static_cast<u32>(s.dspdesc);
    std::fprintf(stderr, "[dspdesc] RAM[0x%08X]:", ea);
    // The 64-bit sum stops the list at the top of the 4 GB guest space: from 0xFFFFFFF8 only two
    // words are read.
    for (u32 i = 0; i < 24 && static_cast<u64>(ea) + 4 * i + 4 <= (1ull << 32); i++) std::fprintf(stderr, " %08X", vm_read32(ea + 4 * i));
    std::fputc('\n', stderr);
  }
  if (n >= SPU_MISS_DUMPS) return;
  std::fprintf(stderr, "[SPU] branch-to-0 lr=0x%05X r1=0x%05X\n", ctx->gpr[0].w[0] & SPU_LS_MASK, ctx->gpr[1].w[0] & SPU_LS_MASK);
  void* frames[SPU_MISS_BACKTRACE];
  const int got = host_backtrace(frames, SPU_MISS_BACKTRACE, 1);
  // Frames are printed relative to the module's base, so they can be compared between runs that
  // load it at different addresses.
  const uintptr_t base = host_module_base();
  std::fprintf(stderr, "[SPU] host bt RVAs:");
  for (int i = 0; i < got; i++) std::fprintf(stderr, " 0x%zX", static_cast<size_t>(reinterpret_cast<uintptr_t>(frames[i]) - base));
  std::fputc('\n', stderr);
  const char* path = s.lsdump ? s.lsdump : "tessel_spu_ls.bin";
  // Each dump opens the same path for writing from the start, so a later one replaces the earlier.
  // When the file cannot be opened, the register dump still follows.
  if (std::FILE* f = host_fopen(path, "wb")) {
    const bool ok = std::fwrite(ctx->ls_ptr, 1, SPU_LS_SIZE, f) == SPU_LS_SIZE;
    // Buffered data may fail only at the close, so success is reported after both a full write and
    // a good close.
    if (std::fclose(f) == 0 && ok) std::fprintf(stderr, "[SPU] dumped 256KB LS -> %s\n", path);
  }
  std::fprintf(stderr, "[SPU] image_id=%d  GPR dump (r0..r127, hi64:lo64 of each quadword, preferred slot = _u32[0]):\n",
               ctx->resv.image_id);
  for (int r = 0; r < 128; r += 2)
    std::fprintf(stderr, " r%-3d=%08X %08X %08X %08X r%-3d=%08X %08X %08X %08X\n", r, ctx->gpr[r].w[0], ctx->gpr[r].w[1],
                 ctx->gpr[r].w[2], ctx->gpr[r].w[3], r + 1, ctx->gpr[r + 1].w[0], ctx->gpr[r + 1].w[1], ctx->gpr[r + 1].w[2],
                 ctx->gpr[r + 1].w[3]);
  const u8* b = ctx->ls_ptr + 0x2D4E0;
  std::fprintf(stderr, "[SPU] LS[0xBEC0].w0=0x%08X  LS[0x2d4e0:16]=", spu_ls_word(ctx, 0xBEC0));
  std::fprintf(stderr, "%02X%02X%02X%02X %02X%02X%02X%02X %02X%02X%02X%02X %02X%02X%02X%02X\n", b[0], b[1], b[2], b[3], b[4],
               b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

void spu_pc_sampler_check() {
  g_spu_pc_sampler_checked.store(true, std::memory_order_relaxed);
  const u32 seconds = sw().pcsample_s;
  // The exchange lets one caller start the sampler when several arrive together. With the switch
  // off it is not reached, and the started flag stays false.
  if (seconds == 0 || g_sampler_started.exchange(true)) return;
  const u64 ms = static_cast<u64>(seconds) * 1000;
  // Clamped because a larger interval would spill into the generation bits: 5,000,000 s would be
  // 5,000,000,000 ms, more than 32 bits hold.
  const u64 packed = static_cast<u64>(g_sampler_generation.load(std::memory_order_acquire)) << 32 | (ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : ms);
  // Counted before the thread exists, so a reset cannot overlook one that has started but not yet
  // run. A failed start takes the count back.
  g_samplers_running.fetch_add(1, std::memory_order_acq_rel);
  if (host_thread_handle* h = host_thread_start(sampler_thread, reinterpret_cast<void*>(static_cast<uintptr_t>(packed)), 0, "spu pcsample"))
    host_thread_detach(h);
  else
    g_samplers_running.fetch_sub(1, std::memory_order_acq_rel);
}

// Runs the sampler on the calling thread and returns only after a reset has changed the
// generation. It adds itself to the count because sampler_body takes one off at its end.
void spu_pc_sampler_main(u32 interval_ms) {
  g_samplers_running.fetch_add(1, std::memory_order_acq_rel);
  sampler_body(interval_ms, g_sampler_generation.load(std::memory_order_acquire));
}

// Meant for a moment when no SPU is running, since the counters are cleared one after another
// rather than in one step.
void spu_diag_reset_for_tests() {
  g_switches.reset();
  g_spu_diag_bits.store(0);
  g_smc_lines.seen = 0;
  g_irqwait_lines.seen = 0;
  g_step_lines.seen = 0;
  g_miss_dumps.seen = 0;
  for (auto& k : g_lowread_pairs) k = 0;
  for (auto& row : g_pchist)
    for (auto& c : row) c = 0;
  g_pchist_dispatches = 0;
  // The ring's old PCs can stay: the exit report reads only entries counted since this 0.
  g_exit_next = 0;
  g_step_started = false;
  // Clears the calling thread's count only; other host threads keep theirs.
  t_irqwait_passes = 0;
  g_spu_pc_sampler_checked = false;
  // Samplers end (bounded wait), so none prints into a later test.
  g_sampler_generation.fetch_add(1, std::memory_order_acq_rel);
  // Waits at most about 5 s (500 times 10 ms), while a sampler normally notices the new generation
  // within one 100 ms slice. Only then is the started flag cleared, so that a new sampler may
  // begin.
  for (int i = 0; i < 500 && g_samplers_running.load(std::memory_order_acquire) != 0; i++) host_sleep_ms(10);
  g_sampler_started = false;
}
