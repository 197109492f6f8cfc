// The guest copies of host records that the info calls hand out: one block of the
// driver area that nothing else uses, big-endian, refreshed through the store
// protocol whenever its host record changes.
//   +0x00000  8 display buffers  {offset, pitch, width, height}        16 bytes each
//   +0x00100  15 tiles           the nine words of gcm_tile_record     36 bytes each
//   +0x00400  8 zcull records    the twelve words of gcm_zcull_record  48 bytes each
//   +0x10000  65,536 reports     {u64 timestamp, u32 value, u32 pad}   16 bytes each
#include "gcm/gcm_internal.h"
#include "gcm/gcm_reports.h"
#include "ppu/store_protocol.h"

static_assert(GCM_COPY_DISPLAY_OFFSET + GCM_DISPLAY_BUFFERS * 16 <= GCM_COPY_TILE_OFFSET);
static_assert(GCM_COPY_TILE_OFFSET + GCM_TILES * 36 <= GCM_COPY_ZCULL_OFFSET);
static_assert(GCM_COPY_ZCULL_OFFSET + GCM_ZCULLS * 48 <= GCM_COPY_REPORT_OFFSET);
static_assert(sizeof(gcm_tile_record) == 36 && sizeof(gcm_zcull_record) == 48);

namespace {

void store_words(u32 at, const u32* words, u32 count) {
  for (u32 i = 0; i < count; i++) vm_store32_hle(at + 4 * i, words[i]);
}

}  // namespace

u32 gcm_copy_display_addr(u32 id) { return gcm_base() + GCM_COPY_DISPLAY_OFFSET + 16 * id; }
u32 gcm_copy_tile_addr(u32 index) { return gcm_base() + GCM_COPY_TILE_OFFSET + 36 * index; }
u32 gcm_copy_zcull_addr(u32 index) { return gcm_base() + GCM_COPY_ZCULL_OFFSET + 48 * index; }
u32 gcm_copy_report_addr(u32 index) { return gcm_base() + GCM_COPY_REPORT_OFFSET + 16 * index; }

void gcm_copy_display(u32 id) {
  const gcm_display_buffer& d = g_gcm_display[id];
  const u32 words[4] = {d.offset, d.pitch, d.width, d.height};
  store_words(gcm_copy_display_addr(id), words, 4);
}

void gcm_copy_tile(u32 index) {
  const gcm_tile_record& t = g_gcm_tiles[index];
  const u32 words[9] = {t.tile, t.limit, t.pitch, t.compression, t.offset, t.size, t.base, t.bank, t.bound};
  store_words(gcm_copy_tile_addr(index), words, 9);
}

void gcm_copy_zcull(u32 index) {
  const gcm_zcull_record& z = g_gcm_zculls[index];
  store_words(gcm_copy_zcull_addr(index), z.words, 11);
  vm_store32_hle(gcm_copy_zcull_addr(index) + 44, z.bound);
}
