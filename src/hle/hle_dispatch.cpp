// ppu_hle_call: pre-hooks, the TOC spill, the per-thread cache over the override table
// and the main registry, the handler call and the TOC restore.
#include "hle/hle_internal.h"
#include "ppu/ftab.h"
#include "ppu/call_hooks.h"
#include "ppu/ftrace.h"
#include "ppu/milestone.h"

namespace {

// Step 1: the pre-hook of nid, if any. True when it completed the call.
VM_NOINLINE bool hle_run_prehook(u32 nid, ppu_context* ctx) {
  // The top six bits of the hash give a home slot from 0 to 63. ppu_hle_call tests the same slot
  // first, so the two shifts must stay equal.
  u32 home = hle_hash(nid) >> 26;
  for (u32 i = 0; i < HLE_PREHOOK_SLOTS; i++) {
    const hle_prehook_slot& slot = ppu_hle_prehook_table[(home + i) % HLE_PREHOOK_SLOTS];
    // Linear probing, wrapping from slot 63 to 0: an empty slot proves that the NID has no hook,
    // so a slot must not be emptied in the middle of a run.
    if (slot.hook == nullptr) return false;
    if (slot.nid != nid) continue;
    u64 r1 = ctx->gpr[1];
    u64 r2 = ctx->gpr[2];
    // On zero, nothing is put back: register changes made by the hook stay and are what the normal
    // path then sees.
    if (slot.hook(ctx) == 0) return false;
    ctx->gpr[2] = r2;
    vm_write64(static_cast<u32>(r1 + HLE_TOC_SLOT), r2);
    return true;
  }
  return false;
}

// Step 5.2: a cache miss searches both tables and refills the entry.
VM_NOINLINE void hle_cache_fill(host_hle_cache_entry* e, u32 nid, u32 ovr_count, u32 main_count) {
  // If both rows stay at -1, the entry still records the NID, so an unresolved call does not
  // search the tables again each time.
  e->override_row = -1;
  e->main_row = -1;
  for (u32 i = 0; i < ovr_count; i++) {
    if (ppu_hle_override_table[i].nid == nid) {
      e->override_row = static_cast<i32>(i);
      break;
    }
  }
  // An override shadows a main row with the same NID, so the main registry is searched only when
  // no override matched.
  if (e->override_row < 0) {
    for (u32 i = 0; i < main_count; i++) {
      if (ppu_hle_main_registry[i].nid == nid) {
        e->main_row = static_cast<i32>(i);
        break;
      }
    }
  }
  e->nid = nid;
  // The counts date the entry: a row registered later changes a count and forces a new search.
  e->override_count = ovr_count;
  e->main_count = main_count;
}

// The milestone key of a call that reached a row.
VM_NOINLINE void hle_milestone(const char* name) { milestone_hit("hle:%s", name ? name : "?"); }

// Step 7: the call as a kind-15 span.
VM_NOINLINE void hle_record_span(u32 nid, u32 tid, u32 lr, u64 start) {
  ps3_ftrace_span_slot(FTRACE_HLE_CALL, nid, lr, tid, start, ps3_ftrace_now());
}

}  // namespace

void ppu_hle_call(u32 nid, ppu_context* ctx) {
  const u32 hash = hle_hash(nid);
  if (VM_UNLIKELY(ppu_hle_prehook_table[hash >> 26].hook != nullptr) && hle_run_prehook(nid, ctx)) return;

  // Read after the pre-hook and before any handler, which may change the registers through ctx;
  // the closing restore depends on these copies.
  const u64 saved_r1 = ctx->gpr[1];
  const u64 saved_r2 = ctx->gpr[2];
  const u32 toc_slot = static_cast<u32>(saved_r1 + HLE_TOC_SLOT);
  host_thread_state* s = host_thread();
  const hle_switches& sw = hle_sw();
  const bool tracing = ps3_ftrace_recording();
  u64 start = 0;
  u32 lr = 0;
  if (VM_UNLIKELY(tracing)) {
    start = ps3_ftrace_now();
    lr = lo32(ctx->lr);
  }

  if (void (*pump)() = g_ppu_call_hooks.pump_handlers) pump();
  if (auto note = g_ppu_call_hooks.note_call_site)
    note(ctx, ppu_guest_fn_of_host_ra(reinterpret_cast<u64>(VM_RETURN_ADDRESS())));
  if (VM_UNLIKELY(nid == HLE_NID_GCM_SET_TILE || nid == HLE_NID_GCM_SET_FLIP || nid == HLE_NID_PROCESS_EXIT))
    hle_default_reports(nid, ctx, sw);
  // A call answered here skips the spill and the lookup but still goes through the restore at
  // close.
  if (VM_UNLIKELY(sw.diag) && hle_diag_before(nid, ctx, sw)) goto close;

  if (!sw.nospill) vm_write64(toc_slot, saved_r2);

  {
    const u32 ovr_count = ppu_hle_override_count_;
    const u32 main_count = ppu_hle_main_ready ? ppu_hle_main_count : 0;
    host_hle_cache_entry* e = &s->hle_cache[hash >> 22];
    // The top ten bits of the hash pick the entry, so NIDs that share them evict each other. With
    // both tables empty the counts cannot vouch for an entry, so it is always refilled.
    if (VM_UNLIKELY(e->nid != nid || e->override_count != ovr_count || e->main_count != main_count ||
                    (ovr_count | main_count) == 0))
      hle_cache_fill(e, nid, ovr_count, main_count);

    if (e->override_row >= 0) {
      const hle_override_row& row = ppu_hle_override_table[e->override_row];
      if (VM_UNLIKELY(milestone_on())) hle_milestone(row.name);
      // Override rows are numbered after the main rows so that the notes cannot collide: override
      // row 2 is noted as 4098.
      if (VM_UNLIKELY(row.handler == hle_transitional_ctx))
        hle_transitional_note(HLE_MAIN_ROWS + static_cast<u32>(e->override_row), row.name);
      row.handler(ctx);
    } else if (e->main_row >= 0 && ppu_hle_main_registry[e->main_row].handler != nullptr) {
      const hle_main_row& row = ppu_hle_main_registry[e->main_row];
      if (VM_UNLIKELY(milestone_on())) hle_milestone(row.name);
      if (VM_UNLIKELY(row.handler == hle_transitional)) hle_transitional_note(static_cast<u32>(e->main_row), row.name);
      if (VM_UNLIKELY(sw.top_seconds > 0)) hle_top_count(nid, row.name, ctx, sw.top_seconds);
      // Handlers with floating-point parameters read them from the current context.
      ppu_context* outer = s->current_ctx;
      // Set only around the handler and then put back, so a nested firmware call leaves the outer
      // call's context in place.
      s->current_ctx = ctx;
      const u64* g = ctx->gpr;
      u64 result = row.handler(g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10]);
      s->current_ctx = outer;
      // The returned value wins over anything the handler wrote to r3 through the context.
      ctx->gpr[3] = result;
      if (VM_UNLIKELY(sw.ptrcheck)) hle_ptrcheck(nid, row.name, result);
    } else {
      hle_unresolved_step(nid, ctx, sw);
    }
  }

close:
  ctx->gpr[2] = saved_r2;
  // Uses the slot computed from the saved r1, so a handler that moved r1 does not redirect the
  // write. It happens even with nospill, which drops only the early spill.
  vm_write64(toc_slot, saved_r2);
  // Tests the state sampled at entry, so recording switched on during the call cannot produce a
  // span with a start of 0.
  if (VM_UNLIKELY(tracing)) hle_record_span(nid, static_cast<u32>(ctx->thread_id), lr, start);
}
