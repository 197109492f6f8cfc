// The render-target tables. Lookups go through a filter bit of the offset hash (and, for
// colour targets, a hint) before any scan, so a miss costs one load. Every release of a
// host object bumps srv_generation and goes through the deferred-release list of the
// current back buffer, which synchronises with the GPU first when it is full.
#include "d3d12/d3d12_target.h"

#include <cstdio>
#include <cstring>

#include "d3d12/d3d12_content_hash.h"
#include "gcm/gcm.h"
#include "gcm/gcm_reports.h"
#include "ppu/env_switch.h"
#include "ppu/vm.h"

// Maps guest surfaces, keyed by offset and location, to host textures and judges whether each
// still mirrors guest memory. A record's colour target goes through prepare into create, which
// refreshes a match, replaces a resized one or takes a free or old slot. Texture units then look
// up depth targets, mip chains and composites by the same key. The tables here are shared by all
// of it, while present_serial, render_count and the command list come from g_d3d12. Filter, hints
// and counts mirror the live slots, so a slot change has to end in a filter add or a rebuild.
d3d12_target_tables g_d3d12_targets;

namespace {

// The IO map is resolved per 1 MiB page: an address obtained from it holds only up to the next
// multiple of this size.
constexpr u32 k_io_page = 0x100000;
constexpr u32 k_local_size = 0x10000000;

struct target_switches {
  bool force_rgba8;  // RT_FORCE_RGBA8
};
env_switch_table<target_switches> g_switches;
const target_switches& sw() {
  return g_switches.get([] { return target_switches{env_u32("RT_FORCE_RGBA8", 0, 0) != 0}; });
}

d3d12_target_tables& T() { return g_d3d12_targets; }

bool filter_bit(const u64* words, u32 word, u32 bit) { return (words[word] >> bit & 1) != 0; }

// The hash's top 5 bits pick the word, the next 6 the bit, and the top 12 the hint. Offset 0x100
// hashes to 0x9E3779B1: word 19, bit 49, hint 2531. Hints store i + 1 so that 0 can mean none.
void colour_filter_add(u32 i) {
  d3d12_target_tables& t = T();
  const u32 w = d3d12_target_offset_hash(t.colour[i].offset);
  t.colour_filter[w >> 27] |= u64{1} << ((w >> 21) & 63);
  t.colour_hint[w >> 20] = i + 1;
  if (t.colour_count < i + 1) t.colour_count = i + 1;
}

// Multiplies in 64 bits and saturates; initial_content_allowed takes the saturated value as a
// reason to skip the upload.
u32 byte_size_of(u32 width, u32 height, u32 format) {
  const u64 n = u64{width} * height * d3d12_target_bytes_per_pixel(format);
  return n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(n);
}

// Host side of a guest side under the resolution scale (sides below 32 stay unscaled).
void host_size(u32 gw, u32 gh, u32* hw, u32* hh) {
  const d3d12_scale sc = g_d3d12.scale;
  // Both sides must reach 32, so 64x16 keeps both sides unscaled. A zero denominator also means no
  // scaling.
  if (sc.den != 0 && sc.num != sc.den && gw >= 32 && gh >= 32) {
    *hw = d3d12_scaled_side(gw, sc);
    *hh = d3d12_scaled_side(gh, sc);
  } else {
    *hw = gw;
    *hh = gh;
  }
}

// Makes guest memory as it is now the reference for later checks. Serials and write generation are
// stamped with the hash, so checks within the same present pass without hashing again.
void take_hash(colour_target_entry& e) {
  d3d12_target_content_hash(e.location, e.offset, e.byte_size, &e.hashed_address, &e.hashed_length, &e.content_hash);
  e.hash_serial = e.validation_serial = g_d3d12.present_serial;
  e.write_gen = cellGcm_2d_write_gen();
}

// The guest rows behind a new target, converted to the host format. Main memory is read
// row by row through the IO map (a row of an unmapped page stays zero); nothing is read
// outside the guest space.
void fill_rows(u8* dst, u32 pitch, const colour_target_entry& e) {
  const u32 bpp = d3d12_target_bytes_per_pixel(e.format);
  // Guest rows are read as tightly packed, whatever the entry's pitch field says; only dst uses
  // the aligned pitch. A row of 100 four-byte pixels advances 400 bytes in the guest and 512 in
  // the upload buffer.
  const u32 row_bytes = e.guest_width * bpp;
  for (u32 y = 0; y < e.guest_height; ++y) {
    u8* out = dst + u64{y} * pitch;
    const u64 row_at = u64{e.offset} + u64{y} * row_bytes;
    for (u32 done = 0; done < row_bytes;) {
      const u64 at = row_at + done;
      u32 n = row_bytes - done;
      u32 ea = 0;
      if (e.location == D3D12_LOC_MAIN) {
        // Neighbouring IO pages may map to unrelated addresses, so a row is split at the boundary.
        // At offset 0xFFF80 a 400-byte row is read as 128 bytes and then 272, each piece resolved
        // by itself.
        const u64 page_left = k_io_page - (at & (k_io_page - 1));
        if (n > page_left) n = static_cast<u32>(page_left);
        ea = at < VM_GUEST_SPACE ? cellGcmResolveIO(static_cast<u32>(at)) : 0;
      } else {
        ea = cellGcmResolveLocated(1, static_cast<u32>(at));
      }
      // A piece that is unmapped or runs past the guest space is skipped, but done still advances.
      // Those bytes keep the zeros the caller wrote beforehand.
      if (ea != 0 && u64{ea} + n <= VM_GUEST_SPACE) std::memcpy(out + done, vm_ptr(ea), n);
      done += n;
    }
    // Byte order: A, R, G, B -> R, G, B, A; 16-bit or 32-bit values big-endian -> host.
    if (e.format == D3D12_FMT_R8G8B8A8_UNORM) {
      for (u32 x = 0; x + 4 <= row_bytes; x += 4) {
        const u8 a = out[x];
        out[x] = out[x + 1];
        out[x + 1] = out[x + 2];
        out[x + 2] = out[x + 3];
        out[x + 3] = a;
      }
    } else if (e.format == D3D12_FMT_R16G16B16A16_FLOAT) {
      // Each half float is swapped by itself: 3C 00 becomes 00 3C, which is 1.0 on a little-endian
      // host.
      for (u32 x = 0; x + 2 <= row_bytes; x += 2) {
        const u8 b = out[x];
        out[x] = out[x + 1];
        out[x + 1] = b;
      }
    } else {
      // The four-byte step serves both the one-channel and the four-channel 32-bit float format:
      // 3F 80 00 00 becomes 00 00 80 3F.
      for (u32 x = 0; x + 4 <= row_bytes; x += 4) {
        u8 b = out[x];
        out[x] = out[x + 3];
        out[x + 3] = b;
        b = out[x + 1];
        out[x + 1] = out[x + 2];
        out[x + 2] = b;
      }
    }
  }
}

bool initial_content_allowed(const colour_target_entry& e) {
  if (vm_base == nullptr || e.byte_size == 0 || e.byte_size == 0xFFFFFFFFu) return false;
  // Only the first page has to be mapped here; fill_rows deals with later gaps piece by piece.
  if (e.location == D3D12_LOC_MAIN) return cellGcmResolveIO(e.offset) != 0;
  return e.offset < k_local_size && u64{e.offset} + e.byte_size <= k_local_size;
}

// Best effort: when the allocation or the mapping fails, the target is still created, just without
// its guest content. The texture must be in COPY_DEST when this is called.
void upload_initial_content(d3d12_backend_state& s, colour_target_entry& e) {
  if (!initial_content_allowed(e)) return;
  const d3d12_device_ops& dev = *g_d3d12_device;
  const u32 bpp = d3d12_target_bytes_per_pixel(e.format);
  // D3D12 requires rows of a buffer-to-texture copy to start on multiples of 256 bytes.
  const u32 pitch = (e.guest_width * bpp + 255) & ~255u;
  d3d12_handle upload = 0;
  if (dev.create_committed_resource(D3D12_HEAP_UPLOAD, u64{pitch} * e.guest_height, &upload) != D3D12_OK) return;
  void* map = nullptr;
  if (dev.map(upload, &map) == D3D12_OK && map != nullptr) {
    // Must precede fill_rows, which leaves unreadable parts untouched.
    std::memset(map, 0, u64{pitch} * e.guest_height);
    fill_rows(static_cast<u8*>(map), pitch, e);
    dev.unmap(upload);
    dev.copy_to_texture(s.list, e.resource, upload, {static_cast<d3d12_format>(e.format), e.guest_width, e.guest_height, pitch});
  }
  d3d12_defer_release(upload);  // the copy reads it when the list runs
}

// The colour victim: not used in this replay, smallest last use, lowest index on ties.
i32 colour_victim() {
  i32 v = -1;
  for (u32 i = 0; i < D3D12_COLOUR_TARGETS; ++i) {
    const colour_target_entry& e = T().colour[i];
    if (e.used != 0) continue;
    if (v < 0 || e.last_use < T().colour[v].last_use) v = static_cast<i32>(i);
  }
  return v;
}

// Composites are invalidated first, while offset, location and size are still in the entry. The
// other fields and the filter stay as they were, so the caller must overwrite or clear the entry
// and then rebuild the filter.
void free_colour_slot(u32 i) {
  colour_target_entry& e = T().colour[i];
  d3d12_cube_composite_invalidate(e.offset, e.location, e.byte_size);
  d3d12_mip_chain_invalidate(e.offset, e.location, e.byte_size);
  d3d12_target_release_object(e.resource);
  e.resource = 0;
}

// Tests [a, a + b) against [c, c + extent). The first test needs only the start a, so it works
// with b = 0. With a 0x1000, b 0x800, c 0x1400 and extent 0x100 it fails, but the last one holds:
// 0x1000 < 0x1500 and 0x1400 < 0x1800. need_extent keeps an empty second range from matching
// there.
bool ranges_overlap(u32 a, u32 b, u32 c, u64 extent, bool need_extent) {
  if (c <= a && u64{a} < c + extent) return true;
  if (b == 0 || (need_extent && extent == 0)) return false;
  return u64{a} < c + extent && u64{c} < u64{a} + b;
}

// Hashes guest memory only when a present or a 2D write has happened since the last check. The two
// references are the entry's own fields, updated here.
bool current_by_hash(u64& validation_serial, u32& write_gen, u32 address, u32 length, u32 hash) {
  d3d12_backend_state& s = g_d3d12;
  const u32 gen = cellGcm_2d_write_gen();
  if (validation_serial == s.present_serial && write_gen == gen) return true;
  validation_serial = s.present_serial;
  write_gen = gen;
  // Without a hashed range there is nothing to compare, so the target counts as current.
  if (length < 8 || address == 0 || vm_base == nullptr) return true;
  return d3d12_content_hash(address, length) == hash;
}

}  // namespace

