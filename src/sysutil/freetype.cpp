// cellFreeType: initialisation, the version and the library handle. No outline library
// stands behind it; fonts are served by cellFont.
#include <cstdio>

#include "ppu/store_protocol.h"
#include "sysutil/font.h"

namespace {
struct {
  u32 initialised;
  u32 handle;  // 1 while initialised
} g_freetype;
}  // namespace

u32 cellFreeTypeInit(u32 /*config*/, u32 library_out) {
  std::printf("[cellFreeType] Init()\n");
  if (g_freetype.initialised) return FREETYPE_ERROR_INITIALIZED;
  g_freetype.initialised = 1;
  g_freetype.handle = 1;
  if (library_out != 0) vm_store32_hle(library_out, g_freetype.handle);
  return 0;
}

u32 cellFreeTypeEnd() {
  std::printf("[cellFreeType] End()\n");
  g_freetype.initialised = 0;
  g_freetype.handle = 0;
  return 0;
}

u32 cellFreeTypeGetVersion(u32 out) {
  if (out == 0) return FREETYPE_ERROR_NULL;
  for (u32 i = 0; i < 3; i++) vm_store32_hle(out + 4 * i, FREETYPE_VERSION[i]);
  return 0;
}

u32 cellFreeTypeGetLibrary(u32 out) {
  if (out == 0) return FREETYPE_ERROR_NULL;
  if (!g_freetype.initialised) return FREETYPE_ERROR_UNINITIALIZED;
  vm_store32_hle(out, g_freetype.handle);
  return 0;
}
