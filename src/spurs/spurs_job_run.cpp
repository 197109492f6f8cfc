// The job dispatcher and the job runner. A job is built directly in a context that the
// thread reuses: after the job the context is swapped with the snapshot's under the
// snapshot lock, so the snapshot always holds one whole job's LS without a second copy,
// and the old snapshot's context, cleared, serves the thread's next job.
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "guest_endian.h"
#include "host/host.h"
#include "host_thread_state.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_diag.h"
#include "ppu/store_protocol.h"
#include "spu/spu_mfc.h"
#include "spu/spu_workload.h"
#include "spu_entry.h"
#include "spurs/spurs_internal.h"
#include "spurs/spurs_job_run.h"
#include "spurs/spurs_switch.h"

namespace {

constexpr char k_runtime_signature[12] = {'J', 'O', 'B', 'C', 'R', 'T', ' ', 'V', 'e', 'r', '1', '3'};

struct job_switches {
  bool verbose;  // PS3_VERBOSE, or standard error is no console
};
env_switch_table<job_switches> g_switches;

job_switches read_switches() {
  job_switches s{};
  // A plain lookup: set but empty means off, as a first character '0' does.
  const char* v = host_env_get("PS3_VERBOSE");
  s.verbose = v != nullptr ? v[0] != 0 && v[0] != '0' : !host_stderr_is_terminal();
  return s;
}
const job_switches& sw() { return g_switches.get(read_switches); }

// ---- Per-thread workspace --------------------------------------------------------------
// The context the next job is built in, cleared before use. Contexts move between the
// workspaces and the snapshot, so each keeps its own LS (the runtime takes a context
// whose LS pointer is not its own LS for a raw SPU).
// Plain pointers, freed by spurs_job_thread_release: a thread_local with a destructor
// would run it in the thread's exit path, which under MinGW races process exit.
struct job_workspace {
  spu_context* ctx;
  u8* snapshot_copy;  // what spurs_job_ls_snapshot hands out on this thread
};
thread_local constinit job_workspace t_workspace = {nullptr, nullptr};

void free_context(spu_context* ctx) {
  if (ctx == nullptr) return;
  spu_resv_drop_ctx(&ctx->resv);
  spu_mfc_engine_release(ctx);
  ::operator delete(static_cast<void*>(ctx), std::align_val_t{alignof(spu_context)});
}

// ---- Process-wide state ------------------------------------------------------------------
std::mutex g_snapshot_lock;             // guards g_snapshot and the swap
spu_context* g_snapshot = nullptr;      // the context of the last job run; its LS is the snapshot
std::atomic<u32> g_snapshot_valid{0};
std::atomic<u32> g_current_chain{0};

diag_budget g_layout_lines, g_enter_lines;
std::atomic<u64> g_misses{0};
std::mutex g_dump_lock;
u64 g_dumped[SPURS_JOB_MISS_DUMPS];
u32 g_dumped_count = 0;

inline u64 round_kib(u64 v) { return (v + 1023) & ~u64{1023}; }

// A context as a fresh one, all zero with its LS pointer at its own LS. Only the
// dispatch-cache serial stays: it names this context, whose lookups stay valid.
spu_context* workspace_context(job_workspace& w) {
  if (w.ctx == nullptr) {
    void* p = ::operator new(sizeof(spu_context), std::align_val_t{alignof(spu_context)}, std::nothrow);
    if (p == nullptr) return nullptr;
    std::memset(p, 0, sizeof(spu_context));
    w.ctx = static_cast<spu_context*>(p);
  }
  spu_context* ctx = w.ctx;
  const u32 serial = ctx->dcache_serial;
  std::memset(static_cast<void*>(ctx), 0, sizeof *ctx);
  ctx->ls_ptr = ctx->ls;
  ctx->dcache_serial = serial;
  return ctx;
}

// Copies [ea, ea + size) of guest memory into the LS at `at`; false when the guest range
// leaves the 4 GiB space (nothing is copied).
bool copy_in(u8* ls, u64 at, u32 ea, u64 size) {
  if (size == 0) return true;
  if (!spurs_guest_range_ok(ea, static_cast<u32>(size))) return false;
  std::memcpy(ls + at, vm_base + ea, size);
  return true;
}

// Step 4: up to four cache buffers from `position`; the first that does not fit stops
// the loading. The end test is made in 64 bits: a size near 2^32 must not wrap.
u64 load_cache(u8* ls, u32 desc, u32 inputs, u64 position, spurs_job_layout& l) {
  const u32 list_size = spurs_load32(desc + 0x24);
  const u32 listed = list_size >> 3;
  l.cache_count = listed < SPURS_JOB_CACHE_ELEMENTS ? listed : SPURS_JOB_CACHE_ELEMENTS;
  bool stopped = false;
  for (u32 k = 0; k < SPURS_JOB_CACHE_ELEMENTS && list_size >= 8 * (k + 1); k++) {
    const u32 e = desc + 0x30 + 8 * (inputs + k);
    const u32 size = spurs_load32(e), ea = spurs_load32(e + 4);
    l.cache_ls[k] = 0;
    if (stopped || size == 0 || ea == 0) continue;
    if (position + size > SPU_LS_SIZE || !copy_in(ls, position, ea, size)) {
      stopped = true;
      continue;
    }
    l.cache_ls[k] = static_cast<u32>(position);
    position += round_kib(size);
  }
  return position;
}

// Step 5: the input elements gathered from the input area on, each rounded up to 16
// bytes; the first that would pass the LS stops the gathering.
u64 gather_input(u8* ls, u32 desc, u32 inputs, u64 io) {
  u64 position = io;
  for (u32 i = 0; i < inputs; i++) {
    const u32 e = desc + 0x30 + 8 * i;
    const u32 size = spurs_load16(e + 2) & 0x7FFFu, ea = spurs_load32(e + 4);
    if (size == 0 || ea == 0) continue;
    if (position + size > SPU_LS_SIZE) break;
    if (!copy_in(ls, position, ea, size)) continue;  // a range past 4 GiB is left out
    position += (size + 15u) & ~15u;
  }
  return position - io;
}

// Step 7: the job context at 0x3FBC0 (bytes not listed stay 0) and the runtime block.
void write_context(u8* ls, u32 desc, const spurs_job_layout& l, i32 spu_index) {
  u8* c = ls + SPURS_JOB_LS_CONTEXT;
  std::memset(c, 0, 64);
  be_store32(c + 0x00, static_cast<u32>(l.io));
  for (u32 k = 0; k < 4; k++) be_store32(c + 0x04 + 4 * k, l.cache_ls[k]);
  const u32 tag = l.runtime_block ? SPURS_JOB_RUNTIME_TAG : 0;
  be_store32(c + 0x14, ((l.desc_copy / 8) & 0xF0u) << 24 | tag);
  be_store16(c + 0x18, static_cast<u16>(l.io_elements));
  c[0x1B] = static_cast<u8>(l.cache_count);
  be_store32(c + 0x1C, static_cast<u32>(l.out));
  be_store32(c + 0x20, static_cast<u32>(l.scratch));
  be_store32(c + 0x24, SPURS_JOB_CONTEXT_WORD);
  be_store32(c + 0x2C, desc);
  if (!l.runtime_block) return;
  std::memset(ls + 0x170, 0, 16);
  std::memset(ls + 0x1C0, 0, 8);
  std::memset(ls + 0x210, 0, 16);
  be_store32(ls + 0x1C8, static_cast<u32>(spu_index));
  be_store32(ls + 0x1CC, SPURS_JOB_CONTEXT_WORD);
}

void set_word0(spu_context* ctx, u32 r, u32 value) { ctx->gpr[r].w[0] = value; }

// Steps 11 and 15: the finished context, out of the reservation holders and the MFC
// engines, becomes the snapshot; the old snapshot's context is the workspace's next.
void publish_snapshot(job_workspace& w) {
  spu_mfc_engine_release(w.ctx);
  spu_resv_drop_ctx(&w.ctx->resv);
  spu_mfc_engine_release(w.ctx);
  std::lock_guard<std::mutex> guard(g_snapshot_lock);
  spu_context* old = g_snapshot;
  g_snapshot = w.ctx;
  w.ctx = old;  // null the first time: the next job allocates
  g_snapshot_valid.store(1, std::memory_order_release);
}

// Step 12: what the job left in its mailboxes, and its kind.
void keep_posted(const spu_context* ctx, u32 desc) {
  spurs_job_thread_state& t = host_thread()->spurs_job;
  t.posted_mbox = ctx->out_mbox.count != 0 ? ctx->out_mbox.front : 0;
  t.posted_intr = ctx->out_intr_mbox.count != 0 ? ctx->out_intr_mbox.front : 0;
  t.posted = t.posted_mbox != 0 || t.posted_intr != 0 ? 1 : 0;
  const u32 kind_ea = spurs_load32(desc + 0x4C);
  t.job_kind = kind_ea != 0 ? spurs_load16(kind_ea) : 0;
}

void dump_miss(const u8* binary, u32 size, u64 fp) {
  const char* folder = spurs_job_getenv_cached("SPU_DUMP_MISS");
  if (folder == nullptr || folder[0] == 0) return;
  {
    std::lock_guard<std::mutex> guard(g_dump_lock);
    if (g_dumped_count >= SPURS_JOB_MISS_DUMPS) return;
    for (u32 i = 0; i < g_dumped_count; i++)
      if (g_dumped[i] == fp) return;
    g_dumped[g_dumped_count++] = fp;
  }
  char path[512];
  const int n = std::snprintf(path, sizeof path, "%s/spujob_%016" PRIX64 "_%u.bin", folder, fp, size);
  if (n < 0 || n >= static_cast<int>(sizeof path)) return;
  std::FILE* f = host_fopen(path, "wb");
  if (f == nullptr) return;  // counted as dumped all the same
  std::fwrite(binary, 1, size, f);
  std::fclose(f);
  std::fprintf(stderr, "[spurs-job] dumped -> %s\n", path);
}

}  // namespace

