// What the three decoder libraries share: their tables, handles and streams, loading
// the image data from a file or a guest buffer, decoding with stb_image and delivering
// the pixels into guest memory.
#include "host/host.h"
#include "sysutil/imgdec_internal.h"

#include <cstdio>
#include <cstring>

#include "fs/fs.h"
#include "guest_endian.h"
#include "ppu/store_protocol.h"
#include "ppu/vm.h"
#include "sysutil/imgcodec_stb.h"

namespace {

imgdec_library g_libs[3] = {
    {"[cellPngDec]", IMGDEC_FACILITY_PNG, IMGDEC_PNG, {}, {}, {}},
    {"[cellJpgDec]", IMGDEC_FACILITY_JPG, IMGDEC_JPG, {}, {}, {}},
    {"[cellGifDec]", IMGDEC_FACILITY_GIF, IMGDEC_GIF, {}, {}, {}},
};

// Source record offsets: PNG names its file by a guest pointer, JPEG and GIF inline.
struct source_layout {
  u32 name_ptr;    // offset of the name's guest address (PNG), or 0
  u32 name_inline; // offset of the inline name (JPEG, GIF), or 0
  u32 offset, size, stream_addr, stream_size, spu_enable;  // spu_enable 0: none
  bool stream_addr_is_u64;
};
constexpr source_layout k_png_source = {4, 0, 8, 16, 20, 24, 0, false};
constexpr source_layout k_inline_source = {0, 4, 1032, 1040, 1048, 1056, 1060, true};

void free_stream(imgdec_stream& s) {
  std::vector<u8>().swap(s.owned);
  s.in_use = 0;
  s.data = nullptr;
  s.data_len = 0;
  s.data_owned = 0;
}

// Where a file source's bytes come from: the host file the mount table names or, when
// the game runs from a disc image and no such host file exists, the image's own file.
struct file_source {
  char host_path[IMGDEC_HOST_PATH_MAX];
  int iso_handle;  // > 0: read from the mounted image
  std::int64_t length;
  ~file_source() {
    if (iso_handle > 0) iso_vfs_close(iso_handle);
  }
  std::int64_t read_at(u64 offset, void* buf, std::size_t n) const {
    return iso_handle > 0 ? iso_vfs_read(iso_handle, offset, buf, n) : host_file_read_at(host_path, offset, buf, n);
  }
};

// Loads the file named by the stream (source select 0).
u32 load_file(imgdec_library& lib, imgdec_stream& s) {
  file_source f = {{}, 0, -1};
  if (cellfs_translate_path(s.file_name, f.host_path, sizeof f.host_path) != 0) {
    std::printf("%s Cannot translate path: %s\n", lib.tag, s.file_name);
    return IMGDEC_LOAD;
  }
  f.length = host_file_size(f.host_path);
  if (f.length < 0 && iso_vfs_is_mounted()) {
    const int h = iso_vfs_open(s.file_name);
    if (h > 0) {
      f.iso_handle = h;
      f.length = iso_vfs_size(h);
    }
  }
  if (f.length < 0) {
    std::printf("%s Cannot open file: %s (host: %s)\n", lib.tag, s.file_name, f.host_path);
    return IMGDEC_LOAD;
  }
  // The whole 64-bit offset counts: an offset past the end is empty, never a wrapped one.
  const u64 file_len = static_cast<u64>(f.length);
  u64 size = s.file_offset < file_len ? file_len - s.file_offset : 0;
  if (s.file_size != 0 && s.file_size < size) size = s.file_size;
  if (size < 1) {
    std::printf("%s File is empty or offset past end: %s\n", lib.tag, s.file_name);
    return IMGDEC_LOAD;
  }
  if (size > IMGDEC_DATA_MAX) {
    std::printf("%s File is too large to decode (%llu bytes): %s\n", lib.tag, static_cast<unsigned long long>(size),
                s.file_name);
    return IMGDEC_LOAD;
  }
  std::vector<u8> buf;
  try {
    buf.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    std::printf("%s Cannot allocate %llu bytes for: %s\n", lib.tag, static_cast<unsigned long long>(size), s.file_name);
    return IMGDEC_LOAD;
  }
  const std::int64_t got = f.read_at(s.file_offset, buf.data(), buf.size());
  if (got < 1) {
    std::printf("%s Cannot read file: %s (host: %s)\n", lib.tag, s.file_name, f.host_path);
    return IMGDEC_LOAD;
  }
  buf.resize(static_cast<std::size_t>(got));
  s.owned = std::move(buf);
  s.data = s.owned.data();
  s.data_len = static_cast<u32>(s.owned.size());
  s.data_owned = 1;
  std::printf("%s Loaded %u bytes from '%s'\n", lib.tag, s.data_len, s.file_name);
  return 0;
}

// Points the stream at its guest buffer (source select 1).
u32 load_buffer(imgdec_library& lib, imgdec_stream& s) {
  if (vm_base == nullptr) {
    std::printf("%s ERROR: vm_base is NULL, cannot translate guest addr 0x%08X\n", lib.tag, s.stream_addr);
    return IMGDEC_LOAD;
  }
  const u64 end = static_cast<u64>(s.stream_addr) + s.stream_size;
  if (s.stream_size == 0 || end > VM_GUEST_SPACE || s.stream_size > IMGDEC_DATA_MAX) {
    std::printf("%s Buffer 0x%08X size %u does not lie inside guest memory\n", lib.tag, s.stream_addr, s.stream_size);
    return IMGDEC_LOAD;
  }
  s.data = vm_ptr(s.stream_addr);
  s.data_len = s.stream_size;
  s.data_owned = 0;
  return 0;
}

}  // namespace

