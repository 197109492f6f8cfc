// The present gate: whether the records captured for a flipped frame are replayed, and
// whether the replay presents; the drop statistics.
#include <cstdio>

#include "d3d12/d3d12.h"
#include "d3d12/d3d12_state.h"
#include "gcm/gcm.h"
#include "gcm/gcm_limits.h"
#include "gcm/gcm_pacing.h"
#include "gcm/gcm_reports.h"

namespace {

// The offset of the display buffer last flipped to; 0 when that buffer is not set.
u32 gcm_display_offset() {
  // Zero-initialised and read only when the lookup succeeds, so an unset buffer and a buffer at
  // offset 0 both come back as 0.
  gcm_display_buffer b{};
  return gcm_display_buffer_get(cellGcmGetCurrentDisplayBufferId(), &b) ? b.offset : 0;
}

// A clear does not count as drawing, even when its target offset matches.
bool draws_to(const rsx_draw_record& r, u32 offset) { return !r.is_clear && r.colour_target_offset == offset; }

// VP_SUBMIT's routing listing of one gate call with n records, on standard error.
void submit_listing(const d3d12_backend_state& s, u32 n, bool has_display) {
  u32 vp = 0, not_vp = 0, onscreen = 0, offscreen = 0, clears = 0;
  u32 targets[D3D12_SUBMIT_TARGETS], counts[D3D12_SUBMIT_TARGETS], distinct = 0;
  for (u32 i = 0; i < n; ++i) {
    const rsx_draw_record& r = s.records[i];
    if (r.is_clear) {
      ++clears;
      continue;
    }
    ++(r.guest_shaders ? vp : not_vp);
    ++(r.colour_target_offset == 0 ? onscreen : offscreen);
    // Linear search over the targets met so far. Once D3D12_SUBMIT_TARGETS distinct offsets are
    // held, a further one gets no entry in the targets line, though its draws still count in the
    // totals above.
    u32 t = 0;
    while (t < distinct && targets[t] != r.colour_target_offset) ++t;
    if (t == distinct && distinct < D3D12_SUBMIT_TARGETS) {
      targets[distinct] = r.colour_target_offset;
      counts[distinct++] = 0;
    }
    if (t < distinct) ++counts[t];
  }
  std::fprintf(stderr, "[PRESENTGATE] is_vp=%u not_vp=%u%c", vp, not_vp, '\n');
  std::fprintf(stderr, "[PRESENTGATE] targets:");
  for (u32 t = 0; t < distinct; ++t) std::fprintf(stderr, " 0x%08X x%u", targets[t], counts[t]);
  std::fprintf(stderr, "\n");
  std::fprintf(stderr,
               "[PRESENTGATE] records=%u onscreen=%u offscreen=%u clears=%u has_display=%d seen_content=%d -> "
               "render_frame=%s\n",
               n, onscreen, offscreen, clears, has_display ? 1 : 0, s.seen_content ? 1 : 0,
               has_display && s.backend_ready ? "YES" : "SKIPPED");
}

// A configured address of 0 falls back to GCM_LOCAL_ADDRESS; the size has no fallback and is
// passed on even when it is 0.
void gcm_local_window(u32* address, u32* size) {
  *address = g_gcm_config.local_address != 0 ? g_gcm_config.local_address : GCM_LOCAL_ADDRESS;
  *size = g_gcm_config.local_size;
}

}  // namespace

// The gate reads flip count, display offset and remap reset through this table rather than by
// direct calls, so replacing an entry changes what it sees.
d3d12_gcm_view g_d3d12_gcm = {cellGcm_flip_request_count, gcm_display_offset, cellGcm_tex_remap_reset,
                              cellGcm_current_scanout, gcm_local_window};