int spurs_job_run(void (*entry)(spu_context*), i32 image, u32 desc, u32 desc_size, spurs_job_layout* out) {
  // 1.
  if (entry == nullptr || desc == 0 || vm_base == nullptr) return -1;
  const u32 units = spurs_load16(desc + 0x08);
  if (units == 0 || units > SPURS_JOB_MAX_BINARY_UNITS) {
    std::fprintf(stderr, "[spurs-job] job 0x%08X: bad sizeBinary=%u -- not run\n", desc, units * 16);
    return -1;
  }
  // 2.
  job_workspace& w = t_workspace;
  spu_context* ctx = workspace_context(w);
  if (ctx == nullptr) return -1;
  u8* ls = ctx->ls_ptr;
  spurs_job_layout l{};
  l.binary_size = u64{units} * 16;
  const u32 binary = static_cast<u32>(spurs_load64(desc)) & ~1u;
  copy_in(ls, 0, binary, l.binary_size);
  // 3.
  l.io_elements = spurs_load16(desc + 0x0A) >> 3;
  l.io = round_kib(l.binary_size);
  l.io_size = spurs_load32(desc + 0x14);
  l.out = l.io + round_kib(l.io_size);
  l.out_size = spurs_load32(desc + 0x18);
  l.scratch = l.out + round_kib(l.out_size);
  l.scratch_size = u64{spurs_load16(desc + 0x1E)} * 16;
  const u32 stack_units = spurs_load16(desc + 0x1C);
  l.stack_size = stack_units == 0 ? 8192 : u64{stack_units} * 16;
  l.stack_top = l.scratch + round_kib(l.stack_size + l.scratch_size);
  // 4-5.
  l.cache_end = load_cache(ls, desc, l.io_elements, l.stack_top, l);
  l.io_used = gather_input(ls, desc, l.io_elements, l.io);
  // 6.
  if (l.cache_end > SPURS_JOB_LS_CONTEXT)
    std::fprintf(stderr, "[spurs-job] job 0x%08X: WARNING regions reach 0x%" PRIX64 ", past the context at 0x%X\n", desc,
                 l.cache_end, SPURS_JOB_LS_CONTEXT);
  // 7.
  l.desc_copy = desc_size == 0 ? SPURS_JOB_DESC_COPY_DEFAULT
                               : desc_size < SPURS_JOB_DESC_COPY_MAX ? desc_size : SPURS_JOB_DESC_COPY_MAX;
  copy_in(ls, SPURS_JOB_LS_DESC, desc, l.desc_copy);
  l.runtime_block = l.binary_size >= SPURS_JOB_LS_SIGNATURE + sizeof k_runtime_signature &&
                    std::memcmp(ls + SPURS_JOB_LS_SIGNATURE, k_runtime_signature, sizeof k_runtime_signature) == 0;
  host_thread_state* t = host_thread();
  write_context(ls, desc, l, t->spurs_job.spu_index);
  // 8.
  if (g_layout_lines.take(SPURS_JOB_LAYOUT_REPORTS))
    std::fprintf(stderr,
                 "[spurs-job] job 0x%08X: bin 0x%08X+%u -> LS 0 | io=0x%05X(%u, %u dma, %u used) out=0x%05X(%u) "
                 "scratch=0x%05X(%u) stack_top=0x%05X(%u) cache=%u ctx=0x%05X desc=0x%05X(%u)\n",
                 desc, binary, static_cast<u32>(l.binary_size), static_cast<u32>(l.io), static_cast<u32>(l.io_size),
                 l.io_elements, static_cast<u32>(l.io_used), static_cast<u32>(l.out), static_cast<u32>(l.out_size),
                 static_cast<u32>(l.scratch), static_cast<u32>(l.scratch_size), static_cast<u32>(l.stack_top),
                 static_cast<u32>(l.stack_size), l.cache_count, SPURS_JOB_LS_CONTEXT, SPURS_JOB_LS_DESC, l.desc_copy);
  // 9.
  const spurs_job_switches& diag = spurs_job_sw();
  if (diag.any) spurs_job_diag_before(desc, l.desc_copy);
  // 10. The entry state.
  ctx->resv.image_id = image;
  ctx->run_state = 1;
  const u64 r1 = l.stack_top - 32;
  const u64 floor = l.scratch + l.scratch_size;
  set_word0(ctx, 0, SPURS_JOB_LS_RETURN);
  ctx->gpr[1].w[0] = static_cast<u32>(r1);
  ctx->gpr[1].w[1] = r1 > floor ? static_cast<u32>(r1 - floor) : 0;
  set_word0(ctx, 3, SPURS_JOB_LS_CONTEXT);
  set_word0(ctx, 4, SPURS_JOB_LS_DESC);
  if (g_enter_lines.take(SPURS_JOB_LAYOUT_REPORTS))
    std::fprintf(stderr, "[spurs-job] ENTER r3=%08X r4=%08X r1=%08X entry-fn image=%d\n", ctx->gpr[3].w[0],
                 ctx->gpr[4].w[0], ctx->gpr[1].w[0], image);
  spu_run(entry, ctx);
  // 11, 13 and 14 (the LS word search, the mailbox and exit lines) before the swap.
  if (diag.any) spurs_job_diag_after(ctx, desc, image, static_cast<u32>(l.io));
  // 12 before 11: the context changes hands in the swap.
  keep_posted(ctx, desc);
  publish_snapshot(w);
  if (out != nullptr) *out = l;
  return 0;
}

