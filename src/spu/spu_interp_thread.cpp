// Whole SPU threads under the interpreter (RD_SPU_INTERP): the image loaded into the
// thread's LS, one run on a fresh context over a copy of that LS, the thread main of
// group start's interpreted rule, and the re-run of a thread's program when the event
// queue it is bound to is served.
//
// Interpreted runs keep no context between runs: each reloads the image into the
// thread's LS, runs on a fresh context and copies the LS back, so the LS (not the
// registers) carries over from one frame to the next. The per-queue work words and
// the pending event are process-wide; they are atomics with bounded indices, so
// threads that run at once can at worst mix a diagnostic line, never write outside.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "guest_endian.h"
#include "guest_program.h"
#include "host/host.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_diag.h"
#include "ppu/store_protocol.h"
#include "spu/spu_channels.h"
#include "spu/spu_group_internal.h"
#include "spu/spu_image.h"
#include "spu/spu_interp.h"
#include "spu/spu_limits.h"
#include "spu/spu_mfc.h"
#include "spu_ring.h"

spu_interp_pending_record spu_interp_pending_event;

namespace {

constexpr u64 k_guest_top = 0x100000000ull;
constexpr u32 k_workdesc_min = 0x1000000;  // work words above this are guest addresses

struct thread_switches {
  bool frame_mbox;  // RD_SPU_FRAME_MBOX
  bool args_dump;   // SPU_ARGS_DUMP
  bool workdesc_dump;  // SPU_WORKDESC_DUMP
  bool workdesc_hdr;   // SPU_WORKDESC_HDR
  bool seed_dbg;    // SPU_SEED_DBG
  bool speed;       // SPU_SPEED
};
env_switch_table<thread_switches> g_switches;
const thread_switches& switches() {
  return g_switches.get([] {
    return thread_switches{env_present("RD_SPU_FRAME_MBOX"), env_present("SPU_ARGS_DUMP"),
                           env_present("SPU_WORKDESC_DUMP"), env_present("SPU_WORKDESC_HDR"),
                           env_present("SPU_SEED_DBG"), env_present("SPU_SPEED")};
  });
}

std::atomic<u32> g_work_words[SPU_INTERP_QUEUE_WORDS];
diag_budget g_workdesc_dumps, g_workdesc_hdrs, g_seed_lines, g_speed_lines;

u32 guest32(u64 ea) { return ea + 4 <= k_guest_top ? be_load32(vm_base + ea) : 0; }

// The thread's LS: its owned context's, else its private LS (allocated on first use).
u8* thread_ls(u32 thread_id) { return spu_thread_ls_of(thread_id); }

void args_dump(u32 tid, u32 args) {
  std::printf("[SPU-ARGS] tid=0x%X args@0x%08X:", tid, args);
  for (u32 i = 0; i < 8; i++) std::printf(" %08X", vm_base && args ? guest32(static_cast<u64>(args) + 4 * i) : 0u);
  std::printf("\n");
}

// The diagnostics of a re-run that SPU_WORKDESC_DUMP, SPU_WORKDESC_HDR and SPU_SEED_DBG
// switch on.
void rerun_diagnostics(const thread_switches& sw, const spu_thread_slot* t, u32 entry, u32 work) {
  const bool desc = work > k_workdesc_min && vm_base != nullptr;
  if (sw.workdesc_dump && desc && g_workdesc_dumps.take(3)) {
    std::printf("[WORKDESC] tid=0x%X ea=0x%08X:%c", t->id, work, '\n');
    for (u32 row = 0; row < 16; row++) {
      std::printf("  +0x%03X:", row * 16);
      for (u32 w = 0; w < 4; w++) std::printf(" %08X", guest32(static_cast<u64>(work) + row * 16 + w * 4));
      std::printf("\n");
    }
  }
  if (sw.workdesc_hdr && desc && g_workdesc_hdrs.take(40)) {
    const u32 w2 = guest32(static_cast<u64>(work) + 8), w3 = guest32(static_cast<u64>(work) + 12);
    float f2, f3;
    std::memcpy(&f2, &w2, 4);
    std::memcpy(&f3, &w3, 4);
    std::printf("[WORKHDR] tid=0x%X ea=0x%08X w0=%u w1=%u f2=%g f3=%g%c", t->id, work, guest32(work),
                guest32(static_cast<u64>(work) + 4), static_cast<double>(f2), static_cast<double>(f3), '\n');
  }
  if (sw.seed_dbg && g_seed_lines.take(12))
    std::printf("[SPU-SEED] tid=0x%X entry=0x%05X args=0x%08X seed=0x%08X%c", t->id, entry, t->args_address, work, '\n');
}

}  // namespace

