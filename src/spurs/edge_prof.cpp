// The EDGE job profiler: switches, the job record of each thread and the hooks that the
// SPU runtime calls for the translated EDGE job (image 204).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "guest_endian.h"
#include "host/host.h"
#include "ppu/env_switch.h"
#include "ppu/vm.h"
#include "spurs/edge_prof_internal.h"

// Gathers what one EDGE job does into a record on the thread that runs it, then folds that record
// into shared statistics and, when due, a dump. A dispatch at the job's entry resets the record;
// handler dispatches, DMA and atomic commands fill it; a dispatch or drain at the saved return
// address closes it. DMA and atomic commands need a look after they have run, so their first half
// stays parked in the record until a later hook. The record needs no lock, being thread-local,
// while closing a job takes the shared one.
u32 edge_prof_enabled = 0;

namespace {

std::mutex g_init_lock;
std::atomic<bool> g_inited{false};
std::atomic<bool> g_exit_reported{false};
bool g_atexit_registered = false;
thread_local edge_job_record t_job;
static_assert(std::is_trivially_destructible_v<edge_job_record>);

// A set value below 1 counts as 0; unset answers `fallback`.
u32 env_count(const char* name, u32 fallback) {
  const char* text = env_text(name);
  if (text == nullptr) return fallback;
  // strtoll answers 0 for text without a leading number, so "abc" and "-5" both give 0, and
  // "5000000000" is held at 0xFFFFFFFF instead of losing its upper bits in the cast.
  long long v = std::strtoll(text, nullptr, 10);
  return v < 1 ? 0u : static_cast<u32>(v > 0xFFFFFFFFll ? 0xFFFFFFFFll : v);
}

edge_prof_config read_switches() {
  edge_prof_config c{};
  c.prof = env_flag("EDGE_PROF", false);
  if (const char* dir = env_text("EDGE_DUMP")) std::snprintf(c.dump_dir, sizeof c.dump_dir, "%s", dir);
  c.dump_max = EDGE_DUMP_DEFAULT_JOBS;
  if (c.dump_dir[0] != 0 && env_text("EDGE_DUMP_MAX") != nullptr) {
    u32 v = env_count("EDGE_DUMP_MAX", EDGE_DUMP_DEFAULT_JOBS);
    c.dump_max = v < 1 ? 1 : (v > EDGE_DUMP_MAX_JOBS ? EDGE_DUMP_MAX_JOBS : v);
  }
  c.min_verts = env_count("EDGE_DUMP_MIN_VERTS", 1);
  c.skip = env_count("EDGE_DUMP_SKIP", 0);
  c.unique = env_flag("EDGE_DUMP_UNIQUE", false);
  return c;
}

void raise_max(u32& slot, u32 v) {
  if (v > slot) slot = v;
}

void update_counts(const spu_context* ctx, edge_job_record& job) {
  const u32 c = job.hctx;
  raise_max(job.max_verts, edge_hctx_word(ctx, c, 256));
  raise_max(job.max_active, edge_hctx_word(ctx, c, 260));
  raise_max(job.max_idx, edge_hctx_word(ctx, c, 276));
  // The three maxima keep the job's peaks, while this one follows the latest value. Until a
  // handler call has supplied hctx, the reads give 0 and leave the maxima alone.
  job.last_idx = edge_hctx_word(ctx, c, 280);
}

u32 list_size(const spu_context* ctx, u32 lsa, u32 list_bytes) {
  u32 elements = list_bytes / 8;
  if (elements > EDGE_PROF_LIST_ELEMENTS) elements = EDGE_PROF_LIST_ELEMENTS;
  u32 sum = 0;
  for (u32 i = 0; i < elements; ++i) {
    // The low 15 bits of each 8-byte element's first word are its size; the address mask wraps
    // inside LS. First words 0x4000 and 0x80 in a 16-byte list give 0x4080 bytes.
    sum += be_load32(ctx->ls_ptr + ((lsa + i * 8) & 0x3FFF8)) & 0x7FFF;
  }
  return sum;
}

bool is_list(u32 command) { return (command >= 0x24 && command <= 0x26) || (command >= 0x44 && command <= 0x46); }
bool is_put(u32 command) { return command >= 0x20 && command <= 0x26; }
bool is_get(u32 command) { return (command >= 0x40 && command <= 0x42) || (command >= 0x44 && command <= 0x46); }

// Appends LS bytes to the dump payload area; answers their offset, or false when full.
bool payload_append(edge_dump_buffer& d, const u8* src, u32 len, u32* at) {
  if (len > EDGE_DUMP_PAYLOAD_BYTES - d.payload_used) return false;
  *at = d.payload_used;
  std::memcpy(d.payload + d.payload_used, src, len);
  d.payload_used += len;
  return true;
}

// The DMA hook runs before the transfer, so the bytes a get brings into LS can only be recorded
// afterwards. The hooks call this ahead of their own job work, which keeps the events in the order
// they happened.
void flush_pending_dma(spu_context* ctx, edge_job_record& job) {
  if (job.pending_dma.set == 0) return;
  job.pending_dma.set = 0;
  if (job.active != 0) {
    const auto& p = job.pending_dma;
    edge_prof_note_dma(ctx, p.command, p.eal, p.lsa, p.size, p.tag);
  }
}

void copy_guest_line(u32 eal, u8* out) {
  if (vm_base == nullptr) {
    std::memset(out, 0, 128);
    return;
  }
  std::memcpy(out, vm_ptr(eal & ~0x7Fu), 128);
}

}  // namespace