imgdec_library& imgdec_lib(imgdec_kind kind) { return g_libs[kind]; }

u32 imgdec_read32(u32 ea) { return be_load32(vm_ptr(ea)); }
u64 imgdec_read64(u32 ea) { return be_load64(vm_ptr(ea)); }

u64 imgdec_create(imgdec_library& lib, u32 handle_addr, u32 version_addr) {
  std::printf("%s Create()\n", lib.tag);
  if (handle_addr == 0) return imgdec_code(lib, IMGDEC_ARG);
  for (u32 i = 0; i < IMGDEC_MAIN_HANDLES; i++) {
    if (lib.main_in_use[i]) continue;
    lib.main_in_use[i] = 1;
    vm_store32_hle(handle_addr, i);
    if (version_addr != 0) vm_store32_hle(version_addr, IMGDEC_VERSION);
    return 0;
  }
  return imgdec_code(lib, IMGDEC_BUSY);
}

u64 imgdec_destroy(imgdec_library& lib, u64 main_handle) {
  std::printf("%s Destroy(handle=%u)\n", lib.tag, static_cast<u32>(main_handle));
  if (main_handle >= IMGDEC_MAIN_HANDLES || !lib.main_in_use[main_handle]) return imgdec_code(lib, IMGDEC_ARG);
  for (imgdec_stream& s : lib.streams)
    if (s.in_use && s.main_handle == main_handle) free_stream(s);
  lib.main_in_use[main_handle] = 0;
  return 0;
}

u64 imgdec_open(imgdec_library& lib, u64 main_handle, u32 handle_addr, u32 source_addr, u32 info_addr) {
  const u32 select = source_addr != 0 ? imgdec_read32(source_addr) : 0;
  std::printf("%s Open(main=%u, srcSelect=%u)\n", lib.tag, static_cast<u32>(main_handle), select);
  if (handle_addr == 0 || source_addr == 0) return imgdec_code(lib, IMGDEC_ARG);
  if (main_handle >= IMGDEC_MAIN_HANDLES || !lib.main_in_use[main_handle]) return imgdec_code(lib, IMGDEC_SEQ);
  u32 index = 0;
  while (index < IMGDEC_STREAMS && lib.streams[index].in_use) index++;
  if (index == IMGDEC_STREAMS) return imgdec_code(lib, IMGDEC_BUSY);

  imgdec_stream& s = lib.streams[index];
  free_stream(s);
  s = imgdec_stream{};
  const source_layout& l = lib.kind == IMGDEC_PNG ? k_png_source : k_inline_source;
  s.in_use = 1;
  s.main_handle = static_cast<u32>(main_handle);
  s.source_select = select;
  if (l.name_ptr != 0) {
    const u32 name = imgdec_read32(source_addr + l.name_ptr);
    if (name != 0) vm_read_cstring(name, s.file_name, sizeof s.file_name);
  } else {
    vm_read_cstring(source_addr + l.name_inline, s.file_name, sizeof s.file_name);
  }
  s.file_offset = imgdec_read64(source_addr + l.offset);
  s.file_size = imgdec_read32(source_addr + l.size);
  s.stream_addr = l.stream_addr_is_u64 ? static_cast<u32>(imgdec_read64(source_addr + l.stream_addr))
                                       : imgdec_read32(source_addr + l.stream_addr);
  s.stream_size = imgdec_read32(source_addr + l.stream_size);
  s.spu_enable = l.spu_enable != 0 ? imgdec_read32(source_addr + l.spu_enable) : 0;
  s.divisor = 1;
  if (select == 1) std::printf("%s   buffer: guest_addr=0x%08X size=%u\n", lib.tag, s.stream_addr, s.stream_size);
  else if (select == 0) std::printf("%s   file: '%s'\n", lib.tag, s.file_name);

  vm_store32_hle(handle_addr, index);
  if (info_addr != 0) vm_store32_hle(info_addr, 0);
  return 0;
}

u64 imgdec_close(imgdec_library& lib, u64 stream_handle) {
  std::printf("%s Close(sub=%u)\n", lib.tag, static_cast<u32>(stream_handle));
  imgdec_stream* s = imgdec_stream_at(lib, stream_handle);
  if (s == nullptr) return imgdec_code(lib, IMGDEC_SEQ);
  free_stream(*s);
  return 0;
}

