// The music decode libraries (two generations) and the music export library. There is
// no music library on this host: each keeps only its initialised flag, reports an
// empty status, and refuses decoding, reading and export with its own codes.
#pragma once
#include "guest_types.h"

// ---- Results ------------------------------------------------------------------------
inline constexpr u32 CELL_MUSIC_DECODE_ERROR_NOT_INIT = 0x80310D01;
inline constexpr u32 CELL_MUSIC_DECODE_ERROR_INIT_TWICE = 0x80310D02;
inline constexpr u32 CELL_MUSIC_DECODE_ERROR_ARG = 0x80310D03;
inline constexpr u32 CELL_MUSIC_DECODE_ERROR_NO_MUSIC = 0x80310D04;
inline constexpr u32 CELL_MUSIC_DECODE2_ERROR_NOT_INIT = 0x80310D11;
inline constexpr u32 CELL_MUSIC_DECODE2_ERROR_INIT_TWICE = 0x80310D12;
inline constexpr u32 CELL_MUSIC_DECODE2_ERROR_ARG = 0x80310D13;
inline constexpr u32 CELL_MUSIC_DECODE2_ERROR_NO_MUSIC = 0x80310D14;
inline constexpr u32 CELL_MUSIC_EXPORT_ERROR_NOT_INIT = 0x80610601;
inline constexpr u32 CELL_MUSIC_EXPORT_ERROR_INIT_TWICE = 0x80610602;
inline constexpr u32 CELL_MUSIC_EXPORT_ERROR_ARG = 0x80610603;
inline constexpr u32 CELL_MUSIC_EXPORT_ERROR_UNSUPPORTED = 0x80610605;  // ExportStart's answer and callback code

// Clears the three flags (tests).
void cellMusic_reset();

// ---- Firmware functions ---------------------------------------------------------------
u32 cellMusicDecodeInit();
u32 cellMusicDecodeFinish();
u32 cellMusicDecodeSetDecodeCommand();
u32 cellMusicDecodeGetSelectionContext();
u32 cellMusicDecodeSetSelectionContext();
u32 cellMusicDecodeGetDecodeStatus(u32 out);
u32 cellMusicDecodeRead(u32 unused3, u32 size_out);

u32 cellMusicDecode2Init();
u32 cellMusicDecode2Finalize();
u32 cellMusicDecode2SetDecodeCommand();
u32 cellMusicDecode2GetSelectionContext();
u32 cellMusicDecode2SetSelectionContext();
u32 cellMusicDecode2GetDecodeStatus(u32 out);
u32 cellMusicDecode2Read(u32 unused3, u32 size_out);
u32 cellMusicDecode2GetInfo(u32 info);

u32 cellMusicExportInit();
u32 cellMusicExportEnd();
u32 cellMusicExportStart(u32 unused3, u32 callback, u32 user_data);
u32 cellMusicExportGetProgress(u32 out);
