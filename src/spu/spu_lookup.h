// The context-aware lookups of the dispatcher, with the two per-thread caches, and the
// recognition of overlay code that DMA GETs stream into a local store.
#pragma once
#include "host_thread_state.h"
#include "spu_entry.h"

// The per-thread lookup cache over spu_lookup_function (empty results kept too).
spu_fn spu_lookup_cache(u32 a, i32 image);
// Resident spans, then the overlay image, then the context's image. The context-taking
// lookups use the caches of spu_thread(ctx): only the thread running ctx calls them.
spu_fn spu_lookup_full(spu_context* ctx, u32 a);
// The dispatch cache (SPU_DISPATCH_CACHE: on, "0"/"off", "shadow") over spu_lookup_full.
spu_fn spu_lookup_cached(spu_context* ctx, u32 a);
// The same on the block t the caller already holds.
spu_fn spu_lookup_cached_on(host_thread_state* t, spu_context* ctx, u32 a);
// Called by every DMA GET into the context's LS.
void spu_overlay_stream_check(spu_context* ctx, u32 ea, const u8* dest, u32 length);

// Dispatch-cache counters of the process.
struct spu_dcache_stats {
  u64 hits;
  u64 misses;
  u64 shadow_mismatches;
};
spu_dcache_stats spu_dcache_stats_get();

// Tests: empties the calling thread's caches and re-reads SPU_DISPATCH_CACHE.
void spu_lookup_reset_for_tests();