imgdec_stream* imgdec_stream_at(imgdec_library& lib, u64 stream_handle) {
  if (stream_handle >= IMGDEC_STREAMS || !lib.streams[stream_handle].in_use) return nullptr;
  return &lib.streams[stream_handle];
}

u32 imgdec_load(imgdec_library& lib, imgdec_stream& s) {
  if (s.data != nullptr) return 0;
  if (s.source_select == 0) return load_file(lib, s);
  if (s.source_select == 1) return load_buffer(lib, s);
  std::printf("%s Unknown source select %u\n", lib.tag, s.source_select);
  return IMGDEC_LOAD;
}

bool imgdec_info(const imgdec_stream& s, int* w, int* h, int* comp) {
  if (!imgdec_jpeg_tables_ok(s.data, s.data_len)) return false;
  // stb reads a picture with an empty side as valid; nothing can be drawn or scaled from it.
  return stbi_info_from_memory(s.data, static_cast<int>(s.data_len), w, h, comp) != 0 && *w > 0 && *h > 0;
}

const char* imgdec_failure_reason() {
  const char* why = stbi_failure_reason();
  return why != nullptr ? why : "unknown";
}

void imgdec_free_pixels::operator()(u8* p) const { stbi_image_free(p); }

imgdec_pixels imgdec_decode(const imgdec_stream& s, int components, u32 colour_space, int* w, int* h) {
  // The guest may have rewritten a buffer source since ReadHeader: check it again.
  if (!imgdec_jpeg_tables_ok(s.data, s.data_len)) return nullptr;
  int file_components = 0;
  imgdec_pixels px(stbi_load_from_memory(s.data, static_cast<int>(s.data_len), w, h, &file_components, components));
  if (px == nullptr) return nullptr;
  if (*w <= 0 || *h <= 0) return nullptr;  // an empty side: the buffer may have been rewritten since ReadHeader
  if (colour_space == IMG_CS_ARGB && components == 4) {
    u8* p = px.get();
    const u64 n = static_cast<u64>(*w) * static_cast<u64>(*h);
    for (u64 i = 0; i < n; i++, p += 4) {
      const u8 a = p[3];
      p[3] = p[2];
      p[2] = p[1];
      p[1] = p[0];
      p[0] = a;
    }
  }
  return px;
}

void imgdec_downscale(u8* pixels, u32 w, u32 h, u32 components, u32 d, u32* out_w, u32* out_h) {
  const u32 ow = w < d ? 1 : w / d;
  const u32 oh = h < d ? 1 : h / d;
  const u32 bw = w < d ? w : d;  // block sides (a side shorter than d is one block)
  const u32 bh = h < d ? h : d;
  const u64 area = static_cast<u64>(bw) * bh;
  // Output pixel (x, y) reads input rows from y * d on, which never lie before the
  // output written so far: averaging in place is safe.
  for (u32 y = 0; y < oh; y++) {
    for (u32 x = 0; x < ow; x++) {
      for (u32 c = 0; c < components; c++) {
        u64 sum = 0;
        for (u32 by = 0; by < bh; by++) {
          const u8* row = pixels + (static_cast<u64>(y) * bh + by) * w * components;
          for (u32 bx = 0; bx < bw; bx++) sum += row[(static_cast<u64>(x) * bw + bx) * components + c];
        }
        pixels[(static_cast<u64>(y) * ow + x) * components + c] = static_cast<u8>((sum + area / 2) / area);
      }
    }
  }
  *out_w = ow;
  *out_h = oh;
}

bool imgdec_guest_range_ok(u32 ea, u64 rows, u64 row_bytes, u64 pitch) {
  if (vm_base == nullptr) return false;
  if (rows == 0 || row_bytes == 0) return true;
  const u64 room = VM_GUEST_SPACE - ea;
  if (row_bytes > room) return false;
  // The last row starts at ea + (rows - 1) * pitch and must leave room for row_bytes.
  if (rows > 1 && pitch > (room - row_bytes) / (rows - 1)) return false;
  return true;
}

void imgdec_put_rows(u32 ea, const u8* src, u32 rows, u32 row_bytes, u64 pitch) {
  if (rows == 0 || row_bytes == 0) return;
  const u64 span = (static_cast<u64>(rows) - 1) * pitch + row_bytes;
  host_vm_commit(vm_ptr(ea), static_cast<std::size_t>(span));
  if (pitch == row_bytes) {
    std::memcpy(vm_ptr(ea), src, static_cast<std::size_t>(span));
    return;
  }
  for (u32 i = 0; i < rows; i++)
    std::memcpy(vm_base + ea + i * pitch, src + static_cast<u64>(i) * row_bytes, row_bytes);
}

void imgdec_reset_all() {
  for (imgdec_library& lib : g_libs) {
    std::lock_guard<std::mutex> guard(lib.lock);
    for (u32& m : lib.main_in_use) m = 0;
    for (imgdec_stream& s : lib.streams) free_stream(s);
  }
}