u32 spu_image_to_ls(u32 image, u8* ls) {
  if (vm_base == nullptr || image == 0 || ls == nullptr || image > k_guest_top - SPU_IMAGE_RECORD_SIZE) return 0;
  const u32 entry = be_load32(vm_base + image + 4);
  const u32 table = be_load32(vm_base + image + 8);
  const i32 count = static_cast<i32>(be_load32(vm_base + image + 12));
  if (table == 0 || count <= 0) return entry;
  const u32 n = static_cast<u32>(count) < SPU_CONTEXT_SEGMENTS_MAX ? static_cast<u32>(count) : SPU_CONTEXT_SEGMENTS_MAX;
  for (u32 i = 0; i < n; i++) {
    // Every range in 64 bits: a record the game wrote reads nothing above 4 GiB and
    // writes nothing past the LS.
    const u64 e = static_cast<u64>(table) + static_cast<u64>(SPU_SEGMENT_SIZE) * i;
    if (e + SPU_SEGMENT_SIZE > k_guest_top) break;
    const u8* s = vm_base + e;
    const u32 type = be_load32(s);
    const u32 start = be_load32(s + 4) & SPU_LS_MASK;
    u64 length = be_load32(s + 8);
    if (start + length > SPU_LS_SIZE) length = SPU_LS_SIZE - start;
    const u32 source = be_load32(s + 20);
    if (type == SPU_SEGMENT_FILL) {
      std::memset(ls + start, 0, length);
    } else if (type == SPU_SEGMENT_COPY && source != 0) {
      if (source + length > k_guest_top) length = k_guest_top - source;
      std::memcpy(ls + start, vm_base + source, length);
    }
  }
  return entry;
}

u32 spu_interp_job_run(u8* ls, u32 entry, u32 args_address, u32 thread_id, u32 group_id, u32 inbound) {
  // The context is on the heap rather than the host stack: a re-run happens on whichever
  // PPU thread serves the queue, whose stack may be the host's default.
  std::unique_ptr<spu_context> owned(new (std::nothrow) spu_context());
  if (!owned) return 0;
  spu_context* ctx = owned.get();
  ctx->ls_ptr = ctx->ls;
  if (inbound != 0) spu_ring_push(&ctx->in_mbox, inbound);
  ctx->thread_id = thread_id;
  ctx->group_id = group_id;
  ctx->resv.image_id = -1;  // never hands over to translated code
  if (spu_group_switches_get().ctx_log)
    std::printf("[spu-ctx] new job context %p image=%d entry=0x%05X\n", static_cast<void*>(ctx), -1, entry & SPU_LS_MASK);
  ctx->gpr[1].w[0] = 0x3FFF0;
  if (ls) std::memcpy(ctx->ls, ls, SPU_LS_SIZE);
  if (vm_base != nullptr && args_address != 0 && static_cast<u64>(args_address) + 32 <= k_guest_top) {
    for (int i = 0; i < 4; i++) {
      const u64 v = be_load64(vm_ptr(args_address + 8 * i));
      ctx->gpr[3 + i].w[0] = static_cast<u32>(v);
      ctx->gpr[3 + i].w[1] = static_cast<u32>(v >> 32);
    }
  } else {
    ctx->gpr[3].w[0] = args_address;
  }
  const u32 stop = spu_interp_enter(ctx, entry);
  const bool intr_written = ctx->out_intr_mbox.count != 0 || ctx->out_intr_mbox.head != 0;
  if (!intr_written && ctx->out_mbox.count != 0 && spu_mbox_deliver_hook)
    spu_mbox_deliver_hook(group_id, thread_id, 1, ctx->out_mbox.front);
  if (ls) std::memcpy(ls, ctx->ls, SPU_LS_SIZE);
  spu_mfc_engine_release(ctx);
  spu_resv_drop_ctx(&ctx->resv);
  spu_mfc_engine_release(ctx);
  return stop;
}

