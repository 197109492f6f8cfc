// Fuzz target of the PARAM.SFO reader: the input is a whole file, read for every key
// the title reader asks and for keys that share their prefixes.
#include <cstring>

#include "fs/psf.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  static const char* const keys[] = {"TITLE_ID", "TITLE", "CATEGORY", "VERSION", "PS3_SYSTEM_VER", "APP_VER",
                                     "T", "", "SAVEDATA_DIRECTORY"};
  for (const char* key : keys) {
    char out[PSF_VALUE_MAX + 1];
    if (psf_read_value_mem(data, size, key, out) == 0 && std::strlen(out) > PSF_VALUE_MAX) __builtin_trap();
  }
  return 0;
}
