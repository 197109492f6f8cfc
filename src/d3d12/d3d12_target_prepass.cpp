// The surface-invalidation drain and the target pre-pass. Pre-pass steps per record, in
// order: 1 depth targets (found and refreshed, grown in place to the clip size, or made
// in a free or least recently used slot); 2 the units' depth targets forgotten; 3 colour
// and MRT targets with their write-back flags and the depth targets they replace;
// 4 depth read as colour (a depth-view colour target for A8R8G8B8 units).
#include "d3d12/d3d12_target_prepass.h"

#include <cstring>

#include "d3d12/d3d12_target.h"
#include "gcm/gcm.h"
#include "gcm/gcm_reports.h"

namespace {

// Prepares the tables in g_d3d12_targets for a replay, before its first draw.
// d3d12_targets_frame_begin clears the marks, releases targets whose guest memory was invalidated,
// then walks the records in order, finding or creating what each one draws into or samples. Depth
// targets are stamped with the current render count as they are used, which protects them from
// eviction and from being dropped as stale while later records are processed. The pre-pass also
// writes its results into the records: the depth target each unit samples and, for some formats,
// the colour target that will hold a converted copy.
d3d12_target_tables& T() { return g_d3d12_targets; }

// Compares two half-open ranges in 64 bits, so a range ending at the top of the address space does
// not wrap. An unknown size of 0 counts as one byte. A target at 0x1000 of 0x100 bytes meets a
// range starting at 0x10FF but not one at 0x1100.
bool intersects(u32 start, u32 bytes, u32 offset, u32 size) {
  const u64 end = u64{start} + (bytes != 0 ? bytes : 1);
  return u64{offset} < end && start < u64{offset} + size;
}

void refresh_depth(depth_target_entry& e) {
  d3d12_backend_state& s = g_d3d12;
  e.last_use = s.render_count;
  // The use mark above is set on each call, but the guest memory is hashed at most once per
  // present.
  if (e.write_serial == s.present_serial) return;
  // Four bytes per pixel, computed in 64 bits and capped so that a huge size cannot wrap to a
  // small one: 1280x720 gives 3686400.
  const u64 bytes = u64{e.guest_width} * e.guest_height * 4;
  e.byte_size = bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(bytes);
  d3d12_target_content_hash(e.location, e.offset, e.byte_size, &e.hashed_address, &e.hashed_length, &e.content_hash);
  e.write_serial = e.validation_serial = s.present_serial;
  e.write_gen = cellGcm_2d_write_gen();
}

// The heap is made on first need and kept. Its handle is stored only on success, so a failure is
// tried again with the next target.
bool depth_heap_ready(d3d12_backend_state& s) {
  if (T().depth_dsv_heap != 0) return true;
  d3d12_handle h = 0;
  if (g_d3d12_device->create_heap(s.device, D3D12_DH_DSV, D3D12_DEPTH_TARGETS, false, &h) != D3D12_OK) return false;
  T().depth_dsv_heap = h;
  return true;
}

// Creates the depth texture of slot i at the guest size; false leaves the slot free.
bool create_depth(d3d12_backend_state& s, u32 i, u32 offset, u8 location, u32 gw, u32 gh) {
  const d3d12_device_ops& dev = *g_d3d12_device;
  depth_target_entry& e = T().depth[i];
  if (e.resource != 0) {
    d3d12_target_release_object(e.resource);
    e.resource = 0;
    // The colour view at the old address was made to the old texture's size, so it goes as well.
    // This lookup needs the old offset and location and must come before the entry is wiped.
    const i32 view = d3d12_colour_target_find(e.offset, e.location);
    if (view >= 0 && T().colour[view].depth_view != 0) d3d12_colour_target_release(static_cast<u32>(view));
  }
  // Wiping resets cleared and write_count, so the new texture is cleared on its first bind in pass
  // 2.
  e = {};
  if (!depth_heap_ready(s)) return false;
  u32 hw = gw, hh = gh;
  // Surfaces with a side under 32 keep their guest size, as do all of them at a 1:1 or unset
  // scale.
  if (s.scale.den != 0 && s.scale.num != s.scale.den && gw >= 32 && gh >= 32) {
    hw = d3d12_scaled_side(gw, s.scale);
    hh = d3d12_scaled_side(gh, s.scale);
  }
  d3d12_handle res = 0;
  // The typeless format lets one texture carry a depth view and separate shader views of its depth
  // and its stencil.
  const d3d12_texture_desc td = {hw, hh, 1, 1, D3D12_FMT_R24G8_TYPELESS, D3D12_RES_ALLOW_DEPTH_STENCIL, D3D12_ST_DEPTH_WRITE,
                                 D3D12_CLEAR_DEPTH_ONE};
  if (dev.create_texture(s.device, td, &res) != D3D12_OK || res == 0) return false;
  e.resource = res;
  e.offset = offset;
  e.guest_width = gw;
  e.guest_height = gh;
  e.host_width = hw;
  e.host_height = hh;
  e.location = location;
  e.state = D3D12_ST_DEPTH_WRITE;
  // This value cannot equal the fresh write_count of 0, so a conversion is due before the first
  // read through a colour copy.
  e.converted_count = 0xFFFFFFFFu;
  refresh_depth(e);
  dev.create_dsv(s.device, res, T().depth_dsv_heap, i);
  if (s.srv_heap != 0) {
    // Slot i takes two neighbouring views, depth then stencil: slot 3 uses the base plus 6 and
    // plus 7. The conversion's descriptor table relies on this layout.
    dev.create_srv(s.device, res, D3D12_FMT_R24_UNORM_X8_TYPELESS, s.srv_heap, D3D12_DEPTH_TARGET_SRV_BASE + 2 * i);
    dev.create_srv(s.device, res, D3D12_FMT_X24_TYPELESS_G8_UINT, s.srv_heap, D3D12_DEPTH_TARGET_SRV_BASE + 2 * i + 1);
  }
  d3d12_set_object_name(res, "ds 0x%08X %ux%u", offset, gw, gh);
  return true;
}

bool needs_depth(const rsx_draw_record& r) {
  if (r.guest_shaders == 0 || r.zeta_offset == 0) return false;
  if (r.depth_only != 0) return true;
  // A zeta surface at the colour target's own address gets no depth target. A clear asks for one
  // whichever bits it clears.
  return r.zeta_offset != r.colour_target_offset && (r.is_clear != 0 || (r.depth_stencil_key & 0x23) != 0);
}

// Steps 3 c and d for a target the record writes colour into.
void colour_written(i32 n, u32 offset, u8 location) {
  d3d12_backend_state& s = g_d3d12;
  if (n >= 0) {
    colour_target_entry& e = T().colour[n];
    if (e.location == D3D12_LOC_MAIN && e.format == D3D12_FMT_R8G8B8A8_UNORM && !(e.guest_width == 1 && e.guest_height == 1)) {
      e.write_back = 1;
      // One side of 64 or more is enough to request the readback: 64x1 does, 63x63 does not.
      if (e.guest_width > 63 || e.guest_height > 63) T().frame_needs_main_readback = true;
    }
  }
  // Colour written at a depth target's address replaces it. One refreshed in this present or used
  // in this render is kept, since records of this replay may depend on it.
  const i32 d = d3d12_depth_target_find(offset, location);
  if (d >= 0 && T().depth[d].write_serial != s.present_serial && T().depth[d].last_use != s.render_count)
    d3d12_depth_target_release(static_cast<u32>(d));
}

}  // namespace

