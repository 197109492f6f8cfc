// The video decoder library: four handles that take access units (AUs) and turn each
// into one pending 1280 x 720 picture, whose item describes the AU and whose pixels are
// black in the format the game asks for; the game's callback runs at once on the
// calling thread. Beside it the DivX codec-level slots, which give empty output.
// Handlers take r3.. and answer a CELL result; single guest values go through the
// store protocol, pictures and buffers through vm_store_range.
#pragma once
#include "guest_types.h"

// ---- Limits -------------------------------------------------------------------------
inline constexpr u32 VDEC_HANDLES = 4;               // handles 1..4; a fifth Open answers CELL_VDEC_ERROR_BUSY
inline constexpr u32 VDEC_ITEM_OFFSET = 0x50000;     // handle h's picture item at driver area + this + (h - 1) x 256
inline constexpr u32 VDEC_ITEM_STRIDE = 0x100;
inline constexpr u32 VDEC_DIVX_SLOTS = 4;            // DivX slots 0..3; a fifth Open answers ..._DIVX_ERROR_FULL

// ---- Values -------------------------------------------------------------------------
inline constexpr u16 VDEC_WIDTH = 1280;              // every picture's size
inline constexpr u16 VDEC_HEIGHT = 720;
inline constexpr u32 VDEC_DIVX_WIDTH = 1920;         // a DivX slot opened without parameters
inline constexpr u32 VDEC_DIVX_HEIGHT = 1080;
inline constexpr u32 VDEC_MSG_AU_DONE = 0;
inline constexpr u32 VDEC_MSG_PICTURE_OUT = 1;
inline constexpr u32 VDEC_MSG_SEQ_DONE = 2;

// ---- Results ------------------------------------------------------------------------
inline constexpr u32 CELL_VDEC_ERROR_ARG = 0x80610101;     // null argument, handle outside 1..4 or not open
inline constexpr u32 CELL_VDEC_ERROR_BUSY = 0x80610103;    // four handles open
inline constexpr u32 CELL_VDEC_ERROR_EMPTY = 0x80610104;   // no picture pending
inline constexpr u32 CELL_VDEC_DIVX_ERROR_ARG = 0x80610D03;
inline constexpr u32 CELL_VDEC_DIVX_ERROR_FULL = 0x80610D04;

// ---- State ----------------------------------------------------------------------------
struct cellVdec_handle {
  u32 in_use;
  u32 codec_type;
  u32 callback;       // guest function descriptor, 0 for none
  u32 callback_arg;
  u32 started;        // between StartSeq and EndSeq
  u32 au_codec_type;  // the last AU
  u32 au_start;
  u32 au_size;
  u32 au_number;      // AU count after this AU
  u64 au_pts;
  u64 au_dts;
  u64 au_user_data;
  u16 width;          // 0 selects VDEC_WIDTH and VDEC_HEIGHT
  u16 height;
  u32 picture_pending;
  u32 au_count;       // AUs received since open
};
extern cellVdec_handle cellVdec_handles[VDEC_HANDLES];  // record h - 1 for handle h

struct cellVdec_divx_slot {
  u32 in_use;
  u32 width;
  u32 height;
};
extern cellVdec_divx_slot cellVdec_divx_slots[VDEC_DIVX_SLOTS];

// The bytes GetPicture writes for a format type: width x height x 4 (types 0 and 1),
// x 2 (type 2), or one and a half planes (3 and above).
u32 cellVdec_picture_bytes(u32 format, u32 width, u32 height);
// Clears the handles, the DivX slots and the trace switch (tests; nothing may be using
// the library).
void cellVdec_reset();

// ---- Firmware functions ---------------------------------------------------------------
u32 cellVdecQueryAttr(u32 type, u32 attr);
u32 cellVdecOpen(u32 type, u32 resource, u32 callback, u32 handle_out);
u32 cellVdecClose(u32 handle);
u32 cellVdecStartSeq(u32 handle);
u32 cellVdecEndSeq(u32 handle);
u32 cellVdecDecodeAu(u32 handle, u32 mode, u32 au_info);
u32 cellVdecGetPicItem(u32 handle, u32 item_out);
u32 cellVdecGetPicture(u32 handle, u32 format, u32 out);
u32 cellVdecGetPictureExt(u32 handle, u32 format, u32 out);
u32 cellVdecSetFrameRate(u32 handle, u32 code);

u32 cellVdecDivxOpen(u32 param, u32 slot_out);
u32 cellVdecDivxClose(u32 slot);
u32 cellVdecDivxDecode(u32 slot, u32 unused4, u32 unused5, u32 out, u32 out_size, u32 info);
u32 cellVdecDivxReset(u32 slot);
