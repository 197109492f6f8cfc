// The audio decoder library: four handles that take access units (AUs) and hand back
// zero-filled PCM of the size the codec would produce, a PCM item describing it, and
// the game's callback run at once on the calling thread; beside it the ATRAC3plus and
// CELP8 codec-level slots, which produce silence too. Handlers take r3.. and answer a
// CELL result; single guest values go through the store protocol, buffers through
// vm_store_range.
#pragma once
#include "guest_types.h"

// ---- Limits -------------------------------------------------------------------------
inline constexpr u32 ADEC_HANDLES = 4;               // open handles; a fifth Open answers CELL_ADEC_ERROR_BUSY
inline constexpr u32 ADEC_ITEM_OFFSET = 0x40000;     // handle h's PCM item at driver area + this + h x ADEC_ITEM_STRIDE
inline constexpr u32 ADEC_ITEM_STRIDE = 0x4000;
inline constexpr u32 ADEC_PCM_OFFSET = 0x80000;      // handle h's PCM buffer at driver area + this + h x ADEC_PCM_STRIDE
inline constexpr u32 ADEC_PCM_STRIDE = 0x10000;      // 64 KiB: six AC-3 channels (36,864 bytes) fit
inline constexpr u32 ADEC_AU_COPY_MAX = 0x10000;     // AC-3 AUs longer than this are not copied (0x3000 bytes of PCM)
inline constexpr u32 ADEC_CODEC_SLOTS = 8;           // ATRAC3plus and CELP8 slots each; a ninth Open answers ..._FULL
inline constexpr u32 ADEC_NOTIFY_REPORTS = 4;        // "[cellAdec] notify" lines per process
inline constexpr u32 ADEC_PCM_REPORTS = 6;           // GetPcm and GetPcmItem lines per process, each
inline constexpr u32 ADEC_WHO_REPORTS = 8;           // ADEC_WHO lines per process

// ---- Values -------------------------------------------------------------------------
inline constexpr u32 ADEC_CODEC_AC3 = 2;             // the codec type whose AUs size their PCM from the header
inline constexpr u32 ADEC_PCM_BYTES_DEFAULT = 0x3000;    // AC-3 without a readable header
inline constexpr u32 ADEC_PCM_BYTES_OTHER = 8192;        // any other codec type
inline constexpr u32 ADEC_AC3_CHANNEL_BYTES = 6144;      // 1536 f32 samples per channel
inline constexpr u32 ADEC_MSG_AU_DONE = 0;
inline constexpr u32 ADEC_MSG_PCM_OUT = 1;
inline constexpr u32 ADEC_MSG_SEQ_DONE = 3;

// ---- Results ------------------------------------------------------------------------
inline constexpr u32 CELL_ADEC_ERROR_ARG = 0x80610003;    // null argument, handle above 3 or not open
inline constexpr u32 CELL_ADEC_ERROR_BUSY = 0x80610004;   // four handles open
inline constexpr u32 CELL_ADEC_ERROR_EMPTY = 0x80610005;  // no PCM ready
inline constexpr u32 CELL_ADEC_ATRAC3P_ERROR_ARG = 0x80612103;
inline constexpr u32 CELL_ADEC_ATRAC3P_ERROR_FULL = 0x80612104;
inline constexpr u32 CELL_ADEC_CELP8_ERROR_ARG = 0x80612203;
inline constexpr u32 CELL_ADEC_CELP8_ERROR_FULL = 0x80612204;

// ---- State ----------------------------------------------------------------------------
struct cellAdec_handle {
  u32 in_use;
  u32 codec_type;
  u32 callback;      // guest function descriptor, 0 for none
  u32 callback_arg;
  u32 started;       // between StartSeq and EndSeq
  u32 item_addr;     // guest address of the PCM item
  u32 pcm_addr;      // guest address of the PCM buffer
  u32 pcm_ready;     // set by DecodeAu, cleared by GetPcm
  u32 pcm_length;    // bytes of the last DecodeAu
  u32 au_count;      // AUs decoded since open
  u8* au_copy;       // heap copy of the last AC-3 AU, freed at close
  u32 au_copy_capacity;
};
extern cellAdec_handle cellAdec_handles[ADEC_HANDLES];

// The PCM bytes an AC-3 AU yields: channels (acmod's count plus lfeon) x 6144 for an
// A/52 header with bsid at most 10, else 0x3000.
u32 cellAdec_ac3_pcm_bytes(const u8* au, u32 size);
// Frees every AU copy and clears the handles, the codec slots and the report counters
// (tests; nothing may be using the library).
void cellAdec_reset();
void cellAdec_codecs_reset();  // the codec slots alone (part of cellAdec_reset)

// ---- Firmware functions ---------------------------------------------------------------
u32 cellAdecQueryAttr(u32 type, u32 attr);
u32 cellAdecOpen(u32 type, u32 resource, u32 callback, u32 handle_out);
u32 cellAdecClose(u32 handle);
u32 cellAdecStartSeq(u32 handle, u32 param);
u32 cellAdecEndSeq(u32 handle);
u32 cellAdecDecodeAu(u32 handle, u32 au_info);
u32 cellAdecGetPcm(u32 handle, u32 out);
u32 cellAdecGetPcmItem(u32 handle, u32 item_out);

u32 cellAdecAtrac3pOpen(u32 param, u32 slot_out);
u32 cellAdecAtrac3pClose(u32 slot);
u32 cellAdecAtrac3pDecode(u32 slot, u32 unused4, u32 unused5, u32 pcm, u32 capacity, u32 info);
u32 cellAdecAtrac3pReset(u32 slot);
u32 cellAdecAtrac3pGetPcmInfo(u32 slot, u32 info);
u32 cellAdecCelp8Open(u32 param, u32 slot_out);
u32 cellAdecCelp8Close(u32 slot);
u32 cellAdecCelp8Decode(u32 slot, u32 unused4, u32 unused5, u32 pcm, u32 info);
u32 cellAdecCelp8Reset(u32 slot);