// All zero is the valid empty state: resource 0 is a free slot, hint 0 is no hint, and zero counts
// end lookups at once.
void d3d12_targets_reset() { std::memset(&g_d3d12_targets, 0, sizeof g_d3d12_targets); }
void d3d12_target_switches_test_reset() { g_switches.reset(); }

u32 d3d12_target_bytes_per_pixel(u32 format) {
  return format == D3D12_FMT_R16G16B16A16_FLOAT ? 8 : format == D3D12_FMT_R32G32B32A32_FLOAT ? 16 : 4;
}

u32 d3d12_target_format_of(u32 surface_format) {
  if (sw().force_rgba8) return D3D12_FMT_R8G8B8A8_UNORM;
  // The low five bits select the format: 0x12B gives 11, the half-float one. Values not listed
  // fall back to RGBA8.
  switch (surface_format & 0x1F) {
    case 11: return D3D12_FMT_R16G16B16A16_FLOAT;
    case 12: return D3D12_FMT_R32G32B32A32_FLOAT;
    case 13: return D3D12_FMT_R32_FLOAT;
    default: return D3D12_FMT_R8G8B8A8_UNORM;
  }
}

// Yields 1, 2, 3 and so on. A zeroed table starts at 1, and when the addition wraps the counter
// continues at 2, so 0 is not handed out.
u32 d3d12_next_content_version() {
  u32& c = T().version_counter;
  const u32 v = c > 1 ? c : 1;
  c = c + 1 > 2 ? c + 1 : 2;
  return v;
}

