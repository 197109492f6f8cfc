// Fuzz target of cellJpgDec: ReadHeader and DecodeData over mutated image files
// (stb_image detects the format itself, so any picture can arrive here).
#include "imgdec_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  static const imgdec_fuzz::library lib = {cellJpgDecCreate, cellJpgDecDestroy, cellJpgDecOpen,
                                           cellJpgDecReadHeader, cellJpgDecSetParameter, cellJpgDecDecodeData,
                                           cellJpgDecClose, false, true};
  return imgdec_fuzz::run(lib, data, size);
}
