// Lookups of the dispatcher. The registry chain walk runs only on a miss of the
// per-thread caches, whose keys make stale entries invalid by themselves.
#include "spu/spu_lookup.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "host_thread_state.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_diag.h"
#include "spu/spu_registry.h"

namespace {

// In shadow mode a cache hit is checked against a full lookup and a difference is logged; unknown
// values of the switch mean on.
enum class dcache_mode { on, off, shadow };

env_switch_table<dcache_mode> g_mode;

dcache_mode mode() {
  return g_mode.get([] {
    const char* v = env_text("SPU_DISPATCH_CACHE");
    if (!v) return dcache_mode::on;
    if (std::strcmp(v, "0") == 0 || std::strcmp(v, "off") == 0) return dcache_mode::off;
    if (std::strcmp(v, "shadow") == 0) return dcache_mode::shadow;
    return dcache_mode::on;
  });
}

std::atomic<u32> g_serial{0};
// Only shadow mode counts, so these stay 0 in the other two modes.
std::atomic<u64> g_hits{0}, g_misses{0}, g_mismatches{0};
diag_budget g_mismatch_lines;

// A context gets its serial on its first cached lookup and keeps it. Zero means "none yet", which
// is why the loop skips 0 when the counter wraps. Keying entries by serial rather than by pointer
// keeps a new context at a reused address from matching old entries.
u32 serial_of(spu_context* ctx) {
  u32 s = ctx->dcache_serial;
  if (VM_LIKELY(s != 0)) return s;
  do s = g_serial.fetch_add(1, std::memory_order_relaxed) + 1;
  while (s == 0);
  ctx->dcache_serial = s;
  return s;
}

void count_lookup(bool hit) {
  u64 h = hit ? g_hits.fetch_add(1, std::memory_order_relaxed) + 1 : g_hits.load(std::memory_order_relaxed);
  u64 m = hit ? g_misses.load(std::memory_order_relaxed) : g_misses.fetch_add(1, std::memory_order_relaxed) + 1;
  // True once every 2^24 counted lookups, so a long shadow run prints its totals only now and
  // then.
  if (((h + m) & ((1ull << 24) - 1)) == 0)
    std::fprintf(stderr, "[spu-dcache] hits=%llu misses=%llu shadow_mismatches=%llu\n",
                 static_cast<unsigned long long>(h), static_cast<unsigned long long>(m),
                 static_cast<unsigned long long>(g_mismatches.load(std::memory_order_relaxed)));
}

// The stamp is the registry count plus one: a zeroed entry (stamp 0) cannot pass for a kept
// result, and registering more functions outdates every entry at once. That also makes it sound to
// keep null results. For a = 0x100 and image 1 the index is 0x40 ^ 0x1B1 = 0x1F1 before the mask.
spu_fn lookup_cache(host_thread_state* t, u32 a, i32 image) {
  u32 stamp = spu_registry_count() + 1;
  host_spu_lookup_entry& e = t->spu_lookup_cache[((a >> 2) ^ (static_cast<u32>(image) * 433u)) & (HOST_SPU_CACHE_ENTRIES - 1)];
  if (e.stamp == stamp && e.ls_addr == a && e.image_id == image) return e.fn;
  spu_fn fn = spu_lookup_function(a, image);
  e = {a, stamp, image, fn};
  return fn;
}

// A pending span is verified against the LS: every piece's bytes must be there.
void verify_span(spu_context* ctx, spu_code_span& span) {
  // A region index without a record leaves `same` false, so the span ends up refused.
  const spu_verified_region* r = spu_region_at(span.region_index);
  bool same = r != nullptr;
  for (u32 i = 0; same && i < r->piece_count; ++i)
    same = std::memcmp(ctx->ls_ptr + r->pieces[i].ls_addr, r->pieces[i].bytes, r->pieces[i].length) == 0;
  // 2 is verified, 3 is mismatched. Either verdict stands until a GET overlaps the span again, so
  // the compare is not repeated on each lookup.
  span.state = same ? 2 : 3;
}

spu_fn lookup_full(host_thread_state* t, spu_context* ctx, u32 a) {
  if (!ctx) return lookup_cache(t, a, 0);
  for (spu_code_span& span : ctx->spans) {
    // The test a < ls_base comes first so that the unsigned subtraction after it cannot wrap.
    if (span.image_id == 0 || a < span.ls_base || a - span.ls_base >= span.size) continue;
    if (span.state == 1) verify_span(ctx, span);
    // The LS holds something other than the region's code here, so the search ends instead of
    // falling through to the overlay or context image.
    if (span.state == 3) return nullptr;
    // Inside a resident span its image has the last word, even when the result is null.
    return lookup_cache(t, a, span.image_id);
  }
  // A miss in the overlay image is not final: code outside the overlay still belongs to the
  // context's own image.
  if (ctx->overlay_image != 0) {
    spu_fn fn = lookup_cache(t, a, ctx->overlay_image);
    if (fn) return fn;
  }
  return lookup_cache(t, a, ctx->resv.image_id);
}

}  // namespace