i32 d3d12_colour_target_find(u32 offset, u8 location) {
  d3d12_target_tables& t = T();
  if (offset == 0 || t.colour_count == 0) return -1;
  const u32 w = d3d12_target_offset_hash(offset);
  // A clear bit proves the offset absent. A set bit may belong to another offset, so the key still
  // has to be compared.
  if (!filter_bit(t.colour_filter, w >> 27, (w >> 21) & 63)) return -1;
  // The hint is only a guess: offsets can share a hint slot, and one offset can exist in both
  // locations. Hence the full key check before it is believed.
  const u32 h = t.colour_hint[w >> 20];
  if (h >= 1 && h <= t.colour_count) {
    const colour_target_entry& e = t.colour[h - 1];
    if (e.resource != 0 && e.offset == offset && e.location == location) return static_cast<i32>(h - 1);
  }
  for (u32 i = 0; i < t.colour_count; ++i) {
    const colour_target_entry& e = t.colour[i];
    if (e.resource != 0 && e.offset == offset && e.location == location) {
      // Repairs the hint so that the next lookup of this surface skips the scan.
      t.colour_hint[w >> 20] = i + 1;
      return static_cast<i32>(i);
    }
  }
  return -1;
}

// Depth targets have no hints; past the filter, the scan covers at most 64 entries.
i32 d3d12_depth_target_find(u32 offset, u8 location) {
  d3d12_target_tables& t = T();
  if (offset == 0 || t.depth_count == 0) return -1;
  const u32 w = d3d12_target_offset_hash(offset);
  if (!filter_bit(t.depth_filter, w >> 30, (w >> 24) & 63)) return -1;
  for (u32 i = 0; i < t.depth_count; ++i) {
    const depth_target_entry& e = t.depth[i];
    if (e.resource != 0 && e.offset == offset && e.location == location) return static_cast<i32>(i);
  }
  return -1;
}