bool d3d12_record_writes_colour(const rsx_draw_record& r) {
  return r.is_clear != 0 ? (r.clear_mask & 0xF0) != 0 : r.colour_write_mask != 0;
}

void d3d12_targets_clear_used() {
  for (colour_target_entry& e : T().colour) e.used = 0;
  for (cube_composite_entry& e : T().cubes) e.used = 0;
  for (mip_chain_entry& e : T().mips) e.used = 0;
  T().frame_needs_main_readback = false;
}

void d3d12_drain_surface_invalidations() {
  u8 location = 0;
  u32 offset = 0, size = 0;
  while (cellGcm_pop_surface_inval(&location, &offset, &size)) {
    // An invalidation without an offset or a size is dropped rather than matched against the
    // targets.
    if (offset == 0 || size == 0) continue;
    for (u32 i = 0; i < T().colour_count && i < D3D12_COLOUR_TARGETS; ++i) {
      const colour_target_entry& e = T().colour[i];
      if (e.resource != 0 && e.location == location && intersects(e.offset, e.byte_size, offset, size))
        d3d12_colour_target_release(i);
    }
    for (u32 i = 0; i < T().depth_count && i < D3D12_DEPTH_TARGETS; ++i) {
      const depth_target_entry& e = T().depth[i];
      if (e.resource != 0 && e.location == location && intersects(e.offset, e.byte_size, offset, size))
        d3d12_depth_target_release(i);
    }
  }
}

