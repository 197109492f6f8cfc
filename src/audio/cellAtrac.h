// The ATRAC library: ATRAC3plus tracks (RIFF/WAVE files wholly in guest memory)
// decoded through libavcodec into interleaved big-endian f32 PCM, with loop points
// and loop counts, over a table of 16 handles keyed by the game's handle object.
// Handlers take r3.. and answer a CELL result; single guest values go through the
// store protocol.
#pragma once
#include "guest_types.h"

struct atrac3p_glue;

// ---- Limits -------------------------------------------------------------------------
inline constexpr u32 ATRAC_HANDLES = 16;          // tracks set at once; a 17th SetData answers CELL_ATRAC_ERROR_API_FAIL
inline constexpr u32 ATRAC_FRAME_SAMPLES = 2048;  // samples per channel of one frame
inline constexpr u32 ATRAC_MAX_CHANNELS = 2;      // a handle's planes; more channels are refused at SetData
inline constexpr u32 ATRAC_HEADER_MIN = 20;       // shorter files answer CELL_ATRAC_ERROR_NODATA
inline constexpr i32 ATRAC_FIRST_SAMPLE = 368;    // the decoder's delay: the first sample that is output
inline constexpr u32 ATRAC_WORK_MEMORY = 0x1000;  // the work-memory size SetData reports

// ---- Results ------------------------------------------------------------------------
inline constexpr u32 CELL_ATRAC_ERROR_API_FAIL = 0x80610301;     // null handle or file, no free record, no decoder
inline constexpr u32 CELL_ATRAC_ERROR_UNKNOWN_FORMAT = 0x80610312;  // not RIFF/WAVE, or not ATRAC3plus
inline constexpr u32 CELL_ATRAC_ERROR_NODATA = 0x80610315;       // too short, no data, block align 0, channels
inline constexpr u32 CELL_ATRAC_ERROR_NO_DECODER = 0x80610321;
inline constexpr u32 CELL_ATRAC_ERROR_UNSET_DATA = 0x80610322;   // the handle is unknown
inline constexpr u32 CELL_ATRAC_ERROR_DECODER_EXISTS = 0x80610323;
inline constexpr u32 CELL_ATRAC_ERROR_ALLDATA_DECODED = 0x80610331;
inline constexpr u32 CELL_ATRAC_ERROR_NO_LOOP = 0x80610361;      // a loop count for a track without loop points
inline constexpr u32 CELL_ATRAC_ERROR_BAD_POSITION = 0x80610371; // a play position at or beyond the end

// ---- Header -------------------------------------------------------------------------
// What cellAtrac_parse_riff reads of a track file. Sample values are per channel and
// already derived (first sample, end sample, loop points; -1 for no loop points).
struct cellAtrac_riff {
  u32 channels;
  u32 block_align;
  u32 data_offset;  // from the start of the file
  u32 data_size;
  i32 first_sample;
  i32 end_sample;
  i32 loop_start;   // first sample of the loop region
  i32 loop_end;     // one past its last sample
};
// Parses the little-endian RIFF/WAVE header in the first `length` bytes of `file`:
// 0 and *out filled, or the CELL_ATRAC_ERROR code. Reads nothing past `length`.
u32 cellAtrac_parse_riff(const u8* file, u32 length, cellAtrac_riff* out);

// ---- Handles --------------------------------------------------------------------------
struct cellAtrac_handle {
  u32 key;            // guest address of the game's handle object; 0 = free
  u32 file;           // guest address of the track file
  u32 channels, block_align, data_offset, data_size;
  i32 first_sample, end_sample, loop_start, loop_end;
  atrac3p_glue* decoder;  // null until CreateDecoder
  i32 position;       // next sample to output
  i32 loops_left;     // 0: no further loops; negative: for ever
  i32 next_frame;     // next frame the decoder is fed
  i32 held_frame;     // frame whose PCM the planes hold; -1 for none
  f32 plane[ATRAC_MAX_CHANNELS][ATRAC_FRAME_SAMPLES];
};
extern cellAtrac_handle cellAtrac_handles[ATRAC_HANDLES];
// Closes every decoder and frees every record (tests; nothing may be decoding).
void cellAtrac_reset();

// ---- Firmware functions ---------------------------------------------------------------
u32 cellAtracSetDataAndGetMemSize(u32 handle, u32 file, u32 size, u32 unused, u32 mem_size_out);
u32 cellAtracCreateDecoder(u32 handle);
u32 cellAtracDeleteDecoder(u32 handle);
u32 cellAtracDecode(u32 handle, u32 out, u32 samples_out, u32 finish_out, u32 remain_out);
u32 cellAtracGetRemainFrame(u32 handle, u32 out);
u32 cellAtracGetChannel(u32 handle, u32 out);
u32 cellAtracGetMaxSample(u32 handle, u32 out);
u32 cellAtracGetNextSample(u32 handle, u32 out);
u32 cellAtracGetSoundInfo(u32 handle, u32 end_out, u32 loop_start_out, u32 loop_end_out);
u32 cellAtracGetNextDecodePosition(u32 handle, u32 out);
u32 cellAtracGetBitrate(u32 handle, u32 out);
u32 cellAtracGetLoopInfo(u32 handle, u32 loops_out, u32 status_out);
u32 cellAtracSetLoopNum(u32 handle, i32 count);
u32 cellAtracResetPlayPosition(u32 handle, u32 sample);