// Several offsets can share a filter bit, so a removed target's bit can't simply be cleared; the
// live slots are added again from nothing. This also lets colour_count shrink, which shortens
// scans.
void d3d12_colour_filter_rebuild() {
  d3d12_target_tables& t = T();
  std::memset(t.colour_filter, 0, sizeof t.colour_filter);
  std::memset(t.colour_hint, 0, sizeof t.colour_hint);
  t.colour_count = 0;
  for (u32 i = 0; i < D3D12_COLOUR_TARGETS; ++i)
    if (t.colour[i].resource != 0) colour_filter_add(i);
}

// Here the top 2 bits pick the word and the next 6 the bit: offset 0x100 gives word 2, bit 30.
void d3d12_depth_filter_add(u32 i) {
  d3d12_target_tables& t = T();
  const u32 w = d3d12_target_offset_hash(t.depth[i].offset);
  t.depth_filter[w >> 30] |= u64{1} << ((w >> 24) & 63);
  if (t.depth_count < i + 1) t.depth_count = i + 1;
}

void d3d12_depth_filter_rebuild() {
  d3d12_target_tables& t = T();
  std::memset(t.depth_filter, 0, sizeof t.depth_filter);
  t.depth_count = 0;
  for (u32 i = 0; i < D3D12_DEPTH_TARGETS; ++i)
    if (t.depth[i].resource != 0) d3d12_depth_filter_add(i);
}

void d3d12_target_release_object(d3d12_handle object) {
  d3d12_backend_state& s = g_d3d12;
  u32& g = T().srv_generation;
  // After a wrap, old generation numbers would come round again and outdated cached views could
  // look valid. Clearing the mirror and restarting at 1 prevents that.
  if (g == 0xFFFFFFFFu) {
    std::memset(s.srv_slot_mirror, 0, sizeof s.srv_slot_mirror);
    g = 1;
  } else {
    ++g;
  }
  d3d12_defer_release(object);
}

// Steps: 1 offset and heaps; 2 host size; 3 format and byte size; 4 a match refreshed;
// 5 a resized match re-created in its slot; 6 a free slot or the LRU victim (none when
// every target is used in this replay); 7 the texture; 8 the entry; 9 the filter; 10 its
// name; 11 the initial guest content; 12 to PIXEL_SHADER_RESOURCE with its RTV and SRV;
// 13 the first creations logged.
i32 d3d12_offscreen_rt_create(u32 offset, u32 width, u32 height, u32 surface_format, u8 location, bool depth_view) {
  // Records into s.list, so the list must be open. A returned slot is marked used, which protects
  // it from eviction for the rest of this replay.
  d3d12_backend_state& s = g_d3d12;
  d3d12_target_tables& t = T();
  // 1.
  if (offset == 0 || s.offscreen_rtv_heap == 0 || s.srv_heap == 0) return -1;
  if (width == 0) width = s.guest_width;
  if (height == 0) height = s.guest_height;
  // 2, 3.
  u32 hw = 0, hh = 0;
  host_size(width, height, &hw, &hh);
  const u32 format = d3d12_target_format_of(surface_format);
  const u32 bytes = byte_size_of(width, height, format);
  // 4.
  i32 slot = d3d12_colour_target_find(offset, location);
  bool was_free = false;
  // A match that fails the size or format test below gives up its texture but keeps its slot
  // number, and with it its RTV and SRV positions.
  if (slot >= 0) {
    colour_target_entry& e = t.colour[slot];
    if (e.guest_width == width && e.guest_height == height && e.host_width == hw && e.host_height == hh &&
        e.format == format) {
      e.used = 1;
      e.last_use = s.render_count;
      if (!depth_view) {
        e.depth_view = 0;
        e.byte_size = bytes;
        // At most once per present the guest memory is hashed anew, so that later checks compare
        // against its state at this use.
        if (e.hash_serial != s.present_serial) take_hash(e);
      } else if (e.depth_view == 0 && e.hash_serial != s.present_serial) {
        e.depth_view = 1;
        e.byte_size = bytes;
      }
      return slot;
    }
    // 5.
    free_colour_slot(static_cast<u32>(slot));
  } else {
    // 6.
    for (u32 i = 0; i < D3D12_COLOUR_TARGETS; ++i)
      if (t.colour[i].resource == 0) {
        slot = static_cast<i32>(i);
        // A slot that was free has no filter bits or hint of its own, so adding the new one is
        // enough. A reused slot leaves old bits behind and needs the full rebuild.
        was_free = true;
        break;
      }
    if (slot < 0) {
      slot = colour_victim();
      // Nothing has been changed yet at this point, so the caller can go on without this target.
      if (slot < 0) return -1;
      free_colour_slot(static_cast<u32>(slot));
    }
  }
  // 7.
  const d3d12_device_ops& dev = *g_d3d12_device;
  colour_target_entry& e = t.colour[slot];
  d3d12_handle res = 0;
  // Starting in COPY_DEST lets the initial upload be recorded without a barrier before it.
  const d3d12_texture_desc td = {hw, hh, 1, 1, static_cast<d3d12_format>(format), D3D12_RES_ALLOW_RENDER_TARGET,
                                 D3D12_ST_COPY_DEST, D3D12_CLEAR_COLOUR_ZERO};
  if (dev.create_texture(s.device, td, &res) != D3D12_OK || res == 0) {
    // The slot's earlier texture, if it had one, is already released. Clearing the entry makes the
    // slot free, and the rebuild drops the old offset from the filter.
    e = {};
    if (!was_free) d3d12_colour_filter_rebuild();
    return -1;
  }
  // 8.
  e = {};
  e.resource = res;
  e.offset = offset;
  e.guest_width = width;
  e.guest_height = height;
  e.host_width = hw;
  e.host_height = hh;
  e.format = format;
  e.state = D3D12_ST_COPY_DEST;
  e.content_version = d3d12_next_content_version();
  e.used = 1;
  e.last_use = s.render_count;
  e.byte_size = bytes;
  e.location = location;
  e.depth_view = depth_view ? 1 : 0;
  // A depth view gets its content from a depth target, so guest memory is neither hashed nor
  // uploaded for it.
  if (!depth_view) take_hash(e);
  // 9.
  if (was_free) colour_filter_add(static_cast<u32>(slot));
  else d3d12_colour_filter_rebuild();
  // 10.
  d3d12_set_object_name(res, "rt 0x%08X %ux%u rsxfmt %02X", offset, width, height, surface_format);
  // 11.
  if (!depth_view) upload_initial_content(s, e);
  // 12.
  dev.barrier(s.list, res, D3D12_ST_COPY_DEST, D3D12_ST_PIXEL_SHADER_RESOURCE);
  e.state = D3D12_ST_PIXEL_SHADER_RESOURCE;
  // View positions follow from the slot: slot 7 has RTV 7 and SRV 12. A re-created target
  // overwrites the views of its predecessor.
  dev.create_rtv(s.device, res, s.offscreen_rtv_heap, static_cast<u32>(slot));
  dev.create_srv(s.device, res, static_cast<d3d12_format>(format), s.srv_heap, static_cast<u32>(slot) + D3D12_COLOUR_TARGET_SRV_BASE);
  // 13.
  if (t.created_reports < D3D12_RT_CREATE_REPORTS) {
    ++t.created_reports;
    std::printf("[D3D12] offscreen RT %d: off=0x%X %ux%u (host %ux%u, render-to-texture)\n", slot, offset, width, height, hw,
                hh);
  }
  return slot;
}