int spurs_job_dispatch(const u8* binary, u32 size, u32 desc, u32 desc_size) {
  // 1.
  if (binary == nullptr || size == 0) return 0;
  // 2.
  const u64 fp = spu_image_fingerprint_cached(binary, size);
  i32 image = 0;
  spu_fn entry = nullptr;
  const u32 n = spu_workload_count();
  for (u32 i = 0; i < n; i++) {
    const spu_workload_entry* e = spu_workload_at(i);
    if (e != nullptr && e->fingerprint == fp) {
      entry = e->entry;
      image = e->image_id;
      break;
    }
  }
  if (entry != nullptr) {
    // 3, 5.
    const bool verbose = sw().verbose;
    if (verbose) {
      std::fprintf(stderr, "[spurs-job] dispatch HIT fp=0x%016" PRIX64 " image=%d job=0x%08X\n", fp, image, desc);
      std::fflush(stderr);
    }
    const u32 prof_s = spurs_job_sw().jobprof_s;
    const double start = prof_s != 0 ? spurs_job_prof_begin() : 0;
    const int rc = spurs_job_run(entry, image, desc, desc_size);
    if (prof_s != 0) spurs_job_prof_end(image, start);
    if (verbose) {
      std::fprintf(stderr, "[spurs-job] job 0x%08X RETURNED rc=%d\n", desc, rc);
      std::fflush(stderr);
    }
    return 1;
  }
  // 6.
  const u64 misses = g_misses.fetch_add(1, std::memory_order_relaxed) + 1;
  if (misses < SPURS_JOB_MISS_REPORTS || misses % SPURS_JOB_MISS_PERIOD == 0)
    std::fprintf(stderr, "[spurs-job] dispatch MISS fp=0x%016" PRIX64 " size=%u job=0x%08X (#%" PRIu64 ")\n", fp, size,
                 desc, misses);
  spu_workload_report_miss("SPURS job", fp, size, desc);
  // 7.
  dump_miss(binary, size, fp);
  return 0;
}

