// Labels, the host report table, notify addresses, the GCM tile and zcull records, the
// tiled pitch sizes, the 2D write generation and the texture remap ring.
#pragma once
#include <atomic>

#include "gcm/gcm.h"

// One host report record (host byte order). The walker writes it on the render
// thread while guest threads read it: each field is one atomic store.
struct gcm_report {
  std::atomic<u64> timestamp;  // nanoseconds
  std::atomic<u32> value;
  u32 pad;
};
extern gcm_report g_gcm_reports[GCM_REPORTS];

// The GCM side of a tile: the nine words the game reads back through GetTileInfo.
struct gcm_tile_record {
  u32 tile;         // pitch << 8 | location
  u32 limit;        // offset + size - 1
  u32 pitch;
  u32 compression;  // low 8 bits of the argument
  u32 offset;
  u32 size;
  u32 base;         // low 16 bits
  u32 bank;         // low 8 bits
  u32 bound;
};
extern gcm_tile_record g_gcm_tiles[GCM_TILES];

// Offset, width, height, the eight further arguments of cellGcmSetZcull, bound.
struct gcm_zcull_record {
  u32 words[11];
  u32 bound;
};
extern gcm_zcull_record g_gcm_zculls[GCM_ZCULLS];

// ---- Firmware calls ---------------------------------------------------------------------
u32 cellGcmGetLabelAddress(u8 index);
u32 cellGcmGetReportDataAddress(u32 index);
u32 cellGcmGetReportDataAddressLocation(u32 index, u32 location);
u32 cellGcmGetReport(u32 type, u32 index);
u32 cellGcmGetReportDataLocation(u32 index, u32 location);
u64 cellGcmGetTimeStamp(u32 index);
u64 cellGcmGetTimeStampLocation(u32 index, u32 location);
u32 cellGcmGetNotifyDataAddress(u32 index);
u32 cellGcmSetTile(u8 index, u8 location, u32 offset, u32 size, u32 pitch, u32 compression, u32 base, u32 bank);
u32 cellGcmSetTileInfo(u8 index, u8 location, u32 offset, u32 size, u32 pitch, u32 compression, u32 base, u32 bank);
u32 cellGcmBindTile(u8 index);
u32 cellGcmUnbindTile(u8 index);
u32 cellGcmSetInvalidateTile(u8 index);
u32 cellGcmGetTileInfo(u8 index);
// Arguments nine to twelve come from the caller's parameter save area.
u32 cellGcmSetZcull(u8 index, u32 offset, u32 width, u32 height, u32 cull_start, u32 z_format, u32 aa_format,
                    u32 zcull_dir);
u32 cellGcmBindZcull(u8 index);
u32 cellGcmUnbindZcull(u8 index);
u32 cellGcmGetZcullInfo(u8 index);
u32 cellGcmGetTiledPitchSize(u32 pitch);

// ---- Runtime-internal operations ----------------------------------------------------------
// Writes report record index (< 65,536) and its guest copy: the walker's GET_REPORT.
void gcm_report_write(u32 index, u64 timestamp_ns, u32 value);
// Counted up by the host 2D engines after each write of guest memory.
void gcm_2d_write_gen_bump();
u32 cellGcm_2d_write_gen();
// The texture remap ring has no producer in the system: take answers 0 while it is empty.
u32 cellGcm_tex_remap_take(u32 key);
void cellGcm_tex_remap_reset();
