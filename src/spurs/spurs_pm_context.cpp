// Policy-module contexts and runs: one SPU context per (instance, wid, SPU), kept
// between runs so a policy module finds its local store as it left it; the local-store
// layout and registers of a run; signal delivery to the contexts of an SPU (kept for
// the first context when there is none yet); the lookup of another SPU's context for
// the DMA code; and the release of contexts with their workload or instance.
//
// Locks: the slot lock (a word lock with the slot condition) guards the slots, the
// context pointers and the pending signals; each entry's own lock is held for a whole
// run. A run takes the slot lock only briefly inside its entry lock; the instance
// release takes entry locks under the slot lock only once the busy count is 0 and new
// runs are refused, so the two orders never meet.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "host/host_word_sync.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_diag.h"
#include "spu/spu_mfc.h"
#include "spu/spu_channels.h"
#include "spu_entry.h"
#include "spu_ring.h"
#include "spurs/spurs_kernel.h"
#include "spurs/spurs_switch.h"

namespace {

// Local-store layout of a run.
constexpr u32 LS_INSTANCE_COPY = 0x100;
constexpr u32 LS_KERNEL_CONTEXT = 0x1C0;  // 0x1C0..0x1E7
constexpr u32 LS_PM = 0xA00;
constexpr u32 LS_EXIT = 0x9C0;
constexpr u32 LS_POLL = 0x9D0;
constexpr u32 LS_STACK = 0x3FFB0;

struct pm_slot;

struct pm_entry {
  u64 lock;          // host_word_lock, held for a whole run
  spu_context* ctx;  // owned; published under the slot lock
  u64 data;
  const u8* pm;
  u32 size;
  spu_fn entry;
  i32 image;
  pm_slot* slot;
  u32 wid;
};

struct pm_slot {
  u32 in_use;
  u32 closing;
  u32 busy;  // runs in progress
  u32 running[SPURS_WORKLOADS];
  u32 instance;
  u32 pending_value[SPURS_MAX_SPUS][2];
  u8 pending[SPURS_MAX_SPUS][2];
  pm_entry entries[SPURS_WORKLOADS][SPURS_MAX_SPUS];
  spu_context* current[SPURS_MAX_SPUS];  // the context that last started a run on the SPU
};

pm_slot g_slots[SPURS_PM_SLOTS];
u64 g_slot_lock = 0;
u64 g_slot_cond = 0;

struct slot_guard {
  slot_guard() { host_word_lock(&g_slot_lock); }
  ~slot_guard() { host_word_unlock(&g_slot_lock); }
  slot_guard(const slot_guard&) = delete;
  slot_guard& operator=(const slot_guard&) = delete;
};

struct pm_switches {
  bool fresh;    // SPURS_PM_FRESH
  bool ctx_log;  // SPU_CTX_LOG
};
env_switch_table<pm_switches> g_switches;
const pm_switches& switches() {
  return g_switches.get([] { return pm_switches{env_present("SPURS_PM_FRESH"), env_present("SPU_CTX_LOG")}; });
}

diag_budget g_end_reports;
thread_local u32 t_change_reports = 0;

// The instance's slot (slot lock held), claiming the first free one when `claim`.
pm_slot* find_slot(u32 instance, bool claim) {
  for (pm_slot& s : g_slots)
    if (s.in_use != 0 && s.instance == instance) return &s;
  if (!claim) return nullptr;
  for (pm_slot& s : g_slots)
    if (s.in_use == 0) {
      std::memset(static_cast<void*>(&s), 0, sizeof s);
      s.in_use = 1;
      s.instance = instance;
      return &s;
    }
  return nullptr;
}

void zero_context(spu_context* ctx) {
  std::memset(static_cast<void*>(ctx), 0, sizeof *ctx);
  ctx->ls_ptr = ctx->ls;
}

// Takes the context out of the reservation list and the MFC engines, and frees it.
void free_context(spu_context* ctx) {
  if (ctx == nullptr) return;
  spu_resv_drop_ctx(&ctx->resv);
  spu_mfc_engine_release(ctx);
  ::operator delete(static_cast<void*>(ctx), std::align_val_t{alignof(spu_context)});
}

spu_context* new_context() {
  void* p = ::operator new(sizeof(spu_context), std::align_val_t{alignof(spu_context)}, std::nothrow);
  return static_cast<spu_context*>(p);
}

void clear_entry(pm_slot* s, pm_entry& e, u32 spu) {
  if (e.ctx != nullptr && s->current[spu] == e.ctx) s->current[spu] = nullptr;
  free_context(e.ctx);
  e.ctx = nullptr;
  e.data = 0;
  e.pm = nullptr;
  e.size = 0;
  e.entry = nullptr;
  e.image = 0;
}

void set_reg(spu_context* ctx, u32 r, u32 w0, u32 w1 = 0) { ctx->gpr[r] = {{w0, w1, 0, 0}}; }

void pm_end_report(spu_context* ctx, u32 spu, int halted) {
  if (!g_end_reports.take(SPURS_PM_END_REPORTS)) return;
  u32 recent[32];
  const u32 n = spu_pc_history_copy(recent, 32);
  char line[512];
  int at = std::snprintf(line, sizeof line,
                         "[pm-end] lane %u ctx=%p halted=%d status=0x%X pc=0x%05X lr=0x%05X r3=0x%08X depth=%u recent:",
                         spu, static_cast<void*>(ctx), halted, ctx->run_state, ctx->pc & SPU_LS_MASK,
                         ctx->gpr[0].w[0] & SPU_LS_MASK, ctx->gpr[3].w[0], ctx->host_depth);
  for (u32 i = 0; i < n && at > 0 && at < static_cast<int>(sizeof line) - 8; i++)
    at += std::snprintf(line + at, sizeof line - at, " %05X", recent[i] & SPU_LS_MASK);
  std::fprintf(stderr, "%s\n", line);
}

}  // namespace