spu_fn spu_lookup_cache(u32 a, i32 image) { return lookup_cache(host_thread(), a, image); }

spu_fn spu_lookup_full(spu_context* ctx, u32 a) { return lookup_full(spu_thread(ctx), ctx, a); }

spu_fn spu_lookup_cached(spu_context* ctx, u32 a) { return spu_lookup_cached_on(spu_thread(ctx), ctx, a); }

namespace {

host_spu_dispatch_entry& dispatch_entry(host_thread_state* t, u32 serial, u32 a) {
  return t->spu_dispatch_cache[((a >> 2) ^ (serial * 433u)) & (HOST_SPU_CACHE_ENTRIES - 1)];
}

// An entry holds only while everything that could change the answer is unchanged: the registry
// count, the context's overlay generation and both image ids. An entry with a null fn counts as
// empty, which covers zeroed and dropped ones.
bool entry_valid(const host_spu_dispatch_entry& e, const spu_context* ctx, u32 serial, u32 a, u32 count) {
  return e.fn && e.serial == serial && e.ls_addr == a && e.registry_count == count && e.overlay_gen == ctx->overlay_gen &&
         e.image_id == ctx->resv.image_id && e.overlay_image == ctx->overlay_image;
}

// Everything but a plain hit: cache off, a context without its serial yet, shadow
// mode, a miss.
VM_NOINLINE spu_fn lookup_cached_slow(host_thread_state* t, spu_context* ctx, u32 a, dcache_mode m) {
  if (m == dcache_mode::off || !ctx) return lookup_full(t, ctx, a);
  u32 serial = serial_of(ctx);
  u32 count = spu_registry_count();
  host_spu_dispatch_entry& e = dispatch_entry(t, serial, a);
  if (entry_valid(e, ctx, serial, a, count)) {
    if (VM_UNLIKELY(m == dcache_mode::shadow)) {
      count_lookup(true);
      spu_fn full = lookup_full(t, ctx, a);
      if (full != e.fn) {
        g_mismatches.fetch_add(1, std::memory_order_relaxed);
        if (g_mismatch_lines.take(16))
          std::fprintf(stderr, "[spu-dcache] shadow mismatch img=%d ovl=%d task=%d lsa=0x%05X cached=%p full=%p\n",
                       ctx->resv.image_id, ctx->overlay_image, 0, a, reinterpret_cast<void*>(e.fn),
                       reinterpret_cast<void*>(full));
        // Dropping the entry makes the next lookup refill it, so one stale entry is reported once
        // rather than on each dispatch.
        e.fn = nullptr;
        return full;
      }
    }
    return e.fn;
  }
  if (VM_UNLIKELY(m == dcache_mode::shadow)) count_lookup(false);
  spu_fn fn = lookup_full(t, ctx, a);
  // Misses are not stored here; lookup_cache underneath already remembers them.
  if (fn) e = {fn, serial, a, count, ctx->overlay_gen, ctx->resv.image_id, ctx->overlay_image};
  return fn;
}

}  // namespace

spu_fn spu_lookup_cached_on(host_thread_state* t, spu_context* ctx, u32 a) {
  dcache_mode m = mode();
  // The inline path needs a serial already assigned. A context without one goes to
  // lookup_cached_slow, which assigns it.
  if (VM_LIKELY(m == dcache_mode::on && ctx != nullptr && ctx->dcache_serial != 0)) {
    const host_spu_dispatch_entry& e = dispatch_entry(t, ctx->dcache_serial, a);
    if (VM_LIKELY(entry_valid(e, ctx, ctx->dcache_serial, a, spu_registry_count()))) return e.fn;
  }
  return lookup_cached_slow(t, ctx, a, m);
}

