// The SPU function registry: fixed tables filled at start-up, hashed by LS address,
// chains in registration order so that the first matching registration wins.
#include "spu/spu_registry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ppu/ppu_diag.h"
#include "spu/spu_hooks.h"

// Maps a local-store address and image number to a translated function, and keeps a second table
// of memory regions and 16-byte overlay signatures that identify images. The image set beforehand
// is stamped on each function registered after it, and lookups then walk one hash bucket for an
// address. Regions are copied in with their piece bytes, and their effective addresses also go
// into a small hash set for quick membership tests. Only the cross-image records have a lock;
// registration and reset change the other tables without one, so they must not overlap with
// lookups.
u32 g_spu_registry_count = 0;

namespace {

// Links are entry index plus one, so zeroed memory already means empty. If entries 0 and 1 share a
// bucket, head is 1, next[0] is 2 and tail is 2.
struct bucket {
  u32 head;  // 1-based entry index, 0: empty
  u32 tail;
};

struct registry {
  spu_registry_entry entries[SPU_FN_REGISTRY_MAX];
  u32 next[SPU_FN_REGISTRY_MAX];  // 1-based next entry of the same bucket
  bucket buckets[SPU_FN_BUCKETS];
  i32 current_image;
  bool full_reported;
};

// Static storage (about 7 MiB, zero pages until touched): registration runs in static
// initialisers, before any allocator set-up could be relied on.
registry g_reg;

spu_verified_region g_regions[SPU_REGION_MAX];
// Counts verified regions and overlay signatures together, as both take rows of g_regions.
i32 g_region_count = 0;
bool g_signatures = false;

struct ea_slot {
  u32 used;
  u32 ea;
};
ea_slot g_ea_set[SPU_REGION_EA_SLOTS];

struct cross_image {
  u32 ls_addr;
  i32 requested;
  i32 served;
};
// Appended at run time by any SPU thread: guarded, as two threads could otherwise take
// the same slot or run past the end.
std::mutex g_cross_mutex;
cross_image g_cross[SPU_CROSS_IMAGE_MAX];
u32 g_cross_count = 0;

// Dividing by 4 drops the two low address bits before hashing. The mask needs SPU_FN_BUCKETS to be
// a power of two.
u32 bucket_of(u32 a) { return ((a / 4) * 96689u) & (SPU_FN_BUCKETS - 1); }
// The shift keeps the top nine bits of the 32-bit product, giving 0 to 511.
u32 ea_slot_of(u32 ea) { return (ea * 0x9E3779B1u) >> 23; }

// Linear probing from the hashed slot; an address that is already present is left alone, so
// several regions may share one.
void ea_insert(u32 ea) {
  u32 slot = ea_slot_of(ea);
  for (u32 i = 0; i < SPU_REGION_EA_SLOTS; ++i) {
    ea_slot& s = g_ea_set[(slot + i) % SPU_REGION_EA_SLOTS];
    if (s.used && s.ea == ea) return;
    if (!s.used) {
      s.used = 1;
      s.ea = ea;
      return;
    }
  }
}

void cross_image_report(u32 a, i32 requested, i32 served) {
  std::lock_guard<std::mutex> guard(g_cross_mutex);
  // A combination of address, requested image and serving image that is already recorded prints
  // nothing more.
  for (u32 i = 0; i < g_cross_count; ++i)
    if (g_cross[i].ls_addr == a && g_cross[i].requested == requested && g_cross[i].served == served) return;
  if (g_cross_count < SPU_CROSS_IMAGE_MAX) g_cross[g_cross_count++] = {a, requested, served};
  std::fprintf(stderr,
               "[spu] CROSS-IMAGE dispatch: LS 0x%05X requested by image %d, served by image %d's function (id-0 "
               "wildcard). If this job was loaded at a runtime-chosen base, it may be running the WRONG program -- "
               "see issue #59.\n",
               a, requested, served);
}

}  // namespace

// Affects later registrations only; entries already made keep their image.
void spu_registry_set_image(i32 image) { g_reg.current_image = image; }

void spu_register_function(u32 ls_addr, spu_fn fn) {
  if (g_spu_registry_count >= SPU_FN_REGISTRY_MAX) {
    if (!g_reg.full_reported) {
      g_reg.full_reported = true;
      std::fprintf(stderr,
                   "[spu] FATAL: SPU function registry full at %u entries (SPU_FN_REGISTRY_MAX=%u) -- image %d "
                   "function 0x%05X and all later registrations DROPPED. Raise SPU_FN_REGISTRY_MAX.\n",
                   g_spu_registry_count, SPU_FN_REGISTRY_MAX, g_reg.current_image, ls_addr);
    }
    return;
  }
  u32 index = g_spu_registry_count;
  g_reg.entries[index] = {ls_addr, fn, g_reg.current_image};
  // Needed after a reset, which leaves old links in this array.
  g_reg.next[index] = 0;
  bucket& b = g_reg.buckets[bucket_of(ls_addr)];
  if (b.tail) g_reg.next[b.tail - 1] = index + 1;
  else b.head = index + 1;
  b.tail = index + 1;
  // Published last: a lookup cache keyed on the count sees the entry complete.
  g_spu_registry_count = index + 1;
}

const spu_registry_entry* spu_registry_entry_at(u32 index) {
  return index < g_spu_registry_count ? &g_reg.entries[index] : nullptr;
}