// Combines the lookup or creation with the record's own properties, and retires a depth target
// that the colour write replaces. The second part runs even when no colour target could be made.
i32 d3d12_colour_target_prepare(u32 offset, u32 width, u32 height, u32 surface_format, u8 location, u32 pitch,
                                bool colour_written, bool* large) {
  d3d12_backend_state& s = g_d3d12;
  const i32 n = d3d12_offscreen_rt_create(offset, width, height, surface_format, location, false);
  if (n >= 0) {
    colour_target_entry& e = T().colour[n];
    e.swizzled = (surface_format & 0xF00) == 0x200 ? 1 : 0;
    // A zero pitch leaves the value from an earlier record in place.
    if (pitch != 0) e.pitch = pitch;
    // Only RGBA8 targets in main memory are marked for write-back, and 1x1 ones are left out. The
    // flag is set here but not cleared.
    if (colour_written && e.location == D3D12_LOC_MAIN && e.format == D3D12_FMT_R8G8B8A8_UNORM &&
        !(e.guest_width == 1 && e.guest_height == 1)) {
      e.write_back = 1;
      // One side above 63 is enough, so 64x1 counts. large is only ever raised, so a caller can
      // collect it over several records.
      if ((e.guest_width > 63 || e.guest_height > 63) && large != nullptr) *large = true;
    }
  }
  if (colour_written) {
    const i32 d = d3d12_depth_target_find(offset, location);
    if (d >= 0) {
      const depth_target_entry& de = T().depth[d];
      // A depth target written in this present or used in this replay is kept. The release also
      // drops a depth-view colour target at the same key, but not the one just prepared, whose
      // depth_view is 0.
      if (de.write_serial != s.present_serial && de.last_use != s.render_count) d3d12_depth_target_release(static_cast<u32>(d));
    }
  }
  return n;
}

