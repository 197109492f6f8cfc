// Fuzz target of cellPngDec: ReadHeader and DecodeData over mutated image files
// (stb_image detects the format itself, so any picture can arrive here).
#include "imgdec_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  static const imgdec_fuzz::library lib = {cellPngDecCreate, cellPngDecDestroy, cellPngDecOpen,
                                           cellPngDecReadHeader, cellPngDecSetParameter, cellPngDecDecodeData,
                                           cellPngDecClose, true, false};
  return imgdec_fuzz::run(lib, data, size);
}
