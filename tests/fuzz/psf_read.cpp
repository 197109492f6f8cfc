// Fuzz target of the PARAM.SFO readers: the input is a whole file, read for every key
// the title reader asks and for keys that share their prefixes, and read as a save's
// PARAM.SFO (the first 8192 bytes, as a save folder's file is read).
#include <cstring>

#include "fs/psf.h"
#include "fs/savedata.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  static const char* const keys[] = {"TITLE_ID", "TITLE", "CATEGORY", "VERSION", "PS3_SYSTEM_VER", "APP_VER",
                                     "T", "", "SAVEDATA_DIRECTORY"};
  for (const char* key : keys) {
    char out[PSF_VALUE_MAX + 1];
    if (psf_read_value_mem(data, size, key, out) == 0 && std::strlen(out) > PSF_VALUE_MAX) __builtin_trap();
  }
  const save_sys_param p = savedata_psf_parse(data, size < 8192 ? size : 8192);
  if (p.title.size() > 127 || p.subtitle.size() > 127 || p.detail.size() > 1023 || p.list_param.size() > 7)
    __builtin_trap();
  return 0;
}