// Outputs are filled only when a range of at least 8 bytes resolves; every early return leaves
// them 0, which the checks read as nothing to compare. Only the start of a large surface is
// covered: up to 64 KiB in main memory and 256 KiB in local memory.
void d3d12_target_content_hash(u8 location, u32 offset, u32 byte_size, u32* address, u32* length, u32* hash) {
  *address = *length = *hash = 0;
  if (byte_size == 0 || vm_base == nullptr) return;
  u32 a = 0, n = 0;
  if (location == D3D12_LOC_MAIN) {
    a = cellGcmResolveIO(offset);
    if (a == 0) return;
    const u32 limit = byte_size < 0x10000 ? byte_size : 0x10000;
    // The range continues into the next IO pages while they map to the next guest MiB.
    u32 reach = k_io_page - (offset & (k_io_page - 1));
    // Offset 0xFF000 leaves 0x1000 bytes in its page. With a size of 0x8000 the next page must map
    // to a + 0x1000; otherwise only the first 0x1000 bytes are hashed.
    while (reach < limit) {
      const u64 next = u64{offset} + reach;
      if (next >= VM_GUEST_SPACE || cellGcmResolveIO(static_cast<u32>(next)) != a + reach) break;
      reach += k_io_page;
    }
    n = reach < limit ? reach : limit;
  } else {
    if (offset > 0x0FFFFFFF) return;
    a = cellGcmResolveLocated(1, offset);
    if (a == 0 || a == 0xFFFFFFFFu) return;
    n = byte_size;
    // Clamps to the end of the 256 MiB local range before the sampling limit applies.
    if (n > k_local_size - offset) n = k_local_size - offset;
    if (n > 0x40000) n = 0x40000;
  }
  if (n < 8) return;
  *address = a;
  *length = n;
  *hash = d3d12_content_hash(a, n);
}

bool d3d12_colour_target_current(u32 index, u32 unit_address, bool main) {
  if (index >= D3D12_COLOUR_TARGETS) return false;
  colour_target_entry& e = T().colour[index];
  if (e.hash_serial == g_d3d12.present_serial) return true;
  // The same offset now resolves to a different address, so the IO mapping has changed and the
  // stored hash describes other memory.
  if (main && unit_address != 0 && e.hashed_address != 0 && unit_address != e.hashed_address) return false;
  return current_by_hash(e.validation_serial, e.write_gen, e.hashed_address, e.hashed_length, e.content_hash);
}

bool d3d12_depth_target_current(u32 index, u32 unit_address, bool main) {
  if (index >= D3D12_DEPTH_TARGETS) return false;
  depth_target_entry& e = T().depth[index];
  // A host write in this present outranks guest memory, so no comparison is made.
  if (e.write_serial == g_d3d12.present_serial) return true;
  if (main && unit_address != 0 && e.hashed_address != 0 && unit_address != e.hashed_address) return false;
  return current_by_hash(e.validation_serial, e.write_gen, e.hashed_address, e.hashed_length, e.content_hash);
}

// Not a pure lookup: an outdated depth target found on the way may be released, which also bumps
// srv_generation. Indices obtained earlier may therefore be free afterwards.
i32 d3d12_depth_target_for_unit(const rsx_draw_record& r, u32 unit) {
  d3d12_backend_state& s = g_d3d12;
  if (unit >= D3D12_TEXTURE_UNITS) return -1;
  const bound_texture_unit& u = r.textures[unit];
  if (u.valid == 0 || u.cube != 0 || u.offset == 0 || T().depth_count == 0) return -1;
  const i32 d = d3d12_depth_target_find(u.offset, u.location);
  if (d < 0) return -1;
  const depth_target_entry& e = T().depth[d];
  const u32 base = u.format & 0x9F;
  // Bits 5 and 6 are ignored and the low two are free, so bases 0x90 to 0x93 pass: 0xB1 & 0x9C is
  // 0x90.
  const bool depth_format = (u.format & 0x9C) == 0x90;
  bool stale = false;
  if (depth_format || base == 0x85) {
    if (e.write_serial == s.present_serial) {
      if (depth_format) return d;
      const i32 c = d3d12_colour_target_find(u.offset, u.location);
      // For base 0x85, a plain colour target at the same key that was hashed in the present of the
      // depth write takes precedence.
      if (c >= 0 && T().colour[c].depth_view == 0 && T().colour[c].hash_serial == e.write_serial) return -1;
      return d;
    }
    const bool main = u.location == D3D12_LOC_MAIN;
    stale = !d3d12_depth_target_current(static_cast<u32>(d), u.address, main);
    // A depth target still matching but written in an earlier present serves the depth formats
    // only; base 0x85 gets -1 and the target stays alive.
    if (!stale) return depth_format ? d : -1;
  } else {
    if (e.write_serial == s.present_serial) return -1;
  }
  // Reached by stale targets and by other formats when the last depth write is from an earlier
  // present. A target in use by this replay is left alone.
  if (e.last_use != s.render_count) d3d12_depth_target_release(static_cast<u32>(d));
  return -1;
}

