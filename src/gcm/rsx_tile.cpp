// The render-side tile regions and the tiled copy.
//
// rsx_tile_copy, for location 1 and while regions are active:
//   1. take (shared lock) the active region with the lowest offset overlapping what
//      is left of the request; none: the rest is linear;
//   2. the part before the region: linear pieces;
//   3. the part inside it: on a tiled region, runs that end at each 32-byte boundary
//      of the linear address, each at tiled(a), with one host window per MiB of the
//      tiled address; on an untiled one, linear pieces (reported);
//   4. continue after the region.
// Linear pieces are split at every MiB of the offset and resolved one by one. Bytes
// nothing resolves read as 0, are not written, and make the copy answer false.
#include <cstdio>
#include <cstring>
#include <shared_mutex>

#include "gcm/gcm_internal.h"
#include "gcm/rsx_tile.h"

namespace {

struct tile_table {
  std::shared_mutex lock;  // exclusive for changes, shared for lookups and region choices
  rsx_tile_region regions[GCM_TILES];
  std::atomic<u32> active{0};
};
tile_table g_tiles;
diag_budget g_no_tiling_budget;

// The pitch's tiling class: true for P / 256 = m * 2^k with m in {1, 3, 5, 7, 13}.
bool pitch_class(u32 pitch, u32* k_out) {
  if (pitch < 0x200 || pitch > 0x10000 || (pitch & 0xFF) != 0) return false;
  u32 q = pitch >> 8;
  u32 k = 0;
  while ((q & 1) == 0) {
    q >>= 1;
    k++;
  }
  if (q != 1 && q != 3 && q != 5 && q != 7 && q != 13) return false;
  *k_out = k;
  return true;
}

constexpr u32 swap2(u32 col) { return ((col & 1) << 1) | ((col >> 1) & 1); }

// tiled() for a linear address a at row y, column x of the region.
inline u32 tiled_at(const rsx_tile_region& r, u32 k, u32 a, u32 y, u32 x) {
  const u32 col = (x >> 8) + (r.offset >> 14);
  const u32 t = (y >> 6) * (r.pitch >> 8) + col;
  const u32 s = k == 0 ? t : (y >> 6) + swap2(col);
  return (a & 0x1F) | ((a >> 5) & 1) << 8 | (y & 3) << 5 | (((y >> 2) ^ (a >> 6)) & 1) << 7 |
         (((y >> 4) ^ (a >> 6) ^ t) & 1) << 9 | (((y >> 3) ^ (a >> 7)) & 1) << 10 | ((y >> 3) & 7) << 11 |
         (((s + r.bank) & 3) | (t & ~3u)) << 14;
}

struct copy_job {
  const rsx_tile_accessor& acc;
  u8* buffer;  // buffer byte of the request's first offset
  u32 first;   // the request's first offset
  bool write;
  bool ok = true;

  void unreadable(u32 from, u32 length) {
    ok = false;
    if (!write) std::memset(buffer + (from - first), 0, length);
  }
  void move(u8* guest, u32 from, u32 length) {
    u8* mine = buffer + (from - first);
    if (!write) std::memcpy(mine, guest, length);
    else if (acc.write) acc.write(acc.context, guest, mine, length);
    else std::memcpy(guest, mine, length);
  }
  // [from, to) as linear pieces split at every MiB.
  void linear(u32 location, u64 from, u64 to) {
    while (from < to) {
      const u64 mib_end = (from | (GCM_PAGE_SIZE - 1)) + 1;
      const u32 n = static_cast<u32>((mib_end < to ? mib_end : to) - from);
      u8* p = acc.resolve(acc.context, location, static_cast<u32>(from), n);
      if (p == nullptr) unreadable(static_cast<u32>(from), n);
      else move(p, static_cast<u32>(from), n);
      from += n;
    }
  }
  // [from, to) inside the tiled region r.
  void tiled(const rsx_tile_region& r, u32 k, u64 from, u64 to) {
    const u32 e = r.offset;
    u32 y = static_cast<u32>((from - e) / r.pitch);
    u32 x = static_cast<u32>((from - e) % r.pitch);
    u32 window_mib = 0xFFFFFFFF;
    u32 window_lo = 0;
    u8* window = nullptr;
    const u64 region_end = u64{e} + r.size;
    for (u64 a = from; a < to;) {
      // A whole 256-byte column of one row lies in one 16 KiB tile: its eight runs
      // differ from the first only in address bits 7 to 10.
      if ((a & 0xFF) == 0 && (x & 0xFF) == 0 && x + 256 <= r.pitch && a + 256 <= to) {
        const u32 t0 = tiled_at(r, k, static_cast<u32>(a), y, x);
        const u32 tile = t0 & ~0x3FFFu;
        if (tile - e < r.size && r.size - (tile - e) >= 0x4000) {
          const u32 mib = t0 & ~(GCM_PAGE_SIZE - 1);
          if (mib != window_mib) {
            window_mib = mib;
            window_lo = mib > e ? mib : e;
            const u64 hi = u64{mib} + GCM_PAGE_SIZE < region_end ? u64{mib} + GCM_PAGE_SIZE : region_end;
            window = acc.resolve(acc.context, 1, window_lo, static_cast<u32>(hi - window_lo));
          }
          if (window != nullptr) {
            static constexpr u32 k_flip[8] = {0x000, 0x100, 0x280, 0x380, 0x400, 0x500, 0x680, 0x780};
            for (u32 j = 0; j < 8; j++) {
              u8* guest = window + ((t0 ^ k_flip[j]) - window_lo);
              if (!write && acc.write == nullptr) std::memcpy(buffer + (static_cast<u32>(a) - first + 32 * j), guest, 32);
              else move(guest, static_cast<u32>(a) + 32 * j, 32);
            }
            a += 256;
            x += 256;
            if (x >= r.pitch) {
              x -= r.pitch;
              y++;
            }
            continue;
          }
        }
      }
      const u64 run_end = ((a | 0x1F) + 1) < to ? ((a | 0x1F) + 1) : to;
      const u32 n = static_cast<u32>(run_end - a);
      const u32 t = tiled_at(r, k, static_cast<u32>(a), y, x);
      if (t == 0xFFFFFFFF || t - e >= r.size) {
        unreadable(static_cast<u32>(a), n);
      } else {
        const u32 mib = t & ~(GCM_PAGE_SIZE - 1);
        if (mib != window_mib) {
          window_mib = mib;
          window_lo = mib > e ? mib : e;
          const u64 hi = u64{mib} + GCM_PAGE_SIZE < region_end ? u64{mib} + GCM_PAGE_SIZE : region_end;
          window = acc.resolve(acc.context, 1, window_lo, static_cast<u32>(hi - window_lo));
        }
        if (window == nullptr) unreadable(static_cast<u32>(a), n);
        else move(window + (t - window_lo), static_cast<u32>(a), n);
      }
      a = run_end;
      x += n;
      if (x >= r.pitch) {
        x -= r.pitch;
        y++;
      }
    }
  }
};

}  // namespace

