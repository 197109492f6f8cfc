// The RSX 2D objects run on the CPU, directly on guest memory: the destination surface
// (NV3062, subchannels 2 and 3), the inline image upload and the swizzled surface
// (NV308A and NV309E, 4 and 5) and the scaled image from memory, the blit (NV3089, 6
// and 7). Tiled regions of main memory are read and written through the tiled copy.
// After every blit or inline write the 2D write generation moves, so the renderer can
// tell that guest images changed. Render thread only, under the walker lock.
#pragma once
#include "gcm/gcm_limits.h"

// The 2D state: host globals that start zeroed and keep their last values; nothing
// resets them (tests excepted).
struct gcm2d_state {
  struct {
    u32 dma;              // destination DMA context (0x0184 and 0x0188 both set it)
    u32 format;
    u32 pitch;            // source pitch bits 0-15, destination pitch bits 16-31
    u32 offset;           // destination offset
  } surface;
  struct {
    u32 point;            // x bits 0-15, y bits 16-31
    u32 size;             // width bits 0-15, height bits 16-31
    u32 counter;          // words written since the point or size was set
  } inline_image;
  struct {
    u32 format;           // colour format bits 0-15, log2 width 16-23, log2 height 24-31
    u32 offset;
    u32 set;              // a format was set (stays set)
    u32 subchannel;       // the subchannel that set it
  } swizzle;
  struct {
    u32 dma;              // source DMA context
    u32 format;           // colour format (low byte used)
    u32 clip_point, clip_size;   // x or width bits 0-15, y or height bits 16-31
    u32 out_point, out_size;
    u32 ds_dx, dt_dy;     // unsigned 12.20 fixed point, 0x100000 = 1.0
    u32 in_size;          // width bits 0-15, height bits 16-31
    u32 in_format;        // pitch bits 0-15
    u32 in_offset;
    u32 in_point;         // u bits 0-15, v bits 16-31, each 12.4 fixed point
  } scaled;
};
extern gcm2d_state g_gcm2d;

// One method of subchannel 0..7 (subchannels 0 and 1 are logged only).
void gcm2d_method(u32 subchannel, u32 method, u32 data);
// The blit, run when NV3089's input point (0x040C) arrives.
void gcm2d_nv3089_blit();
// The host pointer of size bytes at offset of main (IO offset through the IO map,
// local when unmapped) or local memory; null when size is 0, the address is 0 or the
// range passes the guest bound.
u8* gcm2d_location_to_host(bool main, u32 offset, u32 size);
// Copies length bytes into guest memory with line coherence: under the lock-line lock,
// with one notification per watched line, when any destination line is watched.
void gcm2d_guest_copy(void* host_destination, const void* source, u32 length);

// For tests: zeroes the 2D state and the report budgets and re-reads the switches.
void gcm2d_test_reset();
