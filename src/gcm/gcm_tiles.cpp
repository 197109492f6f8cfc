// The GCM tile and zcull calls, and the tiled pitch sizes. The GCM records are what
// the game reads back; only tiles of location 1 reach the render-side regions.
#include <cstdio>
#include <cstring>

#include "gcm/gcm_internal.h"
#include "gcm/gcm_reports.h"
#include "gcm/rsx_tile.h"
#include "guest_endian.h"

// Records tile and zcull settings by index, mirrors each change into guest memory and, for tiles,
// passes the region on to the render side. A setter fills the host record first and copies it out
// afterwards; bind and unbind then work from the stored record, so a tile has to be set before a
// bind means anything. The info calls return the guest address of the copy, which is why each
// change here ends in a copy. Setters report a bad index as an error code, the info calls as
// address 0.
gcm_tile_record g_gcm_tiles[GCM_TILES];
gcm_zcull_record g_gcm_zculls[GCM_ZCULLS];

namespace {

// The pitches a tiled surface may have, in ascending order.
constexpr u32 k_tiled_pitches[32] = {512,   768,   1024,  1280,  1536,  1792,  2048,  2560,  3072,  3328,  3584,
                                     4096,  5120,  6144,  6656,  7168,  8192,  10240, 12288, 13312, 14336, 16384,
                                     20480, 24576, 26624, 28672, 32768, 40960, 49152, 53248, 57344, 65536};
diag_budget g_pitch_budget;

// PPU calling convention: argument n (counted from 0) beyond the eighth is the low word
// of doubleword n of the caller's parameter save area at r1 + 48.
u32 stack_argument(u32 n) {
  // Argument 8 lies at r1 + 48 + 64 + 4 = r1 + 116; the extra 4 selects the low half of the
  // big-endian doubleword. Without a running guest context or memory the answer is 0.
  const ppu_context* ctx = host_thread()->current_ctx;
  if (ctx == nullptr || vm_base == nullptr) return 0;
  return be_load32(vm_base + lo32(ctx->gpr[1]) + 48 + 8 * n + 4);
}

}  // namespace

void gcm_tiles_clear() {
  std::memset(g_gcm_tiles, 0, sizeof g_gcm_tiles);
  std::memset(g_gcm_zculls, 0, sizeof g_gcm_zculls);
  rsx_tile_disable_all();
  // The host tables and render regions are cleared in any case; the guest copies only once memory
  // exists.
  if (vm_base == nullptr) return;
  for (u32 i = 0; i < GCM_TILES; i++) gcm_copy_tile(i);
  for (u32 i = 0; i < GCM_ZCULLS; i++) gcm_copy_zcull(i);
}

void gcm_tiles_test_reset() {
  g_pitch_budget.seen.store(0);
  rsx_tile_test_reset();
}

u32 cellGcmSetTile(u8 index, u8 location, u32 offset, u32 size, u32 pitch, u32 compression, u32 base, u32 bank) {
  if (index >= GCM_TILES) return GCM_ERROR_INVALID_VALUE;
  if (gcm_sw().verbose)
    std::printf("[cellGcmSys] SetTile(index=%u, loc=%u, offset=0x%X, size=0x%X, pitch=%u)\n", index, location,
                offset, size, pitch);
  // Pitch 0x1000 at location 1 gives the tile word 0x100001, and offset 0x10000 with size 0x20000
  // gives the limit 0x2FFFF. A pitch of 0 records the tile as unbound.
  g_gcm_tiles[index] = {pitch << 8 | location, offset + size - 1, pitch, compression & 0xFF, offset, size,
                        base & 0xFFFF,         bank & 0xFF,         pitch != 0 ? 1u : 0u};
  gcm_copy_tile(index);
  const bool on = pitch != 0;
  // Only the low location bit of a tile with a pitch enables the region; otherwise offset, size
  // and bank go out as 0.
  rsx_tile_set(index, on && (location & 1) != 0, on ? offset : 0, on ? size : 0, pitch, on ? bank : 0);
  return 0;
}

u32 cellGcmSetTileInfo(u8 index, u8 location, u32 offset, u32 size, u32 pitch, u32 compression, u32 base, u32 bank) {
  return cellGcmSetTile(index, location, offset, size, pitch, compression, base, bank);
}

