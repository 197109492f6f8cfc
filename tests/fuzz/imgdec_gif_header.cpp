// Fuzz target of the checks that run on outside image data before stb_image sees it:
// GIF's own header parse and the JPEG Huffman-table scan, on a buffer of exactly the
// input's size so that any read past it is an out-of-bounds access.
#include <vector>

#include "sysutil/imgcodec.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  std::vector<u8> bytes(data, data + size);
  const u8* p = bytes.empty() ? nullptr : bytes.data();
  imgdec_gif_header h = {};
  (void)imgdec_gif_parse_header(p, size, &h);
  (void)imgdec_jpeg_tables_ok(p, size);
  return 0;
}
