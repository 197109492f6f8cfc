// The resolution converter: the system converts nothing. It keeps the game's settings,
// answers the size and count queries with fixed values, and turns each convert-and-flip
// into a plain GCM flip of the next display buffer, calling the converter's flip
// handler itself. Firmware handlers of the main registry, on the calling guest thread
// (the game's render thread); no lock.
#pragma once
#include "guest_program.h"

inline constexpr u32 RESC_ERROR_NOT_INITIALIZED = 0x80210301;
inline constexpr u32 RESC_ERROR_REINITIALIZED = 0x80210302;
inline constexpr u32 RESC_ERROR_BAD_ARGUMENT = 0x80210303;  // null address, index or range out of bounds

inline constexpr u32 RESC_SOURCES = 8;                   // source indexes 0..7
inline constexpr u32 RESC_COLOR_BUFFER_SIZE = 8294400;   // the fixed sizes GetBufferSize answers
inline constexpr u32 RESC_VERTEX_ARRAY_SIZE = 65536;
inline constexpr u32 RESC_FRAGMENT_SHADER_SIZE = 262144;
inline constexpr u32 RESC_FLIP_REPORTS = 4;              // convert-and-flip log lines

// The GCM flip services the converter uses. Filled by the GCM library's wiring; a null
// slot means "none": no display buffers are counted, and no GCM flip is queued.
struct resc_gcm_hooks {
  // The number of display buffers cellGcmSetDisplayBuffer has set.
  u32 (*display_buffer_count)();
  // cellGcmSetFlipCommand: queues a flip of display buffer `id` (no marker).
  void (*set_flip_command)(u32 id);
};
extern resc_gcm_hooks g_resc_gcm_hooks;

struct resc_state {
  u32 initialised;
  u32 display_mode;    // 4 at start; survives Exit
  u32 flip_handler;    // OPDs, 0 when none
  u32 vblank_handler;
  u32 next_buffer;     // the display buffer the next convert-and-flip shows
  u32 flip_status;     // 1 after ResetFlipStatus
  u64 flip_count;
};
extern resc_state g_resc;

i32 cellRescInit(u32 config_addr);
i32 cellRescExit();
i32 cellRescSetDisplayMode(u32 mode);
i32 cellRescGetDisplayMode(u32 mode_addr);
i32 cellRescGetNumColorBuffers(u32 mode, u32 count_addr);
i32 cellRescGetBufferSize(u32 color_addr, u32 vertex_addr, u32 fragment_addr);
i32 cellRescSetBufferAddress();
i32 cellRescSetSrc(i32 index, u32 src_addr);
i32 cellRescSetDsts(u32 mode, u32 dsts_addr);
i32 cellRescSetConvertAndFlip(i32 index);
i32 cellRescSetFlipHandler(u32 opd);
i32 cellRescSetVBlankHandler(u32 opd);
i32 cellRescGetLastFlipTime(u32 time_addr);
i32 cellRescResetFlipStatus();
i32 cellRescGetFlipStatus();
i32 cellRescSetPalInterpolateDropFlexRatio(float ratio);
// Writes `length` big-endian floats i / d (d = length - 1 from 3 entries on, else 1);
// a table that would pass the top of the guest space is refused, nothing written.
i32 cellRescCreateInterlaceTable(u32 table_addr, u32 unused, u32 length, i32 depth);
i32 cellRescAdjustAspectRatio(float h, float v);

// Tests: the start state (display mode 4, nothing set).
void resc_reset();