void rsx_tile_set(u32 index, u32 enabled, u32 offset, u32 size, u32 pitch, u32 bank) {
  if (index >= GCM_TILES) return;
  rsx_tile_region r{};
  if (enabled == 1 && size != 0 && pitch != 0) r = {offset, size, pitch, bank & 3};
  std::unique_lock<std::shared_mutex> guard(g_tiles.lock);
  g_tiles.regions[index] = r;
  const u32 bit = 1u << index;
  const u32 mask = g_tiles.active.load(std::memory_order_relaxed);
  g_tiles.active.store(r.size != 0 ? mask | bit : mask & ~bit, std::memory_order_release);
}

bool rsx_tile_any_active() { return g_tiles.active.load(std::memory_order_acquire) != 0; }

namespace {

// The region choice of the lookup and the copy (shared lock held).
bool find_locked(u64 offset, u64 end, rsx_tile_region* out) {
  const u32 mask = g_tiles.active.load(std::memory_order_relaxed);
  bool found = false;
  for (u32 i = 0; i < GCM_TILES; i++) {
    if ((mask >> i & 1) == 0) continue;
    const rsx_tile_region& r = g_tiles.regions[i];
    if (!(u64{r.offset} < end && offset < u64{r.offset} + r.size)) continue;
    if (!found || r.offset < out->offset) *out = r;
    found = true;
  }
  return found;
}

}  // namespace

bool rsx_tile_find(u32 location, u32 offset, u32 size, rsx_tile_region* out) {
  if (location != 1 || size == 0 || !rsx_tile_any_active()) return false;
  std::shared_lock<std::shared_mutex> guard(g_tiles.lock);
  rsx_tile_region r{};
  const bool found = find_locked(offset, u64{offset} + size, &r);
  if (found && out) *out = r;
  return found;
}

bool rsx_tile_is_tiled(const rsx_tile_region& r) {
  u32 k = 0;
  if (!pitch_class(r.pitch, &k)) return false;
  return tiled_at(r, k, r.offset, 0, 0) - r.offset < r.size;
}

u32 rsx_tile_address(const rsx_tile_region& r, u32 linear) {
  u32 k = 0;
  pitch_class(r.pitch, &k);
  const u32 rel = linear - r.offset;
  return tiled_at(r, k, linear, rel / r.pitch, rel % r.pitch);
}

bool rsx_tile_copy(const rsx_tile_accessor& accessor, u32 location, u32 offset, u8* buffer, u32 length, bool write) {
  if (length == 0) return true;
  copy_job job{accessor, buffer, offset, write};
  const u64 end = u64{offset} + length;
  u64 t = offset;
  if (location == 1) {
    while (t < end && rsx_tile_any_active()) {
      rsx_tile_region r{};
      bool found;
      {
        std::shared_lock<std::shared_mutex> guard(g_tiles.lock);
        found = find_locked(t, end, &r);
      }
      if (!found) break;
      if (r.offset > t) {
        job.linear(1, t, r.offset);
        t = r.offset;
      }
      const u64 region_end = u64{r.offset} + r.size;
      const u64 part_end = region_end < end ? region_end : end;
      u32 k = 0;
      if (pitch_class(r.pitch, &k) && tiled_at(r, k, r.offset, 0, 0) - r.offset < r.size) {
        job.tiled(r, k, t, part_end);
      } else {
        if (g_no_tiling_budget.take(GCM_NO_TILING_REPORTS))
          std::fprintf(stderr, "[rsx tiling] tile 0x%X+0x%X pitch %u has no tiling; read as linear\n", r.offset,
                       r.size, r.pitch);
        job.linear(1, t, part_end);
      }
      t = part_end;
    }
  }
  job.linear(location, t, end);
  return job.ok;
}

bool rsx_tile_read_rect(const rsx_tile_accessor& accessor, u32 location, u32 offset, u8* buffer, u32 length) {
  return rsx_tile_copy(accessor, location, offset, buffer, length, false);
}

bool rsx_tile_write_rect(const rsx_tile_accessor& accessor, u32 location, u32 offset, const u8* buffer, u32 length) {
  return rsx_tile_copy(accessor, location, offset, const_cast<u8*>(buffer), length, true);
}

void rsx_tile_disable_all() {
  for (u32 i = 0; i < GCM_TILES; i++) rsx_tile_set(i, 0, 0, 0, 0, 0);
}

void rsx_tile_test_reset() { g_no_tiling_budget.seen.store(0); }