edge_prof_shared& edge_prof_state() {
  static edge_prof_shared s;
  return s;
}

edge_job_record& edge_job_of_thread() { return t_job; }

u64 edge_prof_now_ns() {
  const u64 c = host_perf_counter();
  const u64 f = host_perf_frequency();
  // Whole seconds and the remainder are scaled apart, because c * 1000000000 would overflow after
  // about 31 minutes at 10 MHz. With f = 10000000 and c = 25000003 this gives 2000000000 +
  // 500000300 ns.
  return (c / f) * 1000000000ull + (c % f) * 1000000000ull / f;
}

u32 edge_hctx_word(const spu_context* ctx, u32 c, u32 off) {
  // 0 stands for a context not found yet. The upper bound keeps the farthest word read in this
  // file, offset 832, inside LS: 0x3FB7F + 0x340 is 0x3FEBF.
  if (c < 1 || c > 0x3FB7F) return 0;
  return be_load32(ctx->ls_ptr + ((c + off) & 0x3FFFF & ~3u));
}

void edge_prof_init() {
  // Acquire pairs with the release store at the end, so a thread that returns here sees the
  // finished switches. The check is repeated under the lock for threads that waited while another
  // one initialised.
  if (g_inited.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> guard(g_init_lock);
  if (g_inited.load(std::memory_order_relaxed)) return;
  edge_prof_shared& s = edge_prof_state();
  s.cfg = read_switches();
  const bool dumping = s.cfg.dump_dir[0] != 0;
  if (dumping) host_mkdirs(s.cfg.dump_dir);
  s.dumping.store(dumping, std::memory_order_release);
  if (s.cfg.prof && !g_atexit_registered) {
    g_atexit_registered = true;
    std::atexit(edge_prof_report_at_exit);
  }
  const bool active = s.cfg.prof || dumping;
  if (active) {
    std::fprintf(stderr, "[edge-probe] active: EDGE_PROF=%d EDGE_DUMP=%s max=%u min_verts=%u skip=%u unique=%d\n",
                 s.cfg.prof ? 1 : 0, dumping ? s.cfg.dump_dir : "(off)", s.cfg.dump_max, s.cfg.min_verts, s.cfg.skip,
                 s.cfg.unique ? 1 : 0);
    std::fflush(stderr);
  }
  std::atomic_ref<u32>(edge_prof_enabled).store(active ? 1u : 0u, std::memory_order_release);
  g_inited.store(true, std::memory_order_release);
}

void edge_prof_report_at_exit() {
  if (!g_exit_reported.exchange(true)) edge_prof_report_total();
}

int edge_prof_active() { return t_job.active != 0; }

void edge_prof_on_dispatch(spu_context* ctx, u32 pc) {
  if (edge_prof_enabled == 0) return;
  if (edge_prof_state().cfg.prof) spu_time_on_dispatch(ctx, pc);
  edge_job_record& job = t_job;
  // Must come before edge_prof_job_begin, which wipes the parked DMA, and before
  // edge_prof_note_op, which may close the job that DMA belongs to.
  flush_pending_dma(ctx, job);
  if (pc == EDGE_JOB_ENTRY && edge_in_job_image(ctx, pc)) {
    edge_prof_job_begin(ctx);
  } else if (job.active != 0) {
    edge_prof_note_op(ctx, pc);
  }
}

void edge_prof_on_drain(spu_context* ctx, u32 pc) {
  if (edge_prof_enabled == 0) return;
  if (edge_prof_state().cfg.prof) spu_time_on_drain(ctx, pc);
  edge_job_record& job = t_job;
  flush_pending_dma(ctx, job);
  // The job can also return through a drain. Whichever hook sees the return address first closes
  // the job; the cleared active flag then keeps the other from counting it again.
  if (job.active != 0 && pc == job.ret) edge_dump_write_job(ctx);
}

void edge_prof_on_image_change(spu_context* ctx) {
  if (edge_prof_enabled == 0) return;
  if (edge_prof_state().cfg.prof) spu_time_on_image_change(ctx);
  flush_pending_dma(ctx, t_job);
}

void edge_prof_on_atomic_cmd(spu_context* ctx, u32 command) {
  if (edge_prof_enabled == 0) return;
  edge_job_record& job = t_job;
  flush_pending_dma(ctx, job);
  auto& p = job.pending_atomic;
  if (p.set == 0) {
    // The first call of the pair, before the command: the accounting counts it once.
    if (edge_prof_state().cfg.prof) spu_time_on_atomic(ctx, command);
    p.set = 1;
    p.eal = ctx->mfc_eal;
    copy_guest_line(p.eal, p.before);
    return;
  }
  p.set = 0;
  if (job.active == 0) return;
  u8 after[128];
  copy_guest_line(p.eal, after);
  edge_prof_note_atomic(ctx, command, p.eal, ctx->mfc_lsa, p.before, after, ctx->atomic_status);
}

void edge_prof_on_dma_cmd(spu_context* ctx, u32 command, u32 eal, u32 size) {
  if (edge_prof_enabled == 0) return;
  if (edge_prof_state().cfg.prof) spu_time_on_dma(ctx, command, size);
  edge_job_record& job = t_job;
  flush_pending_dma(ctx, job);
  if (job.active == 0) return;
  const u8* guest = nullptr;
  // Added in 64 bits, since a transfer may end exactly at 4 GB: eal 0xFFFFFF80 with size 0x80 is
  // kept, with size 0x100 it gets a null pointer.
  if (vm_base != nullptr && static_cast<u64>(eal) + size <= 0x100000000ull) guest = vm_ptr(eal);
  edge_prof_note_dma_cmd(ctx, command, eal, ctx->mfc_lsa, size, ctx->mfc_tag, guest);
  job.pending_dma = {1, command, eal, ctx->mfc_lsa, size, ctx->mfc_tag};
}

void edge_prof_job_begin(spu_context* ctx) {
  edge_prof_init();
  if (edge_prof_enabled == 0) return;
  edge_job_record& job = t_job;
  edge_dump_buffer* dump = job.dump;
  job = edge_job_record{};
  // The buffer outlives the job, so the thread can reuse it. Everything else starts from zero, and
  // the counts of a job that never reached its return address are dropped here.
  job.dump = dump;
  edge_prof_shared& s = edge_prof_state();
  job.active = 1;
  job.seq = s.job_seq.fetch_add(1, std::memory_order_relaxed) + 1;
  // The link register at entry is the job's return address, and meeting it again as a pc ends the
  // job. The mask keeps it in LS range for that comparison.
  job.ret = ctx->gpr[0].w[0] & 0x3FFFF;
  job.desc = ctx->gpr[3].w[0] & 0x3FFFF;
  job.r4 = ctx->gpr[4].w[0];
  job.start_ns = edge_prof_now_ns();
  if (s.dumping.load(std::memory_order_acquire)) {
    if (job.dump == nullptr) job.dump = static_cast<edge_dump_buffer*>(std::calloc(1, sizeof(edge_dump_buffer)));
    if (job.dump == nullptr) return;  // no memory for a recording: the job is profiled, not dumped
    edge_dump_buffer& d = *job.dump;
    d.n_ops = d.n_atomics = d.n_dmas = d.rsx_patches = d.payload_used = d.event_seq = 0;
    job.dumping = 1;
    std::memcpy(d.regs_start, ctx->gpr, sizeof d.regs_start);
    std::memcpy(d.ls_start, ctx->ls_ptr, SPU_LS_SIZE);
  }
}

void edge_prof_note_op(spu_context* ctx, u32 pc) {
  edge_job_record& job = t_job;
  if (job.active == 0) return;
  if (pc == job.ret) {
    edge_dump_write_job(ctx);
    return;
  }
  if ((ctx->gpr[0].w[0] & 0x3FFFF) != EDGE_JOB_HANDLER_LINK || !edge_in_job_image(ctx, pc)) return;
  const u32 r3 = ctx->gpr[3].w[0];
  if (job.hctx == 0) {
    if (r3 < 0x4000 || r3 > 0x3FB7F) return;
    // The first r3 within range fixes the context for the whole job; later calls carrying another
    // r3 are passed over, so the counts do not mix two contexts.
    job.hctx = r3;
  } else if (r3 != job.hctx) {
    return;
  }
  const u32 op = ctx->gpr[80].w[0];
  if (op < EDGE_OPCODES) job.hist[op] += 1;
  update_counts(ctx, job);
  if (job.dumping == 0 || job.dump->n_ops >= EDGE_DUMP_OP_RECORDS) return;
  edge_dump_buffer& d = *job.dump;
  edge_op_record& r = d.ops[d.n_ops++];
  const u32 c = job.hctx;
  u32 verts = edge_hctx_word(ctx, c, 256);
  // For op 6 the low half of r4's first word can exceed the stored count: 0x00060200 with a stored
  // 0 gives 512.
  if (op == 6 && (ctx->gpr[4].w[0] & 0xFFFF) > verts) verts = ctx->gpr[4].w[0] & 0xFFFF;
  const u32 cur = (c >= 1 && c <= 0x3FB7F) ? be_load32(ctx->ls_ptr + ((edge_hctx_word(ctx, c, 240)) & 0x3FFFC)) : 0;
  // event_seq is shared by the opcode, atomic and DMA records, so the three lists can be merged
  // back into one order.
  r = {{d.event_seq++, op, pc, c, cur, ctx->gpr[4].w[0], ctx->gpr[4].w[1], ctx->gpr[4].w[2], ctx->gpr[4].w[3], verts,
        edge_hctx_word(ctx, c, 260), edge_hctx_word(ctx, c, 276), edge_hctx_word(ctx, c, 280),
        edge_hctx_word(ctx, c, 464), edge_hctx_word(ctx, c, 832)}};
}

void edge_prof_note_dma_cmd(spu_context* ctx, u32 command, u32 eal, u32 lsa, u32 size, u32 tag, const u8* guest) {
  (void)ctx;
  (void)lsa;
  (void)tag;
  edge_job_record& job = t_job;
  if (job.active == 0) return;
  auto& last = job.last_cmd;
  last.set = 1;
  last.command = command;
  last.eal = eal;
  last.length = 0;
  // Captures what a plain put is about to overwrite. Any other command, or one over 256 bytes,
  // leaves length 0, which later means no before bytes.
  if (command >= 0x20 && command <= 0x22 && size >= 1 && size <= 256 && guest != nullptr) {
    std::memcpy(last.payload, guest, size);
    last.length = size;
  }
}

void edge_prof_note_dma(spu_context* ctx, u32 command, u32 eal, u32 lsa, u32 size, u32 tag) {
  edge_job_record& job = t_job;
  if (job.active == 0) return;
  const bool list = is_list(command);
  const u32 list_bytes = size;
  if (list) size = list_size(ctx, lsa, list_bytes);
  const bool put = is_put(command);
  bool patch = false;
  if (is_get(command)) {
    job.gets += 1;
    job.get_bytes += size;
  } else if (put) {
    job.puts += 1;
    job.put_bytes += size;
    patch = !list && size <= 64;
    if (patch) job.small_puts += 1;
  }
  if (job.dumping == 0 || job.dump->n_dmas >= EDGE_DUMP_DMA_RECORDS) return;
  edge_dump_buffer& d = *job.dump;
  edge_dma_record& r = d.dmas[d.n_dmas++];
  r = {};
  r.w[0] = d.event_seq++;
  r.w[1] = command;
  r.w[2] = eal;
  r.w[3] = lsa;
  r.w[4] = size;
  r.w[5] = tag;
  r.w[6] = put ? 1 : 0;
  r.w[7] = patch ? 1 : 0;
  if (patch) d.rsx_patches += 1;
  const auto& last = job.last_cmd;
  // The saved bytes are used only if command and address match this transfer. When the payload
  // area is full the record stays, with length 0.
  if (last.set != 0 && last.command == command && last.eal == eal && last.length != 0 &&
      payload_append(d, last.payload, last.length, &r.before_at)) {
    r.w[8] = last.length;
  }
  // The LS side of the transfer: the list itself for list commands.
  u32 len = list ? list_bytes : size;
  if (len > SPU_LS_SIZE) len = SPU_LS_SIZE;
  const u32 from = lsa & 0x3FFFF;
  if (from + len <= SPU_LS_SIZE && len != 0 && payload_append(d, ctx->ls_ptr + from, len, &r.after_at)) r.w[9] = len;
}

void edge_prof_note_atomic(spu_context* ctx, u32 command, u32 eal, u32 lsa, const u8* before, const u8* after,
                           u32 status) {
  edge_job_record& job = t_job;
  if (job.active == 0) return;
  if (command == 0xD0) {
    job.llar += 1;
  } else if (status == 0) {
    job.putllc_ok += 1;
    const i64 diff = static_cast<i64>(be_load32(after)) - static_cast<i64>(be_load32(before));
    // The first word's growth is taken as ring bytes: 0x1000 to 0x1400 adds 1024. A step
    // backwards, as at a wrap, or one above 0x3FFFFFF adds nothing.
    if (diff >= 0 && diff <= 0x3FFFFFF) job.ring_bytes += static_cast<u64>(diff);
  } else {
    job.putllc_fail += 1;
  }
  if (job.dumping == 0 || job.dump->n_atomics >= EDGE_DUMP_ATOMIC_RECORDS) return;
  edge_dump_buffer& d = *job.dump;
  edge_atomic_record& r = d.atomics[d.n_atomics++];
  r = {};
  const u32 out = edge_hctx_word(ctx, job.hctx, 464) & 0x3FFFC;
  // 262000 + 144 is exactly 262144, so the copy below cannot pass the end of LS. Without a
  // context, out is 0 and nothing is copied.
  const bool copied = out >= 0x4000 && out <= 262000;
  r.w[0] = d.event_seq++;
  r.w[1] = command;
  r.w[2] = eal;
  r.w[3] = lsa;
  r.w[4] = status;
  r.w[5] = ctx->gpr[4].w[0];
  r.w[6] = out;
  r.w[7] = copied ? 1 : 0;
  std::memcpy(r.before, before, 128);
  std::memcpy(r.after, after, 128);
  if (copied) std::memcpy(r.out_info, ctx->ls_ptr + out, 144);
}

void edge_dump_write_job(spu_context* ctx) {
  edge_job_record& job = t_job;
  if (job.active == 0) return;
  edge_prof_shared& s = edge_prof_state();
  const u64 end = edge_prof_now_ns();
  const u64 duration = end - job.start_ns;
  update_counts(ctx, job);
  // Held across the file writes too, so slot numbers, signatures and limits are settled by one job
  // at a time, and other threads' jobs wait to close.
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.cfg.prof) {
    for (edge_job_stats* st : {&s.frame, &s.total}) {
      st->jobs += 1;
      st->time_ns += duration;
      st->verts += job.max_verts;
      st->active_verts += job.max_active;
      st->idx += job.max_idx;
      st->last_idx += job.last_idx;
      st->gets += job.gets;
      st->get_bytes += job.get_bytes;
      st->puts += job.puts;
      st->put_bytes += job.put_bytes;
      st->rsx_patches += job.small_puts;
      st->llar += job.llar;
      st->putllc_ok += job.putllc_ok;
      st->putllc_fail += job.putllc_fail;
      st->ring_bytes += job.ring_bytes;
      for (u32 i = 0; i < EDGE_OPCODES; ++i) st->ops[i] += job.hist[i];
    }
  }
  if (job.dumping != 0 && job.max_verts >= s.cfg.min_verts && s.dumping.load(std::memory_order_acquire)) {
    u64 mask = 0;
    for (u32 i = 0; i < EDGE_OPCODES; ++i) {
      if (job.hist[i] != 0) mask |= 1ull << i;
    }
    // Names the mix of opcodes, with bit 63 for a non-zero last index count: ops 1 and 6 with
    // last_idx 300 give 0x8000000000000042.
    const u64 signature = mask | (job.last_idx != 0 ? 1ull << 63 : 0);
    bool due = false;
    u32 slot = 0;
    const u32 count = s.dumps.load(std::memory_order_relaxed);
    if (s.cfg.unique) {
      bool seen = false;
      for (u32 i = 0; i < s.n_signatures; ++i) seen = seen || s.signatures[i] == signature;
      due = !seen && count < s.cfg.dump_max;
      slot = count;
    } else {
      const u32 n = s.recorded.fetch_add(1, std::memory_order_relaxed);
      due = n >= s.cfg.skip && n - s.cfg.skip < s.cfg.dump_max;
      // With skip 2 and dump_max 3 the jobs n = 2, 3 and 4 are due and take slots 0, 1 and 2. For
      // n below skip the subtraction wraps, but slot is then unused.
      slot = n - s.cfg.skip;
    }
    if (due) {
      std::memcpy(job.dump->regs_end, ctx->gpr, sizeof job.dump->regs_end);
      std::memcpy(job.dump->ls_end, ctx->ls_ptr, SPU_LS_SIZE);
      if (edge_dump_files(ctx, job, slot, duration)) {
        // Stored only after a successful write, so a later job with the same mix can try again.
        if (s.cfg.unique && s.n_signatures < EDGE_DUMP_MAX_JOBS) s.signatures[s.n_signatures++] = signature;
        if (s.dumps.fetch_add(1, std::memory_order_relaxed) + 1 >= s.cfg.dump_max) {
          s.dumping.store(false, std::memory_order_release);
          if (!s.cfg.prof) std::atomic_ref<u32>(edge_prof_enabled).store(0, std::memory_order_release);
        }
      }
    }
  }
  job.active = 0;
  job.dumping = 0;
  job.just_ended = 1;
  job.last_ret = job.ret;
  job.end_ns = end;
}

edge_job_stats edge_prof_totals() {
  edge_prof_shared& s = edge_prof_state();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.total;
}

void edge_prof_reset_for_tests() {
  std::lock_guard<std::mutex> init_guard(g_init_lock);
  edge_prof_shared& s = edge_prof_state();
  // Taken after g_init_lock; code that needs both locks must keep this order.
  std::lock_guard<std::mutex> guard(s.lock);
  s.cfg = {};
  s.dumping.store(false);
  s.job_seq.store(0);
  s.dumps.store(0);
  s.recorded.store(0);
  s.n_signatures = 0;
  s.frame = {};
  s.total = {};
  edge_dump_buffer* dump = t_job.dump;
  t_job = edge_job_record{};
  t_job.dump = dump;
  spu_time_reset_for_tests();
  std::atomic_ref<u32>(edge_prof_enabled).store(0);
  g_exit_reported.store(false);
  g_inited.store(false, std::memory_order_release);
}