void spu_signal_push(spu_context* ctx, u32 reg, u32 value) {
  spu_ring_push(reg == 2 ? &ctx->snr2 : &ctx->snr1, value);
}

i32 spurs_pm_run(spu_fn entry, i32 image, const u8* pm, u32 size, u64 data, u32 wid, u32 spurs, u32 spu) {
  // 1.
  if (entry == nullptr || pm == nullptr || size < 1 || size > SPURS_PM_MAX_SIZE || wid >= SPURS_WORKLOADS ||
      spu >= SPURS_MAX_SPUS)
    return -1;
  // 2.
  pm_slot* s;
  pm_entry* e;
  {
    slot_guard guard;
    s = find_slot(spurs, true);
    if (s == nullptr || s->closing != 0) return -1;
    e = &s->entries[wid][spu];
    e->slot = s;
    e->wid = wid;
    s->busy++;
    s->running[wid]++;
  }
  // 3.
  host_word_lock(&e->lock);
  // 4. Reuse, renewal or a new context.
  const pm_switches& sw = switches();
  spu_context* ctx = e->ctx;
  bool fresh = false;
  if (ctx != nullptr &&
      (sw.fresh || e->data != data || e->pm != pm || e->size != size || e->entry != entry || e->image != image)) {
    if (!sw.fresh && t_change_reports++ < SPURS_PM_CHANGE_REPORTS)
      std::fprintf(stderr, "[spurs-pm] wid=%u spu=%u workload data changed 0x%" PRIX64 " -> 0x%" PRIX64
                   ": fresh PM context\n", wid, spu, e->data, data);
    {
      slot_guard guard;
      e->ctx = nullptr;
      if (s->current[spu] == ctx) s->current[spu] = nullptr;
    }
    spu_resv_drop_ctx(&ctx->resv);
    spu_mfc_engine_release(ctx);
    zero_context(ctx);
    fresh = true;
  } else if (ctx == nullptr) {
    ctx = new_context();
    if (ctx == nullptr) {
      host_word_unlock(&e->lock);
      slot_guard guard;
      s->busy--;
      s->running[wid]--;
      host_word_cond_broadcast(&g_slot_cond);
      return -1;
    }
    if (sw.ctx_log) std::fprintf(stderr, "[spu-ctx] new POLICY context %p wid=%u spu_num=%u\n", static_cast<void*>(ctx), wid, spu);
    zero_context(ctx);
    fresh = true;
  }
  // 5. A new or renewed context is published with the signals kept for its SPU.
  if (fresh) {
    slot_guard guard;
    e->ctx = ctx;
    for (u32 reg = 0; reg < 2; reg++)
      if (s->pending[spu][reg] != 0) {
        spu_signal_push(ctx, reg + 1, s->pending_value[spu][reg]);
        s->pending[spu][reg] = 0;
      }
  }
  // 6.
  e->data = data;
  e->pm = pm;
  e->size = size;
  e->entry = entry;
  e->image = image;
  ctx->resv.image_id = image;
  ctx->pm_flag = 1;
  // 7. The local store and the registers.
  u8* ls = ctx->ls_ptr;
  if (fresh) std::memcpy(ls + LS_PM, pm, size);
  if (spurs != 0) std::memcpy(ls + LS_INSTANCE_COPY, spurs_ptr(spurs), SPURS_PM_VIEW);
  const u32 kernel_context[10] = {0, spurs, spu, 8, 0, LS_PM, wid, wid, LS_EXIT, LS_POLL};
  for (u32 i = 0; i < 10; i++) be_store32(ls + LS_KERNEL_CONTEXT + 4 * i, kernel_context[i]);
  set_reg(ctx, 0, LS_EXIT);
  set_reg(ctx, 1, LS_STACK);
  set_reg(ctx, 3, LS_INSTANCE_COPY);
  set_reg(ctx, 4, static_cast<u32>(data >> 32), static_cast<u32>(data));
  ctx->gpr[5].w[0] = 0;
  ctx->pc = LS_PM;
  ctx->run_state = 1;
  {
    slot_guard guard;
    s->current[spu] = ctx;
  }
  host_thread_state* t = host_thread();
  t->spu_pm_polls = 0;
  t->spu_pm_exited = 0;
  // 8.
  const spurs_pm_switches& diag = spurs_pm_sw();
  spurs_pm_diag_run run{wid, spu, spurs, size, image, data, fresh, 0, false, false, 0, 0};
  if (diag.any) spurs_pm_diag_before(ctx, run);
  // 9.
  const int halted = spu_run(entry, ctx);
  // 10.
  if ((ctx->pc & SPU_LS_MASK) != LS_EXIT) pm_end_report(ctx, spu, halted);
  if (diag.any) spurs_pm_diag_after(ctx, run, halted, t->spu_pm_polls, t->spu_pm_exited);
  // 11.
  const i32 result = t->spu_pm_exited != 0 ? 0 : -2;
  // 12.
  host_word_unlock(&e->lock);
  slot_guard guard;
  s->busy--;
  s->running[wid]--;
  host_word_cond_broadcast(&g_slot_cond);
  return result;
}