// Returns 0 when the base level is missing or differs in size, format or kind, otherwise at least
// 1. out is valid only up to the returned count.
u32 d3d12_colour_target_mip_chain(u32 offset, u32 gw, u32 gh, u32 format, u32 mip_count, u8 location,
                                  i32 out[D3D12_MIP_CHAIN_LEVELS]) {
  if (gw == 0 || gh == 0) return 0;
  const i32 first = d3d12_colour_target_find(offset, location);
  if (first < 0) return 0;
  const colour_target_entry* prev = &T().colour[first];
  if (prev->depth_view != 0 || prev->guest_width != gw || prev->guest_height != gh || prev->format != format) return 0;
  out[0] = first;
  // A count of 0, 1 or above 10 is no usable limit, so the chain then runs as far as targets
  // exist, up to 10 levels.
  const u32 limit = mip_count >= 2 && mip_count <= D3D12_MIP_CHAIN_LEVELS ? mip_count : D3D12_MIP_CHAIN_LEVELS;
  u32 levels = 1;
  u64 at = offset;
  auto half = [](u32 v) { return v < 3 ? 1u : v / 2; };
  while (levels < limit && !(prev->guest_width == 1 && prev->guest_height == 1)) {
    // Levels must lie back to back in guest memory: 256x128 at four bytes per pixel takes 0x20000,
    // so after 0x100000 the 128x64 level is looked up at 0x120000.
    at += u64{prev->guest_width} * prev->guest_height * d3d12_target_bytes_per_pixel(prev->format);
    if (at > 0xFFFFFFFFull) break;
    const i32 n = d3d12_colour_target_find(static_cast<u32>(at), location);
    if (n < 0) break;
    const colour_target_entry& e = T().colour[n];
    // Host sides must halve too, since the levels are to fit one host texture. The first mismatch
    // ends the chain and keeps the levels found so far.
    if (e.depth_view != 0 || e.guest_width != half(prev->guest_width) || e.guest_height != half(prev->guest_height) ||
        e.host_width != half(prev->host_width) || e.host_height != half(prev->host_height) || e.format != prev->format)
      break;
    out[levels++] = n;
    prev = &e;
  }
  return levels;
}

void d3d12_colour_target_release(u32 index) {
  if (index >= D3D12_COLOUR_TARGETS || T().colour[index].resource == 0) return;
  free_colour_slot(index);
  T().colour[index] = {};
  d3d12_colour_filter_rebuild();
}

void d3d12_depth_target_release(u32 index) {
  if (index >= D3D12_DEPTH_TARGETS || T().depth[index].resource == 0) return;
  depth_target_entry& e = T().depth[index];
  // Copied out because the entry is cleared before the colour target is looked up.
  const u32 offset = e.offset;
  const u8 location = e.location;
  d3d12_target_release_object(e.resource);
  e = {};
  d3d12_depth_filter_rebuild();
  if (offset == 0) return;
  const i32 c = d3d12_colour_target_find(offset, location);
  if (c >= 0 && T().colour[c].depth_view != 0) d3d12_colour_target_release(static_cast<u32>(c));
}

void d3d12_cube_composite_invalidate(u32 a, u8 location, u32 b) {
  for (cube_composite_entry& e : T().cubes) {
    if (e.resource == 0 || e.location != location) continue;
    // A composite that starts at the changed surface is dropped, unless this replay already uses
    // it. One in use, or one merely overlapping, keeps its texture and has its faces marked for
    // copying.
    if (e.offset == a && e.used == 0) {
      d3d12_target_release_object(e.resource);
      e = {};
      continue;
    }
    // 96 bytes per face pixel equals six faces of the largest pixel size, 16. A 64x64 face gives
    // 393,216 + 65,536 = 458,752 bytes. Too wide a range costs extra copies, while too narrow a
    // one would leave old faces in place.
    u64 extent = u64{e.face_width} * e.face_height * 96 + 0x10000;
    if (extent > 0xFFFFFFFFull) extent = 0xFFFFFFFFull;
    if (ranges_overlap(a, b, e.offset, extent, false))
      for (u32& v : e.face_versions) v = 0xFFFFFFFFu;
  }
}

void d3d12_mip_chain_invalidate(u32 a, u8 location, u32 b) {
  for (mip_chain_entry& e : T().mips) {
    if (e.resource == 0 || e.location != location) continue;
    if (e.offset == a && e.used == 0) {
      d3d12_target_release_object(e.resource);
      e = {};
      continue;
    }
    // 32 bytes per top-level pixel is twice the largest pixel size; the lower levels together hold
    // fewer pixels than the top one.
    u64 extent = u64{e.host_width} * e.host_height * 32;
    if (extent > 0xFFFFFFFFull) extent = 0xFFFFFFFFull;
    if (ranges_overlap(a, b, e.offset, extent, true))
      for (u32& v : e.level_versions) v = 0xFFFFFFFFu;
  }
}