i32 spu_interp_thread_main(u32 thread_id, u32 args_address, u32, u64) {
  const spu_thread_slot* t = spu_thread_find(thread_id);
  if (t == nullptr) return -1;
  u8* ls = thread_ls(thread_id);
  if (ls == nullptr) return -1;
  if (switches().args_dump) args_dump(thread_id, args_address);
  const u32 entry = spu_image_to_ls(t->image, ls);
  std::printf("[SPU-INTERP] tid=0x%X entry=0x%05X img=0x%08X args=0x%08X -> interpreting\n", thread_id,
              entry & SPU_LS_MASK, t->image, args_address);
  const u32 stop = spu_interp_job_run(ls, entry, args_address, thread_id, t->group, 0);
  std::printf("[SPU-INTERP] tid=0x%X done (stop=0x%X, %llu insns, last pc=0x%05X)\n", thread_id, stop,
              static_cast<unsigned long long>(spu_interp_last_steps()), spu_interp_last_pc());
  return static_cast<i32>(stop);
}

int spu_interp_frame_rerun(u32 queue, u32 work) {
  if (!spu_group_switches_get().interp) return 0;
  if (queue < SPU_INTERP_QUEUE_WORDS) {
    if (work != 0) g_work_words[queue].store(work, std::memory_order_relaxed);
    else work = g_work_words[queue].load(std::memory_order_relaxed);
  }
  const spu_thread_slot* t = nullptr;
  for (const spu_thread_slot& s : spu_thread_table)
    if (s.in_use && s.first_queue == queue && s.image != 0) {
      t = &s;
      break;
    }
  if (t == nullptr) return 0;
  u8* ls = thread_ls(t->id);
  if (ls == nullptr) return 0;
  const u32 entry = spu_image_to_ls(t->image, ls);
  std::printf("[SPU-FRAME] tid=0x%X q=%u work=0x%08X -> re-run\n", t->id, queue, work);
  const thread_switches& sw = switches();
  rerun_diagnostics(sw, t, entry & SPU_LS_MASK, work);
  const u64 began = sw.speed ? host_perf_counter() : 0;
  const u32 stop = spu_interp_job_run(ls, entry, t->args_address, t->id, t->group, sw.frame_mbox ? work : 0);
  const u64 steps = spu_interp_last_steps();
  if (sw.speed && g_speed_lines.take(20)) {
    const double s = static_cast<double>(host_perf_counter() - began) / static_cast<double>(host_perf_frequency());
    std::printf("[spu-speed] tid=0x%X %llu insns in %.3f s = %.1f M/s%c", t->id, static_cast<unsigned long long>(steps), s,
                s > 0 ? static_cast<double>(steps) / s / 1e6 : 0.0, '\n');
  }
  std::printf("[SPU-FRAME] tid=0x%X done (stop=0x%X, %llu insns, last pc=0x%05X)\n", t->id, stop,
              static_cast<unsigned long long>(steps), spu_interp_last_pc());
  return 1;
}

int spu_interp_queue_served(u32 queue, u32 work, const u32* event) {
  if (event == nullptr) return spu_interp_frame_rerun(queue, work);
  spu_interp_pending_event.data1.store(event[0], std::memory_order_relaxed);
  spu_interp_pending_event.data2.store(event[1], std::memory_order_relaxed);
  spu_interp_pending_event.data3.store(event[2], std::memory_order_relaxed);
  spu_interp_pending_event.pending.store(1, std::memory_order_release);
  const int taken = spu_interp_frame_rerun(queue, work);
  if (taken == 0) spu_interp_pending_event.pending.store(0, std::memory_order_release);
  return taken;
}

bool spu_interp_take_pending_event(spu_context* ctx) {
  if (spu_interp_pending_event.pending.exchange(0, std::memory_order_acq_rel) == 0) return false;
  spu_ring_pop(&ctx->out_mbox);
  ctx->staged_in[0] = 0;
  ctx->staged_in[1] = spu_interp_pending_event.data1.load(std::memory_order_relaxed);
  ctx->staged_in[2] = spu_interp_pending_event.data2.load(std::memory_order_relaxed);
  ctx->staged_in[3] = spu_interp_pending_event.data3.load(std::memory_order_relaxed);
  ctx->staged_read = 0;
  ctx->staged_count = 4;
  return true;
}

void spu_interp_thread_reset_for_tests() {
  g_switches.reset();
  for (auto& w : g_work_words) w.store(0);
  spu_interp_pending_event.pending.store(0);
  for (diag_budget* b : {&g_workdesc_dumps, &g_workdesc_hdrs, &g_seed_lines, &g_speed_lines}) b->seen.store(0);
}