i32 spurs_pm_post_signal(u32 instance, u32 spu, u32 reg, u32 value) {
  // 1.
  if (spu >= SPURS_MAX_SPUS || reg > 1) return -1;
  // 2.
  slot_guard guard;
  pm_slot* s = find_slot(instance, true);
  if (s == nullptr || s->closing != 0) return -1;
  // 3.
  bool delivered = false;
  for (u32 wid = 0; wid < SPURS_WORKLOADS; wid++) {
    spu_context* ctx = s->entries[wid][spu].ctx;
    if (ctx == nullptr) continue;
    spu_signal_push(ctx, reg + 1, value);
    spu_wake(ctx);
    delivered = true;
  }
  // 4.
  if (!delivered) {
    s->pending_value[spu][reg] = value;
    s->pending[spu][reg] = 1;
  }
  return 0;
}

bool spurs_pm_pending_signal(u32 instance, u32 spu, u32 reg, u32* value) {
  if (spu >= SPURS_MAX_SPUS || reg > 1 || instance == 0) return false;
  slot_guard guard;
  const pm_slot* s = find_slot(instance, false);
  if (s == nullptr || s->pending[spu][reg] == 0) return false;
  *value = s->pending_value[spu][reg];
  return true;
}

spu_context* spurs_pm_context_find(spu_context* caller, u32 spu_index) {
  if (caller == nullptr || spu_index >= SPURS_MAX_SPUS || caller->pm_flag == 0) return nullptr;
  slot_guard guard;
  for (pm_slot& s : g_slots) {
    if (s.in_use == 0) continue;
    for (u32 wid = 0; wid < SPURS_WORKLOADS; wid++)
      for (u32 k = 0; k < SPURS_MAX_SPUS; k++)
        if (s.entries[wid][k].ctx == caller) return k == spu_index ? caller : s.current[spu_index];
  }
  return nullptr;
}

spu_context* spurs_pm_context_of(u32 spurs, u32 wid, u32 spu) {
  if (wid >= SPURS_WORKLOADS || spu >= SPURS_MAX_SPUS) return nullptr;
  slot_guard guard;
  pm_slot* s = find_slot(spurs, false);
  return s != nullptr ? s->entries[wid][spu].ctx : nullptr;
}

i32 spurs_pm_release_wid(u32 instance, u32 wid) {
  // 1.
  if (wid >= SPURS_WORKLOADS) return -1;
  slot_guard guard;
  pm_slot* s = find_slot(instance, false);
  if (s == nullptr) return 0;
  if (s->closing != 0 || s->running[wid] != 0) return -1;
  // 2.
  for (u32 spu = 0; spu < SPURS_MAX_SPUS; spu++) clear_entry(s, s->entries[wid][spu], spu);
  return 0;
}

void spurs_pm_slot_release(u32 instance) {
  // 1.
  host_word_lock(&g_slot_lock);
  pm_slot* s = find_slot(instance, false);
  if (s == nullptr || s->closing != 0) {
    host_word_unlock(&g_slot_lock);
    return;
  }
  s->closing = 1;
  while (s->busy != 0) host_word_cond_wait(&g_slot_cond, &g_slot_lock, -1);
  // 2.
  for (u32 wid = 0; wid < SPURS_WORKLOADS; wid++)
    for (u32 spu = 0; spu < SPURS_MAX_SPUS; spu++) {
      pm_entry& e = s->entries[wid][spu];
      host_word_lock(&e.lock);
      clear_entry(s, e, spu);
      host_word_unlock(&e.lock);
    }
  // 3.
  std::memset(static_cast<void*>(s), 0, sizeof *s);
  host_word_unlock(&g_slot_lock);
}

u32 spurs_taskset_real_policy_run(u32, u32, u32, u64, u32, u8*, u32) {
  spu_context* ctx = new_context();
  if (ctx != nullptr) {
    zero_context(ctx);
    free_context(ctx);
  }
  return 0xFFFFFFFF;
}

void spurs_pm_slots_reset() {
  for (pm_slot& s : g_slots)
    if (s.in_use != 0) spurs_pm_slot_release(s.instance);
  g_switches.reset();
}
