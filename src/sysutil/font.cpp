// cellFont: initialisation, the 8 font slots (file, memory and system font-set fonts),
// the 4 renderers and the scale and effect values. Glyph layout, metrics and images
// are in font_glyphs.cpp.
#include "sysutil/font.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "fs/fs.h"
#include "guest_endian.h"
#include "host/host.h"
#include "ppu/store_protocol.h"
#include "ppu/vm.h"
#include "sysutil/font_internal.h"
#include "sysutil/font_sfnt.h"

font_library& font_lib() {
  static font_library lib;
  return lib;
}

font_slot* font_slot_of(font_library& lib, u32 handle) {
  if (handle == 0) return nullptr;
  const u32 index = be_load32(vm_ptr(handle));
  if (index >= FONT_SLOTS || !lib.slots[index].used) return nullptr;
  return &lib.slots[index];
}

void font_slot_clear(font_slot& s) {
  std::vector<u8>().swap(s.buffer);
  s = font_slot{};
}

u32 font_float_bits(float f) {
  u32 bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

namespace {

// The lowest free slot, cleared and opened with scales 1.0 and no renderer; null when
// all are used.
font_slot* claim_slot(font_library& lib, u32 type, u32* index) {
  for (u32 i = 0; i < FONT_SLOTS; i++) {
    font_slot& s = lib.slots[i];
    if (s.used) continue;
    font_slot_clear(s);
    s.used = 1;
    s.type = type;
    s.scale_x = s.scale_y = 1.0f;
    s.renderer = -1;
    *index = i;
    return &s;
  }
  return nullptr;
}

void write_handle(u32 handle, u32 index, u32 type) {
  vm_store32_hle(handle, index);
  vm_store32_hle(handle + 4, type);
  vm_store32_hle(handle + 8, font_float_bits(1.0f));
  vm_store32_hle(handle + 12, font_float_bits(1.0f));
}

// stb_truetype over the slot's data at font 0's offset; the outline flag is its answer.
void init_outline(font_slot& s) {
  const int offset = stbtt_GetFontOffsetForIndex(s.data, 0);
  s.outline = offset >= 0 && stbtt_InitFont(&s.info, s.data, offset) ? 1u : 0u;
}

// The bytes of the file the guest path names: the host file the mount table gives or,
// when the game runs from a disc image and no such host file exists, the image's own.
// FONT_DATA_PAD zero bytes follow the data. 0 or the result code.
u32 read_font_file(const char* guest, std::vector<u8>& out) {
  char host_path[FS_HOST_PATH_MAX];
  if (cellfs_translate_path(guest, host_path, sizeof host_path) != 0) return FONT_ERROR_OPEN_FILE;
  std::int64_t length = host_file_size(host_path);
  int iso = 0;
  if (length < 0 && iso_vfs_is_mounted()) {
    iso = iso_vfs_open(guest);
    if (iso > 0) length = iso_vfs_size(iso);
  }
  u32 rc = 0;
  if (length < 0) {
    rc = FONT_ERROR_OPEN_FILE;
  } else if (static_cast<u64>(length) > FONT_FILE_MAX) {
    std::printf("[cellFont] Font file too large (%lld bytes): %s\n", static_cast<long long>(length), guest);
    rc = FONT_ERROR_NO_SLOT;
  } else {
    try {
      out.assign(static_cast<std::size_t>(length) + FONT_DATA_PAD, 0);
    } catch (const std::bad_alloc&) {
      rc = FONT_ERROR_NO_SLOT;
    }
  }
  if (rc == 0 && length > 0) {
    const std::size_t n = static_cast<std::size_t>(length);
    const std::int64_t got = iso > 0 ? iso_vfs_read(iso, 0, out.data(), n) : host_file_read_at(host_path, 0, out.data(), n);
    if (got != length) rc = FONT_ERROR_OPEN_FILE;
  }
  if (iso > 0) iso_vfs_close(iso);
  if (rc == 0) out.resize(static_cast<std::size_t>(length) + FONT_DATA_PAD);
  return rc;
}

}  // namespace

u32 cellFontInit() {
  std::printf("[cellFont] Init()\n");
  font_library& lib = font_lib();
  std::lock_guard<std::mutex> hold(lib.lock);
  if (lib.initialised) return FONT_ERROR_INITIALIZED;
  for (font_slot& s : lib.slots) font_slot_clear(s);
  for (u32& r : lib.renderers) r = 0;
  lib.initialised = 1;
  return 0;
}

u32 cellFontEnd() {
  std::printf("[cellFont] End()\n");
  font_library& lib = font_lib();
  std::lock_guard<std::mutex> hold(lib.lock);
  if (!lib.initialised) return FONT_ERROR_UNINITIALIZED;
  for (font_slot& s : lib.slots) font_slot_clear(s);
  for (u32& r : lib.renderers) r = 0;
  lib.initialised = 0;
  return 0;
}

// The guest path goes through the mount table like every other file the game names,
// so it can reach only the folders the table maps; a refused path answers as a
// missing file.
u32 cellFontOpenFontFile(u32 handle, u32 path) {
  char guest[FONT_PATH_MAX] = "";
  if (path != 0) vm_read_cstring(path, guest, sizeof guest);
  std::printf("[cellFont] OpenFontFile(%s)\n", path != 0 ? guest : "(null)");
  font_library& lib = font_lib();
  std::lock_guard<std::mutex> hold(lib.lock);
  if (!lib.initialised) return FONT_ERROR_UNINITIALIZED;
  if (path == 0 || handle == 0) return FONT_ERROR_INVALID;
  u32 index = 0;
  font_slot* s = claim_slot(lib, 0, &index);
  if (s == nullptr) return FONT_ERROR_NO_SLOT;
  const u32 rc = read_font_file(guest, s->buffer);
  if (rc != 0) {
    font_slot_clear(*s);
    if (rc == FONT_ERROR_OPEN_FILE) std::printf("[cellFont] Cannot open font file: %s\n", guest);
    return rc;
  }
  s->owned = 1;
  s->data = s->buffer.data();
  s->size = static_cast<u32>(s->buffer.size() - FONT_DATA_PAD);
  const char* why = nullptr;
  if (!font_sfnt_check(s->data, s->size, &why)) {
    std::printf("[cellFont] Font data refused (%s): %s\n", why, guest);
  } else {
    init_outline(*s);
    if (!s->outline) std::printf("[cellFont] stbtt_InitFont failed for: %s\n", guest);
  }
  write_handle(handle, index, 0);
  return 0;
}

// The font is the game's own memory, read in place; a range that passes the top of the
// guest space is refused rather than handed to stb_truetype.
u32 cellFontOpenFontMemory(u32 handle, u32 data, u32 size) {
  std::printf("[cellFont] OpenFontMemory(size=%u)\n", size);
  font_library& lib = font_lib();
  std::lock_guard<std::mutex> hold(lib.lock);
  if (!lib.initialised) return FONT_ERROR_UNINITIALIZED;
  if (data == 0 || handle == 0 || size == 0) return FONT_ERROR_INVALID;
  if (u64{data} + size > 0x100000000ull) return FONT_ERROR_INVALID;
  u32 index = 0;
  font_slot* s = claim_slot(lib, 0, &index);
  if (s == nullptr) return FONT_ERROR_NO_SLOT;
  s->data = vm_ptr(data);
  s->size = size;
  init_outline(*s);
  write_handle(handle, index, 0);
  return 0;
}

u32 cellFontOpenFontset(u32 /*library*/, u32 type_record, u32 handle) {
  const u32 type = type_record != 0 ? be_load32(vm_ptr(type_record)) : 0;
  std::printf("[cellFont] OpenFontset(type=0x%X)\n", type);
  font_library& lib = font_lib();
  std::lock_guard<std::mutex> hold(lib.lock);
  if (!lib.initialised) return FONT_ERROR_UNINITIALIZED;
  if (handle == 0) return FONT_ERROR_INVALID;
  u32 index = 0;
  if (claim_slot(lib, type, &index) == nullptr) return FONT_ERROR_NO_SLOT;
  write_handle(handle, index, type);
  return 0;
}

u32 cellFontCloseFont(u32 handle) {
  font_library& lib = font_lib();
  std::lock_guard<std::mutex> hold(lib.lock);
  if (!lib.initialised) return FONT_ERROR_UNINITIALIZED;
  font_slot* s = font_slot_of(lib, handle);
  if (s == nullptr) return FONT_ERROR_INVALID;
  font_slot_clear(*s);
  return 0;
}

u32 cellFontCreateRenderer(u32 /*library*/, u32 renderer_out) {
  font_library& lib = font_lib();
  std::lock_guard<std::mutex> hold(lib.lock);
  if (!lib.initialised) return FONT_ERROR_UNINITIALIZED;
  if (renderer_out == 0) return FONT_ERROR_INVALID;
  for (u32 i = 0; i < FONT_RENDERERS; i++) {
    if (lib.renderers[i]) continue;
    lib.renderers[i] = 1;
    vm_store32_hle(renderer_out, i);
    return 0;
  }
  return FONT_ERROR_NO_SLOT;
}

// The renderer argument is the index CreateRenderer stored (0 to 3), not its address.
u32 cellFontDestroyRenderer(u32 renderer) {
  font_library& lib = font_lib();
  std::lock_guard<std::mutex> hold(lib.lock);
  if (!lib.initialised) return FONT_ERROR_UNINITIALIZED;
  if (renderer >= FONT_RENDERERS) return FONT_ERROR_INVALID;
  lib.renderers[renderer] = 0;
  return 0;
}

u32 cellFontBindRenderer(u32 handle, u32 renderer) {
  font_library& lib = font_lib();
  std::lock_guard<std::mutex> hold(lib.lock);
  if (!lib.initialised) return FONT_ERROR_UNINITIALIZED;
  font_slot* s = font_slot_of(lib, handle);
  if (s == nullptr || renderer >= FONT_RENDERERS || !lib.renderers[renderer]) return FONT_ERROR_INVALID;
  if (s->renderer >= 0) return FONT_ERROR_BOUND;
  s->renderer = static_cast<i32>(renderer);
  return 0;
}

u32 cellFontUnbindRenderer(u32 handle) {
  font_library& lib = font_lib();
  std::lock_guard<std::mutex> hold(lib.lock);
  if (!lib.initialised) return FONT_ERROR_UNINITIALIZED;
  font_slot* s = font_slot_of(lib, handle);
  if (s == nullptr) return FONT_ERROR_INVALID;
  s->renderer = -1;
  return 0;
}

u32 cellFontSetScalePixel(u32 handle, float width, float height) {
  font_library& lib = font_lib();
  std::lock_guard<std::mutex> hold(lib.lock);
  if (!lib.initialised) return FONT_ERROR_UNINITIALIZED;
  font_slot* s = font_slot_of(lib, handle);
  if (s == nullptr) return FONT_ERROR_INVALID;
  s->scale_x = width;
  s->scale_y = height;
  vm_store32_hle(handle + 8, font_float_bits(width));
  vm_store32_hle(handle + 12, font_float_bits(height));
  return 0;
}

// The effect values are kept and not applied; these two do not ask for initialisation.
u32 cellFontSetEffectWeight(u32 handle, float weight) {
  font_library& lib = font_lib();
  std::lock_guard<std::mutex> hold(lib.lock);
  font_slot* s = font_slot_of(lib, handle);
  if (s == nullptr) return FONT_ERROR_INVALID;
  s->weight = weight;
  return 0;
}

u32 cellFontSetEffectSlant(u32 handle, float slant) {
  font_library& lib = font_lib();
  std::lock_guard<std::mutex> hold(lib.lock);
  font_slot* s = font_slot_of(lib, handle);
  if (s == nullptr) return FONT_ERROR_INVALID;
  s->slant = slant;
  return 0;
}

void font_test_reset() {
  {
    font_library& lib = font_lib();
    std::lock_guard<std::mutex> hold(lib.lock);
    for (font_slot& s : lib.slots) font_slot_clear(s);
    for (u32& r : lib.renderers) r = 0;
    lib.initialised = 0;
  }
  cellFontFTEnd();
  cellFreeTypeEnd();
}