i32 d3d12_depth_target_prepare(const rsx_draw_record& r) {
  d3d12_backend_state& s = g_d3d12;
  const i32 found = d3d12_depth_target_find(r.zeta_offset, r.zeta_location);
  // Without a clip size there is nothing to create or grow to, so an existing target is refreshed
  // and returned as it is.
  if (r.clip_width == 0 || r.clip_height == 0) {
    if (found >= 0) refresh_depth(T().depth[found]);
    return found;
  }
  if (found >= 0) {
    depth_target_entry& e = T().depth[found];
    refresh_depth(e);
    if (e.guest_width >= r.clip_width && e.guest_height >= r.clip_height) return found;
    // Each side takes the larger value, so a target never shrinks: 1280x720 with a 640x1024 clip
    // becomes 1280x1024. Surfaces alternating between two sizes thus settle on one texture.
    // Growing makes a new texture, and the old contents are not copied.
    const u32 gw = e.guest_width > r.clip_width ? e.guest_width : r.clip_width;
    const u32 gh = e.guest_height > r.clip_height ? e.guest_height : r.clip_height;
    if (!create_depth(s, static_cast<u32>(found), r.zeta_offset, r.zeta_location, gw, gh)) {
      // The old target is gone and nothing took its place, so the filter is rebuilt without it.
      d3d12_depth_filter_rebuild();
      return -1;
    }
    d3d12_depth_filter_add(static_cast<u32>(found));
    return found;
  }
  i32 slot = -1;
  bool evicted = false;
  for (u32 i = 0; i < D3D12_DEPTH_TARGETS && slot < 0; ++i)
    if (T().depth[i].resource == 0) slot = static_cast<i32>(i);
  if (slot < 0) {
    for (u32 i = 0; i < D3D12_DEPTH_TARGETS; ++i) {
      const depth_target_entry& e = T().depth[i];
      // Targets used in this render are not candidates, because earlier records of the same replay
      // still need them. If that rules out all slots, the record goes without a depth target.
      if (e.last_use == s.render_count) continue;
      if (slot < 0 || e.last_use < T().depth[slot].last_use) slot = static_cast<i32>(i);
    }
    if (slot < 0) return -1;
    evicted = true;
  }
  const bool made = create_depth(s, static_cast<u32>(slot), r.zeta_offset, r.zeta_location, r.clip_width, r.clip_height);
  // An eviction removes an address from the table, which calls for a rebuild; filling a free slot
  // only adds one.
  if (evicted || !made) d3d12_depth_filter_rebuild();
  else d3d12_depth_filter_add(static_cast<u32>(slot));
  return made ? slot : -1;
}

void d3d12_target_prepass(d3d12_backend_state& s) {
  const u32 n = s.record_count < D3D12_RECORDS_MAX ? s.record_count : D3D12_RECORDS_MAX;
  for (u32 i = 0; i < n; ++i) {
    rsx_draw_record& r = s.records[i];
    // 1.
    if (needs_depth(r)) d3d12_depth_target_prepare(r);
    // 2.
    for (i32& d : r.unit_depth_target) d = -1;
    // Such a record has had its unit table reset above but needs no offscreen targets.
    if (r.guest_shaders == 0) continue;
    // 3.
    const bool writes = d3d12_record_writes_colour(r);
    if (r.depth_only == 0) {
      if (r.colour_target_offset != 0) {
        bool large = false;
        d3d12_colour_target_prepare(r.colour_target_offset, r.clip_width, r.clip_height, r.surface_format, r.colour_location,
                                    r.colour_pitch, writes, &large);
        if (large) T().frame_needs_main_readback = true;
      }
      const u8 locations[3] = {r.colour_b_location, r.colour_c_location, r.colour_d_location};
      const u32 pitches[3] = {r.colour_b_pitch, r.colour_c_pitch, r.colour_d_pitch};
      for (u32 m = 0; m < 3; ++m) {
        if (r.mrt_offsets[m] == 0) continue;
        const i32 t = d3d12_offscreen_rt_create(r.mrt_offsets[m], r.clip_width, r.clip_height, r.surface_format, locations[m],
                                                false);
        if (t >= 0) {
          // Only this one value of the surface format's bits 8 to 11 marks the target as swizzled:
          // 0x228 does, 0x128 does not.
          T().colour[t].swizzled = (r.surface_format & 0xF00) == 0x200 ? 1 : 0;
          if (pitches[m] != 0) T().colour[t].pitch = pitches[m];
        }
        if (writes) colour_written(t, r.mrt_offsets[m], locations[m]);
      }
    }
    // 4. Until the texture pass fills the unit tables in pass 1, the pre-pass names the
    // depth target (and its depth view) a unit samples.
    if (r.is_clear != 0) continue;
    for (u32 u = 0; u < D3D12_TEXTURE_UNITS; ++u) {
      const i32 d = d3d12_depth_target_for_unit(r, u);
      if (d < 0) continue;
      depth_target_entry& de = T().depth[d];
      // The mark keeps the sampled target from being evicted by a later record's depth target.
      de.last_use = s.render_count;
      r.unit_depth_target[u] = d;
      const bound_texture_unit& t = r.textures[u];
      // The mask removes bits 0x20 and 0x40, so 0xA5 and 0xE5 match as well as 0x85. The colour
      // target takes the depth target's guest size, and naming it here is what makes pass 2
      // convert instead of sampling the depth directly.
      if ((t.format & 0x9F) == 0x85)
        r.unit_colour_target[u] = d3d12_offscreen_rt_create(t.offset, de.guest_width, de.guest_height, 8, t.location, true);
    }
  }
}

void d3d12_targets_frame_begin(d3d12_backend_state& s) {
  // The order matters: the pre-pass sets the readback flag that the first call clears, and the
  // drain must release dead targets before the pre-pass could find and reuse them.
  d3d12_targets_clear_used();
  d3d12_drain_surface_invalidations();
  d3d12_target_prepass(s);
}