void spurs_job_set_spu_index(i32 index) { host_thread()->spurs_job.spu_index = index; }
void spurs_job_set_current_chain(u32 chain) { g_current_chain.store(chain, std::memory_order_release); }
u32 spurs_job_current_chain() { return g_current_chain.load(std::memory_order_acquire); }

const u8* spurs_job_ls_snapshot(u32 id) {
  if (id == 0 || id != spurs_job_current_chain() || g_snapshot_valid.load(std::memory_order_acquire) == 0)
    return nullptr;
  job_workspace& w = t_workspace;
  if (w.snapshot_copy == nullptr) {
    w.snapshot_copy = new (std::nothrow) u8[SPU_LS_SIZE];
    if (w.snapshot_copy == nullptr) return nullptr;
  }
  std::lock_guard<std::mutex> guard(g_snapshot_lock);
  if (g_snapshot == nullptr) return nullptr;
  std::memcpy(w.snapshot_copy, g_snapshot->ls, SPU_LS_SIZE);
  return w.snapshot_copy;
}

void spurs_job_thread_release() {
  job_workspace& w = t_workspace;
  free_context(w.ctx);
  w.ctx = nullptr;
  delete[] w.snapshot_copy;
  w.snapshot_copy = nullptr;
}

void spurs_job_reset_for_tests() {
  {
    std::lock_guard<std::mutex> guard(g_snapshot_lock);
    free_context(g_snapshot);
    g_snapshot = nullptr;
    g_snapshot_valid.store(0);
  }
  g_current_chain.store(0);
  g_misses.store(0);
  g_layout_lines.seen.store(0);
  g_enter_lines.seen.store(0);
  {
    std::lock_guard<std::mutex> guard(g_dump_lock);
    g_dumped_count = 0;
  }
  g_switches.reset();
  spurs_job_env_reset_for_tests();
  host_thread()->spurs_job = {};
}