// Image 0 matches on either side: a request for 0 takes the first entry at the address, and an
// entry of image 0 serves any request. Order decides, not exactness: with entries for image 0 and
// then 5, a request for 5 gets the image 0 function and is reported.
spu_fn spu_lookup_function(u32 a, i32 image) {
  for (u32 i = g_reg.buckets[bucket_of(a)].head; i != 0; i = g_reg.next[i - 1]) {
    const spu_registry_entry& e = g_reg.entries[i - 1];
    if (e.ls_addr != a) continue;
    if (image != 0 && e.image_id != 0 && e.image_id != image) continue;
    if (e.image_id != image) cross_image_report(a, image, e.image_id);
    return e.fn;
  }
  return nullptr;
}

// Gives the image of the earliest registration at the address, or -1 when there is none.
i32 spu_image_of_address(u32 a) {
  for (u32 i = g_reg.buckets[bucket_of(a)].head; i != 0; i = g_reg.next[i - 1])
    if (g_reg.entries[i - 1].ls_addr == a) return g_reg.entries[i - 1].image_id;
  return -1;
}

// Entries with a negative image do not count, so the walk goes on past them.
int spu_is_lifted_address(u32 a) {
  for (u32 i = g_reg.buckets[bucket_of(a)].head; i != 0; i = g_reg.next[i - 1])
    if (g_reg.entries[i - 1].ls_addr == a && g_reg.entries[i - 1].image_id >= 0) return 1;
  return 0;
}

bool spu_register_verified_region(u32 ea, u32 ls_base, u32 size, i32 image, const spu_region_piece* pieces,
                                  u32 piece_count) {
  // The base is tested first so that SPU_LS_SIZE - ls_base cannot wrap below zero.
  if (ls_base >= SPU_LS_SIZE || size == 0 || size > SPU_LS_SIZE - ls_base || image <= 0 || !pieces ||
      piece_count == 0 || piece_count > SPU_REGION_PIECES_MAX || g_region_count >= static_cast<i32>(SPU_REGION_MAX))
    return false;
  size_t bytes = sizeof(spu_region_piece) * piece_count;
  for (u32 i = 0; i < piece_count; ++i) {
    const spu_region_piece& p = pieces[i];
    // Each piece must lie wholly inside the region. With size 0x100 and length 0x40, it may start
    // at most 0xC0 past ls_base; testing length against size first keeps the subtraction from
    // wrapping.
    if (!p.bytes || p.length == 0 || p.ls_addr < ls_base || p.length > size || (p.ls_addr - ls_base) > size - p.length)
      return false;
    bytes += p.length;
  }
  // One block holds the piece array followed by all the piece bytes, so the caller's buffers are
  // not needed afterwards and freeing the array pointer releases everything.
  u8* block = static_cast<u8*>(std::malloc(bytes));
  if (!block) return false;
  auto* copy = reinterpret_cast<spu_region_piece*>(block);
  u8* data = block + sizeof(spu_region_piece) * piece_count;
  for (u32 i = 0; i < piece_count; ++i) {
    std::memcpy(data, pieces[i].bytes, pieces[i].length);
    copy[i] = {pieces[i].ls_addr, pieces[i].length, data};
    data += pieces[i].length;
  }
  ea_insert(ea);
  spu_verified_region& r = g_regions[g_region_count++];
  r = {};
  r.ea = ea;
  r.image_id = image;
  r.size = size;
  r.ls_base = ls_base;
  r.piece_count = piece_count;
  r.pieces = copy;
  if (image == 204 && g_spu_spurs_hooks.prof_init) g_spu_spurs_hooks.prof_init();
  return true;
}

// Signature rows own no pieces and add nothing to the address set.
void spu_register_overlay_signature(const u8 signature[16], i32 image) {
  if (g_region_count >= static_cast<i32>(SPU_REGION_MAX)) return;
  spu_verified_region& r = g_regions[g_region_count++];
  r = {};
  r.image_id = image;
  std::memcpy(r.signature, signature, 16);
  r.is_signature = 1;
  g_signatures = true;
}

// Compares the 16 bytes at ls with each signature in registration order; 0 means no match.
i32 spurs_overlay_signature_find(const u8* ls) {
  for (i32 i = 0; i < g_region_count; ++i)
    if (g_regions[i].is_signature && std::memcmp(g_regions[i].signature, ls, 16) == 0) return g_regions[i].image_id;
  return 0;
}

u32 spu_region_count() { return static_cast<u32>(g_region_count); }
const spu_verified_region* spu_region_at(u32 index) {
  return index < spu_region_count() ? &g_regions[index] : nullptr;
}

bool spu_region_ea_present(u32 ea) {
  u32 slot = ea_slot_of(ea);
  for (u32 i = 0; i < SPU_REGION_EA_SLOTS; ++i) {
    const ea_slot& s = g_ea_set[(slot + i) % SPU_REGION_EA_SLOTS];
    // An unused slot ends the probe, which works because slots are never freed singly, only all at
    // once by the reset.
    if (!s.used) return false;
    if (s.ea == ea) return true;
  }
  return false;
}

bool spu_signatures_present() { return g_signatures; }

u32 spu_cross_image_count() {
  std::lock_guard<std::mutex> guard(g_cross_mutex);
  return g_cross_count;
}

void spu_registry_reset() {
  // Clearing the buckets is enough to forget the functions: old entries stay in the array but no
  // chain reaches them.
  std::memset(g_reg.buckets, 0, sizeof(g_reg.buckets));
  g_spu_registry_count = 0;
  g_reg.current_image = 0;
  g_reg.full_reported = false;
  for (i32 i = 0; i < g_region_count; ++i)
    if (!g_regions[i].is_signature) std::free(g_regions[i].pieces);
  g_region_count = 0;
  g_signatures = false;
  std::memset(g_ea_set, 0, sizeof(g_ea_set));
  std::lock_guard<std::mutex> guard(g_cross_mutex);
  g_cross_count = 0;
}