namespace {

// The composite slot for (offset, location): the match, else the lowest free slot, else
// the LRU entry not used in this replay (released); -1 when none. matched: the sizes fit.
template <class Entry, u32 N, class Same>
i32 composite_slot(Entry (&table)[N], u32 offset, u8 location, Same same, bool* matched) {
  *matched = false;
  for (u32 i = 0; i < N; ++i) {
    Entry& e = table[i];
    if (e.resource == 0 || e.offset != offset || e.location != location) continue;
    if (same(e)) {
      *matched = true;
      return static_cast<i32>(i);
    }
    // Same key but another shape: the old texture goes and its slot is reused, so a key occurs
    // only once in the table.
    d3d12_target_release_object(e.resource);
    e = {};
    return static_cast<i32>(i);
  }
  for (u32 i = 0; i < N; ++i)
    if (table[i].resource == 0) return static_cast<i32>(i);
  i32 v = -1;
  for (u32 i = 0; i < N; ++i)
    if (table[i].used == 0 && (v < 0 || table[i].last_use < table[v].last_use)) v = static_cast<i32>(i);
  if (v >= 0) {
    d3d12_target_release_object(table[v].resource);
    // Cleared at once, so that the slot is simply free if the caller's texture creation fails.
    table[v] = {};
  }
  return v;
}

}  // namespace

// A match keeps its face_versions, so the record of what was copied survives between uses. Only a
// new texture starts with all faces marked.
i32 d3d12_cube_composite_get(u32 offset, u8 location, u32 fw, u32 fh, u32 format) {
  d3d12_backend_state& s = g_d3d12;
  bool matched = false;
  const i32 n = composite_slot(
      T().cubes, offset, location,
      [&](const cube_composite_entry& e) { return e.face_width == fw && e.face_height == fh && e.format == format; },
      &matched);
  if (n < 0) return -1;
  cube_composite_entry& e = T().cubes[n];
  if (matched) {
    e.used = 1;
    e.last_use = s.render_count;
    return n;
  }
  d3d12_handle res = 0;
  // Six layers and one level, without the render-target flag: faces arrive by copy, not by
  // drawing.
  const d3d12_texture_desc td = {fw, fh, 6, 1, static_cast<d3d12_format>(format), 0, D3D12_ST_PIXEL_SHADER_RESOURCE,
                                 D3D12_CLEAR_NONE};
  if (g_d3d12_device->create_texture(s.device, td, &res) != D3D12_OK || res == 0) return -1;
  e = {};
  e.resource = res;
  e.offset = offset;
  e.face_width = fw;
  e.face_height = fh;
  e.format = format;
  e.state = D3D12_ST_PIXEL_SHADER_RESOURCE;
  // The new texture has no content yet, so no face may pass as already copied.
  for (u32& v : e.face_versions) v = 0xFFFFFFFFu;
  e.location = location;
  e.used = 1;
  e.last_use = s.render_count;
  d3d12_set_object_name(res, "offcube 0x%08X %ux%u", offset, fw, fh);
  return n;
}

i32 d3d12_mip_chain_get(u32 offset, u8 location, u32 hw, u32 hh, u32 gw, u32 gh, u32 format, u32 levels) {
  d3d12_backend_state& s = g_d3d12;
  bool matched = false;
  const i32 n = composite_slot(
      T().mips, offset, location,
      [&](const mip_chain_entry& e) {
        // The level count belongs to the identity: a chain that grows from 3 to 4 levels gets a
        // new texture, because a texture's level count is fixed at creation.
        return e.host_width == hw && e.host_height == hh && e.guest_width == gw && e.guest_height == gh &&
               e.format == format && e.levels == levels;
      },
      &matched);
  if (n < 0) return -1;
  mip_chain_entry& e = T().mips[n];
  if (matched) {
    e.used = 1;
    e.last_use = s.render_count;
    return n;
  }
  d3d12_handle res = 0;
  const d3d12_texture_desc td = {hw, hh, 1, levels, static_cast<d3d12_format>(format), 0, D3D12_ST_PIXEL_SHADER_RESOURCE,
                                 D3D12_CLEAR_NONE};
  if (g_d3d12_device->create_texture(s.device, td, &res) != D3D12_OK || res == 0) return -1;
  e = {};
  e.resource = res;
  e.offset = offset;
  e.host_width = hw;
  e.host_height = hh;
  e.guest_width = gw;
  e.guest_height = gh;
  e.format = format;
  e.levels = levels;
  e.state = D3D12_ST_PIXEL_SHADER_RESOURCE;
  // All ten entries are marked, also those past levels, so none holds a plausible version.
  for (u32& v : e.level_versions) v = 0xFFFFFFFFu;
  e.location = location;
  e.used = 1;
  e.last_use = s.render_count;
  d3d12_set_object_name(res, "offmip 0x%08X %ux%u mips=%u", offset, hw, hh, levels);
  return n;
}