void d3d12_present_gate() {
  d3d12_backend_state& s = g_d3d12;
  const d3d12_switches& sw = d3d12_switch_values();
  // 1. Blink diagnostics.
  if (sw.blink_dbg)
    std::printf("[PRESENT] draws=%u clears_since_last=%u clear_presents=%u\n", s.record_count, s.clears_since_present,
                s.clear_presents);
  // Reset ahead of the early return below, so the count runs from one gate call to the next even
  // when this call replays nothing.
  s.clears_since_present = 0;
  // 2. A clear already presented this flip: its records wait for the next frame.
  const u32 f = g_d3d12_gcm.flip_request_count();
  // Leaves before any statistic moves, so such a flip is not counted in stats.flips either.
  if (s.clear_presents > 0 && f == s.clear_present_flip_count) return;
  // 3-4. Does the frame draw to the on-screen target?
  const u32 n = s.record_count < D3D12_RECORDS_MAX ? s.record_count : D3D12_RECORDS_MAX;
  bool has_display = false;
  if (n == 0) {
    // Until a frame with content has been seen, an empty frame still presents; afterwards an empty
    // frame is skipped unless guest_fb forces it.
    has_display = !s.seen_content;
  } else {
    for (u32 i = 0; i < n && !has_display; ++i) has_display = draws_to(s.records[i], 0);
  }
  // Forced after the scan and for empty frames too, so with guest_fb step 9 returns only when the
  // backend is not ready.
  if (sw.guest_fb) has_display = true;
  // The n > 0 test matters: without it the first empty frame presented at start would set
  // seen_content and end the presenting of empty frames.
  if (n > 0 && has_display) s.seen_content = true;
  // 5-6. Statistics.
  ++s.stats.flips;
  const u32 display = g_d3d12_gcm.current_display_offset();
  s.stats.last_display_offset = display;
  if (has_display && s.backend_ready) {
    ++s.stats.rendered;
  } else if (s.backend_ready && n > 0) {
    // Counts frames that have records but no draw to offset 0. They are still replayed below, only
    // without a present.
    ++s.stats.deferred_no_offset0_draw;
    bool flipped = false;
    // Tells whether such a frame drew to the buffer being flipped to. A display offset of 0 skips
    // the scan, since has_display being false already rules out a draw to offset 0.
    for (u32 i = 0; i < n && display != 0 && !flipped; ++i) flipped = draws_to(s.records[i], display);
    if (flipped) ++s.stats.with_draw_to_flipped_buffer;
  }
  // 7.
  d3d12_drop_stats();
  // 8. Routing diagnostics for the first VP_SUBMIT calls with records.
  if (n > 0 && s.submit_listings < sw.vp_submit) {
    // Only calls with records use up the listing allowance, so empty frames at start do not
    // consume it.
    ++s.submit_listings;
    submit_listing(s, n, has_display);
  }
  // 9. Nothing to do.
  if (!s.backend_ready || (n == 0 && !has_display)) return;
  // 10-11.
  if (sw.tex_remap != 0 && g_d3d12_gcm.tex_remap_reset) g_d3d12_gcm.tex_remap_reset();
  // The replay runs either way, and this flag alone withholds the present. It is set back to true
  // afterwards so that a later render_frame from elsewhere is not left with presenting off.
  s.present_enable = has_display;
  render_frame();
  s.present_enable = true;
}

void d3d12_drop_stats() {
  const d3d12_stats& t = g_d3d12.stats;
  const u64 every = d3d12_switch_values().drop_stats_every;
  // The zero test must come first, as it also guards the modulo. With every = 60 the line can
  // appear at flips 60, 120 and so on, because the gate advances flips before calling here.
  if (every == 0 || t.flips % every != 0) return;
  // Values and names are paired by position and the print loop has a fixed bound of 6, so a new
  // counter needs a change in all three places.
  const u64 drops[] = {t.not_ready, t.bad_count, t.no_vp_resources, t.prim_unwired, t.upload_empty, t.records_full};
  const char* names[] = {"not_ready", "bad_count", "no_vp_resources", "prim_unwired", "upload_empty", "records_full"};
  // Deferred frames and fallback pixel shaders also trigger the line, although they are printed
  // separately from the drops array.
  bool any = t.deferred_no_offset0_draw != 0 || t.vp_fallback_ps != 0;
  for (u64 d : drops) any = any || d != 0;
  if (!any) return;
  using ull = unsigned long long;
  std::printf("[D3D12 drops] flips=%llu rendered=%llu deferred_no_offset0_draw=%llu (with_draw_to_flipped_buffer=%llu "
              "last_display_offset=0x%X) draw_calls=%llu",
              static_cast<ull>(t.flips), static_cast<ull>(t.rendered), static_cast<ull>(t.deferred_no_offset0_draw),
              static_cast<ull>(t.with_draw_to_flipped_buffer), t.last_display_offset, static_cast<ull>(t.draw_calls));
  for (u32 i = 0; i < 6; ++i) std::printf(" %s=%llu", names[i], static_cast<ull>(drops[i]));
  std::printf(" vp_guest_fp=%llu vp_fallback_ps=%llu\n", static_cast<ull>(t.vp_guest_fp), static_cast<ull>(t.vp_fallback_ps));
  // Pushes the line out at once when stdout is buffered into a file or pipe.
  std::fflush(stdout);
}
