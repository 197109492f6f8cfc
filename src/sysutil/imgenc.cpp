// What the two encoder libraries share: their tables, the calls on handles, the working
// buffers, and the last encoded stream of each thread (the game receives only its size;
// tests and hle_script read the stream itself through imgenc_last_stream).
#include "sysutil/imgenc_internal.h"

#include <atomic>

#include "guest_endian.h"
#include "ppu/store_protocol.h"
#include "ppu/vm.h"
#include "sysutil/imgdec_internal.h"

namespace {

// Holds the PNG and JPEG encoder tables and the steps run on them: a handle is an index into a
// library's instance table, valid while that slot is in use. Callers hold the library's lock for
// the handle calls, while the last stream is per thread and needs none.
imgenc_library g_png = {"[cellPngEnc]", IMGENC_FACILITY_PNG, {}, {}};
imgenc_library g_jpg = {"[cellJpgEnc]", IMGENC_FACILITY_JPG, {}, {}};

// 0 means no cap. Atomic because the two libraries' locks do not exclude each other.
std::atomic<u64> g_buffer_cap{0};

struct last_stream {
  bool present = false;
  std::vector<u8> bytes;
};
thread_local last_stream t_last;

}  // namespace

imgenc_library& imgenc_png_lib() { return g_png; }
u32 imgenc_read32(u32 ea) { return be_load32(vm_ptr(ea)); }
imgenc_library& imgenc_jpg_lib() { return g_jpg; }

u64 imgenc_query_attr(imgenc_library& lib, u32 addr) {
  if (addr == 0) return imgenc_code(lib, IMGENC_ARG);
  vm_store32_hle(addr, IMGENC_MEMORY_SIZE);
  return 0;
}

u64 imgenc_create(imgenc_library& lib, u32 attr_addr, u32 handle_addr) {
  if (attr_addr == 0 || handle_addr == 0) return imgenc_code(lib, IMGENC_ARG);
  // The lowest free slot wins: with 0 and 2 taken, the new handle is 1. A full table gives
  // IMGENC_MEMORY.
  for (u32 i = 0; i < IMGENC_INSTANCES; i++) {
    imgenc_instance& e = lib.instances[i];
    if (e.in_use) continue;
    e.in_use = 1;
    for (u32 k = 0; k < IMGENC_ATTR_WORDS; k++) e.attr[k] = imgenc_read32(attr_addr + 4 * k);
    vm_store32_hle(handle_addr, i);
    return 0;
  }
  return imgenc_code(lib, IMGENC_MEMORY);
}

u64 imgenc_destroy(imgenc_library& lib, u64 handle) {
  imgenc_instance* e = imgenc_at(lib, handle);
  if (e == nullptr) return imgenc_code(lib, IMGENC_ARG);
  *e = imgenc_instance{};
  return 0;
}

// Only checks the handle; the instance keeps its attributes.
u64 imgenc_reset(imgenc_library& lib, u64 handle) {
  return imgenc_at(lib, handle) != nullptr ? 0 : imgenc_code(lib, IMGENC_ARG);
}

imgenc_instance* imgenc_at(imgenc_library& lib, u64 handle) {
  // The full 64-bit handle is compared before it indexes the table.
  if (handle >= IMGENC_INSTANCES || !lib.instances[handle].in_use) return nullptr;
  return &lib.instances[handle];
}

void imgenc_write_output(u32 out_addr, u32 size) {
  vm_store32_hle(out_addr, 0);
  vm_store32_hle(out_addr + 8, size);
}

// Resizes the vector, since its length serves as the capacity; `size` stays as it was, and a
// failed call keeps the old bytes.
bool imgenc_buffer::reserve(u64 capacity) {
  if (capacity <= bytes.size()) return true;
  const u64 cap = g_buffer_cap.load(std::memory_order_relaxed);
  if (cap != 0 && capacity > cap) return false;
  try {
    bytes.resize(static_cast<std::size_t>(capacity));
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

void imgenc_stream_clear() {
  t_last.present = false;
  // Swapping with an empty vector releases the memory, which clear() would not.
  std::vector<u8>().swap(t_last.bytes);
}

void imgenc_stream_keep(const u8* data, u64 size) {
  t_last.bytes.assign(data, data + size);
  t_last.present = true;
}

bool imgenc_picture_ok(u32 ea, u32 w, u32 h, u32 pixel_bytes, u64* bytes) {
  const u64 pixels = static_cast<u64>(w) * h;  // below 2^64
  // Dividing the limit avoids a product that could wrap; `pixel_bytes` must not be 0.
  if (vm_base == nullptr || pixels > VM_GUEST_SPACE / pixel_bytes) return false;
  *bytes = pixels * pixel_bytes;
  return ea + *bytes <= VM_GUEST_SPACE;
}

bool imgenc_last_stream(std::vector<u8>* out) {
  *out = t_last.bytes;
  return t_last.present;
}

void imgenc_test_set_buffer_cap(u64 bytes) { g_buffer_cap.store(bytes, std::memory_order_relaxed); }

void imgenc_reset_all() {
  for (imgenc_library* lib : {&g_png, &g_jpg}) {
    // The locks are taken one after the other, so the caller must hold neither.
    std::lock_guard<std::mutex> guard(lib->lock);
    for (imgenc_instance& e : lib->instances) e = imgenc_instance{};
  }
  // Clears the calling thread's stream only.
  imgenc_stream_clear();
}

void imgcodec_reset() {
  imgdec_reset_all();
  imgenc_reset_all();
}
