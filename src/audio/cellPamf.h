// The PAMF reader: the header of a movie file the game has loaded into guest memory,
// read in place. Eight reader slots keyed by the game's reader object (never freed);
// stream counts and types, the codec records of the current stream, presentation
// times, the multiplex rate bound and the entry points. The header's offsets and
// counts are checked against the file size, so no read leaves the file.
#pragma once
#include "guest_types.h"

// ---- Limits -------------------------------------------------------------------------
inline constexpr u32 PAMF_READERS = 8;          // distinct reader objects; a ninth answers CELL_PAMF_ERROR_ARG
inline constexpr u32 PAMF_HEADER_MIN = 44;      // the fixed header fields end at 0x2C
inline constexpr u32 PAMF_STREAM_RECORD = 24;   // bytes of one stream record
inline constexpr u32 PAMF_EP_RECORD = 8;        // bytes of one entry point
inline constexpr u32 PAMF_AVC_INFO = 18;        // GetStreamInfo's AVC record
inline constexpr u32 PAMF_AUDIO_INFO = 8;       // its ATRAC3plus, AC-3 and LPCM record

// ---- Values -------------------------------------------------------------------------
inline constexpr u8 PAMF_RAW_AVC = 1, PAMF_RAW_M2V = 2, PAMF_RAW_ATRAC3PLUS = 3, PAMF_RAW_AC3 = 4, PAMF_RAW_LPCM = 5,
                    PAMF_RAW_USER_DATA = 6;

// ---- Results ------------------------------------------------------------------------
inline constexpr u32 CELL_PAMF_ERROR_ARG = 0x80610301;        // unknown reader, no header, null argument, short file,
                                                              // no free slot, a file outside the guest space
inline constexpr u32 CELL_PAMF_ERROR_MAGIC = 0x80610302;
inline constexpr u32 CELL_PAMF_ERROR_STREAM = 0x80610303;     // no such stream; a stream table outside the file
inline constexpr u32 CELL_PAMF_ERROR_EP = 0x80610304;         // entry-point index out of range or outside the file
inline constexpr u32 CELL_PAMF_ERROR_NO_INFO = 0x80610305;    // stream type without information

// ---- State ----------------------------------------------------------------------------
struct cellPamf_slot {
  u32 key;              // guest address of the game's reader object
  u32 in_use;
  u32 header;           // guest address of the file; valid while has_header
  u32 has_header;
  u32 file_size;
  u32 data_offset;
  u32 data_size;
  u32 stream_table;     // offset from the file start
  u8 stream_count;
  u8 current_stream;
};
extern cellPamf_slot cellPamf_slots[PAMF_READERS];

// The library stream type of a raw stream type, -1 for none.
int cellPamf_library_type(u8 raw);
// Channels of an audio channel code, Hz of a rate code, bits of a bits code.
u32 cellPamf_channels(u8 code);
u32 cellPamf_rate(u8 code);
u32 cellPamf_bits(u8 code);
// Frees every slot (tests).
void cellPamf_reset();

// ---- Firmware functions ---------------------------------------------------------------
u32 cellPamfReaderInitialize(u32 reader, u64 pamf, u32 file_size, u32 attributes);
u32 cellPamfReaderGetPresentationStartTime(u32 reader, u32 out);
u32 cellPamfReaderGetPresentationEndTime(u32 reader, u32 out);
u32 cellPamfReaderGetMuxRateBound(u32 reader);
u32 cellPamfReaderGetNumberOfStreams(u32 reader);
u32 cellPamfReaderGetNumberOfSpecificStreams(u32 reader, u32 type);
u32 cellPamfReaderSetStreamWithType(u32 reader, u32 type, u32 ordinal);
u32 cellPamfReaderSetStreamWithTypeAndChannel(u32 reader, u32 type, u32 ordinal);
u32 cellPamfReaderSetStreamWithIndex(u32 reader, u32 index);
u32 cellPamfReaderGetStreamInfo(u32 reader, u32 info, u32 info_size);
u32 cellPamfReaderGetStreamIndex(u32 reader);
u32 cellPamfStreamTypeToEsFilterId(u32 type, u32 channel, u32 out);
u32 cellPamfReaderGetNumberOfEp(u32 reader, u32 out);
u32 cellPamfReaderGetEp(u32 reader, u32 index, u32 out);
