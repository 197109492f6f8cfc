// Checks of outside image data that run before stb_image sees it, and GIF's own
// header parse for data stb_image refuses.
#include "sysutil/imgcodec.h"

namespace {

// Byte i of the data, or 0 past its end: stb_image reads zeros there too, so the check
// follows the same bytes stb_image would.
u8 at(const u8* data, u64 len, u64 i) { return i < len ? data[i] : 0; }

// One Huffman-table segment whose payload starts at `pos` with length field `seg_len`,
// walked as stb_image walks it: tables of one class/id byte, 16 counts and that many
// symbols, until the length is used up. False when any table counts more than 256
// codes (stb_image's tables hold 256 symbols and 257 sizes).
bool dht_ok(const u8* data, u64 len, u64 pos, u32 seg_len) {
  i64 left = static_cast<i64>(seg_len) - 2;
  while (left > 0) {
    const u8 q = at(data, len, pos++);
    if ((q >> 4) > 1 || (q & 15) > 3) return true;  // stb_image refuses the segment itself
    u32 n = 0;
    for (int i = 0; i < 16; i++) n += at(data, len, pos++);
    if (n > 256) return false;
    pos += n;
    left -= 17 + static_cast<i64>(n);
  }
  return true;
}

}  // namespace

bool imgdec_jpeg_tables_ok(const u8* data, u64 len) {
  // stb_image takes data as a JPEG when it begins with 0xFF bytes and then the
  // start-of-image marker 0xD8.
  u64 pos = 0;
  if (len < 2 || data[0] != 0xFF) return true;
  while (pos < len && data[pos] == 0xFF) pos++;
  if (pos >= len || data[pos] != 0xD8) return true;
  pos++;
  // Walk every marker segment stb_image could reach: bytes between segments are
  // skipped one at a time (as stb_image does before the frame header), and after a
  // start-of-scan segment the entropy-coded data runs to the next marker that is not a
  // stuffed byte or a restart marker.
  bool in_scan = false;
  while (pos < len) {
    if (in_scan) {
      if (data[pos] != 0xFF) {
        pos++;
        continue;
      }
      const u8 next = at(data, len, pos + 1);
      if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
        pos += 2;
        continue;
      }
      in_scan = false;  // a marker: read it below
    }
    if (data[pos] != 0xFF) {
      pos++;
      continue;
    }
    while (pos < len && data[pos] == 0xFF) pos++;
    if (pos >= len) break;
    const u8 marker = data[pos++];
    if (marker == 0xD9) break;  // end of image: stb_image reads no further
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length field
    const u32 seg_len = (static_cast<u32>(at(data, len, pos)) << 8) | at(data, len, pos + 1);
    if (marker == 0xC4 && !dht_ok(data, len, pos + 2, seg_len)) return false;
    if (seg_len < 2) break;  // stb_image refuses such a segment and stops
    if (marker == 0xDA) in_scan = true;
    pos += seg_len;
  }
  return true;
}

void imgdec_gif_screen_words(const u8* data, imgdec_gif_header* out) {
  const u8 packed = data[10];
  out->global_table = (packed >> 7) & 1;
  out->colour_resolution = ((packed >> 4) & 7) + 1;
  out->sort = (packed >> 3) & 1;
  out->table_size = 2u << (packed & 7);
  out->background = data[11];
  out->aspect = data[12];
}

u32 imgdec_gif_parse_header(const u8* data, u64 len, imgdec_gif_header* out) {
  if (data == nullptr || len < 13) return IMGDEC_HEADER;
  if (data[0] != 'G' || data[1] != 'I' || data[2] != 'F') return IMGDEC_STREAM;
  out->width = static_cast<u32>(data[6]) | (static_cast<u32>(data[7]) << 8);
  out->height = static_cast<u32>(data[8]) | (static_cast<u32>(data[9]) << 8);
  imgdec_gif_screen_words(data, out);
  return 0;
}