u32 cellGcmBindTile(u8 index) {
  if (index >= GCM_TILES) return GCM_ERROR_INVALID_VALUE;
  if (gcm_sw().verbose) std::printf("[cellGcmSys] BindTile(index=%u)\n", index);
  gcm_tile_record& t = g_gcm_tiles[index];
  t.bound = 1;
  gcm_copy_tile(index);
  // The location comes back from bit 0 of the tile word, where the pitch, shifted up by 8, cannot
  // disturb it.
  rsx_tile_set(index, t.tile & 1, t.offset, t.size, t.pitch, t.bank);
  return 0;
}

u32 cellGcmUnbindTile(u8 index) {
  if (index >= GCM_TILES) return GCM_ERROR_INVALID_VALUE;
  if (gcm_sw().verbose) std::printf("[cellGcmSys] UnbindTile(index=%u)\n", index);
  // Only the bound flag changes in the record, so a later bind can restore the region from the
  // same offset, size and pitch.
  g_gcm_tiles[index].bound = 0;
  gcm_copy_tile(index);
  rsx_tile_set(index, 0, 0, 0, 0, 0);
  return 0;
}

u32 cellGcmSetInvalidateTile(u8 index) {
  if (index >= GCM_TILES) return GCM_ERROR_INVALID_VALUE;
  std::printf("[cellGcmSys] SetInvalidateTile(index=%u)\n", index);
  // Unlike an unbind this forgets the geometry too: the tile must be set again before a bind has
  // anything to pass on.
  g_gcm_tiles[index] = {};
  gcm_copy_tile(index);
  return 0;
}

u32 cellGcmGetTileInfo(u8 index) {
  if (index >= GCM_TILES) {
    std::printf("[cellGcmSys] WARNING: GetTileInfo index %u out of range\n", index);
    return 0;
  }
  return gcm_copy_tile_addr(index);
}

u32 cellGcmSetZcull(u8 index, u32 offset, u32 width, u32 height, u32 cull_start, u32 z_format, u32 aa_format,
                    u32 zcull_dir) {
  if (index >= GCM_ZCULLS) return GCM_ERROR_INVALID_VALUE;
  if (gcm_sw().verbose)
    std::printf("[cellGcmSys] SetZcull(index=%u, offset=0x%X, %ux%u)\n", index, offset, width, height);
  // The last four words come from the caller's stack, so they must be read while the guest context
  // is still that of this call. Setting also leaves the record unbound, whereas a tile with a
  // pitch is bound at once.
  g_gcm_zculls[index] = {{offset, width, height, cull_start, z_format, aa_format, zcull_dir, stack_argument(8),
                          stack_argument(9), stack_argument(10), stack_argument(11)},
                         0};
  gcm_copy_zcull(index);
  return 0;
}

u32 cellGcmBindZcull(u8 index) {
  if (index >= GCM_ZCULLS) return GCM_ERROR_INVALID_VALUE;
  if (gcm_sw().verbose) std::printf("[cellGcmSys] BindZcull(index=%u)\n", index);
  // Binding only marks the record and its guest copy; nothing is sent to the render side from
  // here.
  g_gcm_zculls[index].bound = 1;
  gcm_copy_zcull(index);
  return 0;
}

u32 cellGcmUnbindZcull(u8 index) {
  if (index >= GCM_ZCULLS) return GCM_ERROR_INVALID_VALUE;
  if (gcm_sw().verbose) std::printf("[cellGcmSys] UnbindZcull(index=%u)\n", index);
  g_gcm_zculls[index].bound = 0;
  gcm_copy_zcull(index);
  return 0;
}

u32 cellGcmGetZcullInfo(u8 index) {
  if (index >= GCM_ZCULLS) {
    std::printf("[cellGcmSys] WARNING: GetZcullInfo index %u out of range\n", index);
    return 0;
  }
  return gcm_copy_zcull_addr(index);
}

u32 cellGcmGetTiledPitchSize(u32 pitch) {
  u32 answer = 0;
  // Picks the first, hence smallest, entry not below the request: 1000 gives 1024, 512 stays 512.
  // Both 0 and anything above 65536 give 0.
  if (pitch != 0)
    for (u32 p : k_tiled_pitches)
      if (p >= pitch) {
        answer = p;
        break;
      }
  if (g_pitch_budget.take(GCM_TILED_PITCH_REPORTS))
    std::fprintf(stderr, "[cellGcmSys] GetTiledPitchSize(0x%X) -> 0x%X\n", pitch, answer);
  return answer;
}
