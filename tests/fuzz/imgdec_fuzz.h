// What the image-decoder fuzz targets share: the input is an image file as a game would
// hand it over in a guest buffer; it runs Create, Open, ReadHeader and, when the header
// is read, SetParameter and DecodeData with output settings drawn from the input, then
// Close and Destroy. Sanitizers report any host fault; the decoders' own checks keep
// every write inside guest memory.
#pragma once
#include <sanitizer/asan_interface.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest_endian.h"
#include "ppu/vm.h"
#include "sysutil/imgcodec.h"

namespace imgdec_fuzz {

using handler = u64 (*)(u64, u64, u64, u64, u64, u64, u64, u64);
struct library {
  handler create, destroy, open, read_header, set_parameter, decode, close;
  bool png;  // PNG's source record and decode arguments
  bool jpg;  // the parameter record carries a divisor
};

constexpr u32 k_words = 0x10000000, k_src = 0x10001000, k_hdr = 0x10003000, k_pin = 0x10003100;
constexpr u32 k_pout = 0x10003200, k_dctrl = 0x10003300, k_dout = 0x10003400;
constexpr u32 k_buf = 0x11000000, k_pix = 0x20000000;
constexpr u64 k_max_input = 1 << 20;
constexpr u64 k_max_pixels = 4096 * 4096;  // keeps one decode's host allocation well below libFuzzer's limit
constexpr u32 k_guard = 0x10000;           // poisoned guest bytes on both sides of the input

inline void init() {
  static const bool ready = [] {
    if (!vm_reserve()) std::abort();
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();  // the libraries log every call
    return true;
  }();
  (void)ready;
}

inline void w32(u32 ea, u32 v) { be_store32(vm_ptr(ea), v); }
inline void w64(u32 ea, u64 v) { be_store64(vm_ptr(ea), v); }

inline int run(const library& lib, const u8* data, size_t size) {
  init();
  if (size > k_max_input) return 0;
  imgcodec_reset();
  std::memcpy(vm_ptr(k_buf), data, size);
  // The buffer lies in guest memory, which is all addressable: poison what surrounds the
  // input so that a decoder reading outside its data is reported as an overflow would be.
  ASAN_POISON_MEMORY_REGION(vm_ptr(k_buf - k_guard), k_guard);
  ASAN_POISON_MEMORY_REGION(vm_ptr(k_buf + static_cast<u32>(size)), k_guard);
  std::memset(vm_ptr(k_src), 0, 1064);
  w32(k_src, 1);
  if (lib.png) {
    w32(k_src + 20, k_buf);
    w32(k_src + 24, static_cast<u32>(size));
  } else {
    w64(k_src + 1048, k_buf);
    w32(k_src + 1056, static_cast<u32>(size));
  }
  if (lib.create(k_words, 0, 0, 0, 0, 0, 0, 0) != 0) std::abort();
  if (lib.open(0, k_words + 4, k_src, 0, 0, 0, 0, 0) != 0) std::abort();
  if (lib.read_header(0, 0, k_hdr, 0, 0, 0, 0, 0) == 0) {
    // Output settings from the input's last bytes, so mutations reach each of them.
    const u8 pick = size ? data[size - 1] : 0;
    static const u32 k_spaces[] = {1, 2, 9, 10, 20, 0, 7};
    std::memset(vm_ptr(k_pin), 0, 32);
    const u32 cs = k_spaces[pick % 7];
    w32(k_pin + 4, cs);  // GIF's colour space word
    w32(k_pin + 8, cs);  // PNG's and JPEG's
    if (lib.jpg) w32(k_pin + 12, (pick >> 3) % 5);
    const u64 w = be_load32(vm_ptr(k_hdr)), h = be_load32(vm_ptr(k_hdr + 4));
    if (lib.set_parameter(0, 0, k_pin, k_pout, 0, 0, 0, 0) == 0 && w * h <= k_max_pixels) {
      if (lib.png) {
        w64(k_dctrl, (pick & 0x80) ? 4096 : 0);
        lib.decode(0, 0, k_pix, k_dctrl, k_dout, 0, 0, 0);
      } else {
        lib.decode(0, 0, k_pix, k_dout, 0, 0, 0, 0);
      }
    }
  }
  lib.close(0, 0, 0, 0, 0, 0, 0, 0);
  lib.destroy(0, 0, 0, 0, 0, 0, 0, 0);
  ASAN_UNPOISON_MEMORY_REGION(vm_ptr(k_buf - k_guard), k_guard);
  ASAN_UNPOISON_MEMORY_REGION(vm_ptr(k_buf + static_cast<u32>(size)), k_guard);
  return 0;
}

}  // namespace imgdec_fuzz