void spu_overlay_stream_check(spu_context* ctx, u32 ea, const u8* dest, u32 length) {
  static diag_budget ovl_lines, no_span_lines;
  // dest must point into ctx's own LS; d is then the LS address the transfer wrote to.
  u32 d = static_cast<u32>(dest - ctx->ls_ptr);
  u64 e = static_cast<u64>(d) + length;
  // 1. Spans the transfer overlaps: the same source bytes at the same place only make
  // the span pending again; anything else frees it.
  for (spu_code_span& span : ctx->spans) {
    if (span.image_id == 0) continue;
    u64 end = static_cast<u64>(span.ls_base) + span.size;
    if (e <= span.ls_base || d >= end) continue;
    // For a span at LS 0x4000 loaded from EA 0x10000000, a GET to 0x4800 from 0x10000800 continues
    // the same code and only asks for a new check. Any other source EA means the code was
    // overwritten.
    if (d >= span.ls_base && ea == span.source_ea + (d - span.ls_base)) {
      if (span.state != 0) span.state = 1;
    } else {
      span.image_id = 0;
    }
    // Dispatch entries carry the generation, so this bump invalidates those cached for this
    // context.
    ctx->overlay_gen++;
  }
  // 2. Small transfers are data unless they come from a region's EA.
  if ((length < SPU_OVERLAY_MIN_STREAM || !spu_signatures_present()) && !spu_region_ea_present(ea)) return;
  // 3. The first matching record.
  u32 n = spu_region_count();
  for (u32 i = 0; i < n; ++i) {
    const spu_verified_region* r = spu_region_at(i);
    if (r->is_signature) {
      // The length test also guarantees that the 16 compared bytes were written by this transfer.
      if (length < SPU_OVERLAY_MIN_STREAM || std::memcmp(r->signature, dest, 16) != 0) continue;
      if (ctx->overlay_image != r->image_id) {
        ctx->overlay_image = r->image_id;
        ctx->overlay_gen++;
        if (ovl_lines.take(32))
          std::fprintf(stderr, "[spu-ovl] img=%d streamed overlay src=0x%08X -> LS 0x%05X size=%u -> resident ovl image %d%s\n",
                       ctx->resv.image_id, ea, d, length, r->image_id, " (sig match)");
      }
      // A signature match ends the search even when that overlay is already current.
      return;
    }
    if (r->ea != ea) continue;
    // A region that would run past the end of the LS gets no span.
    if (static_cast<u64>(d) + r->size > SPU_LS_SIZE) return;
    u32 state = 0;
    if (r->piece_count > 0) {
      // A region with pieces counts only at its own LS base. A later record may share the EA, so
      // the search goes on.
      if (d != r->ls_base) continue;
      // Pending: the bytes are compared at the first lookup inside the span, not now, since this
      // GET may bring only part of the region.
      state = 1;
    }
    // 4. A span for it: free, or the one at the same base.
    for (spu_code_span& span : ctx->spans) {
      // Takes the first slot that is free or already describes code at this base; other resident
      // code is left in place.
      if (span.image_id != 0 && span.ls_base != d) continue;
      span = {d, r->size, ea, r->image_id, state, i};
      ctx->overlay_gen++;
      return;
    }
    if (no_span_lines.take(8)) std::fprintf(stderr, "[spu-ovl] no free resident code span for image %d\n", r->image_id);
    return;
  }
}

spu_dcache_stats spu_dcache_stats_get() {
  return {g_hits.load(), g_misses.load(), g_mismatches.load()};
}

// g_serial keeps counting, so contexts that already have a serial stay distinct from later ones.
void spu_lookup_reset_for_tests() {
  host_thread_state* t = host_thread();
  std::memset(t->spu_lookup_cache, 0, sizeof(t->spu_lookup_cache));
  std::memset(t->spu_dispatch_cache, 0, sizeof(t->spu_dispatch_cache));
  g_mode.reset();
  g_hits = 0;
  g_misses = 0;
  g_mismatches = 0;
}
