// The RIFF/WAVE header of an ATRAC3plus track: the chunk walk over fmt, fact, smpl
// and data, and the sample values derived from them. Outside input: every read is
// checked against the given length, offsets are 64-bit so that no chunk size can
// wrap the walk, and derived sample values are clamped to the s32 range.
#include <cstdint>
#include <cstring>

#include "audio/cellAtrac.h"

namespace {

constexpr u32 TAG_RIFF = 0x46464952, TAG_WAVE = 0x45564157;
constexpr u32 TAG_FMT = 0x20746D66, TAG_FACT = 0x74636166, TAG_SMPL = 0x6C706D73, TAG_DATA = 0x61746164;
constexpr u16 FORMAT_EXTENSIBLE = 0xFFFE;
// The ATRAC3plus sub-format {E923AABF-CB58-4471-A119-FFFA01E4CE62} as stored.
constexpr u8 k_atrac3plus_guid[16] = {0xBF, 0xAA, 0x23, 0xE9, 0x58, 0xCB, 0x71, 0x44,
                                      0xA1, 0x19, 0xFF, 0xFA, 0x01, 0xE4, 0xCE, 0x62};

u16 le16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
u32 le32(const u8* p) { return u32{p[0]} | (u32{p[1]} << 8) | (u32{p[2]} << 16) | (u32{p[3]} << 24); }

i32 clamp_s32(i64 v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<i32>(v);
}

}  // namespace

u32 cellAtrac_parse_riff(const u8* file, u32 length, cellAtrac_riff* out) {
  if (length < ATRAC_HEADER_MIN) return CELL_ATRAC_ERROR_NODATA;
  if (le32(file) != TAG_RIFF || le32(file + 8) != TAG_WAVE) return CELL_ATRAC_ERROR_UNKNOWN_FORMAT;

  u32 channels = 0, block_align = 0, data_offset = 0, data_size = 0;
  bool fact = false, smpl = false, data = false;
  u32 total = 0, delay = 0, skip = 0, loop_start = 0, loop_end = 0;
  const u64 len = length;
  for (u64 at = 12; at + 8 <= len;) {
    const u32 tag = le32(file + at), size = le32(file + at + 4);
    if (tag == TAG_FMT) {
      if (at + 48 > len || size < 40) return CELL_ATRAC_ERROR_UNKNOWN_FORMAT;
      if (le16(file + at + 8) != FORMAT_EXTENSIBLE) return CELL_ATRAC_ERROR_UNKNOWN_FORMAT;
      if (std::memcmp(file + at + 0x20, k_atrac3plus_guid, sizeof k_atrac3plus_guid) != 0)
        return CELL_ATRAC_ERROR_UNKNOWN_FORMAT;
      channels = le16(file + at + 0x0A);
      block_align = le16(file + at + 0x14);
    } else if (tag == TAG_FACT && size >= 8 && at + 16 <= len) {
      fact = true;
      total = le32(file + at + 8);
      delay = le32(file + at + 12);
      skip = size >= 12 && at + 20 <= len ? le32(file + at + 16) : delay;
    } else if (tag == TAG_SMPL && size >= 60 && at + 68 <= len && le32(file + at + 0x24) != 0) {
      smpl = true;
      loop_start = le32(file + at + 0x34);
      loop_end = le32(file + at + 0x38);
    } else if (tag == TAG_DATA) {
      data = true;
      data_offset = static_cast<u32>(at + 8);
      data_size = size;
      break;
    }
    // Odd sizes are not padded. In 64 bits the next offset is always beyond this one,
    // so a crafted size can neither loop the walk nor send it backwards.
    const u64 next = at + u64{size} + 8;
    if (next <= at) break;
    at = next;
  }
  if (!data || block_align == 0 || (channels != 1 && channels != 2)) return CELL_ATRAC_ERROR_NODATA;

  const i64 first = fact ? i64{delay} + ATRAC_FIRST_SAMPLE : ATRAC_FIRST_SAMPLE;
  const i64 frame_samples = i64{data_size / block_align} * ATRAC_FRAME_SAMPLES;
  i64 end = frame_samples;
  if (fact && i64{total} + first < end) end = i64{total} + first;

  out->channels = channels;
  out->block_align = block_align;
  out->data_offset = data_offset;
  out->data_size = data_size;
  out->first_sample = clamp_s32(first);
  out->end_sample = clamp_s32(end);
  out->loop_start = out->loop_end = -1;
  if (smpl && loop_end >= loop_start && loop_start >= skip) {
    const i64 start = i64{loop_start} + out->first_sample - skip;
    i64 stop = i64{loop_end} - skip + out->first_sample + 1;
    if (stop > out->end_sample) stop = out->end_sample;
    // A region that the end of the track leaves empty is no loop: decoding it would
    // answer negative sample counts.
    if (start < stop) {
      out->loop_start = clamp_s32(start);
      out->loop_end = clamp_s32(stop);
    }
  }
  return 0;
}
