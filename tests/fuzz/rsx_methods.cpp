// Fuzz target of the RSX method state and the 2D engines: the input is a run of method
// words as a command buffer hands them over, 8 bytes each (u32 method | subchannel << 13,
// u32 data, little-endian), through a back end of empty slots. Output sizes, input
// sizes and swizzled log2 sizes are kept small (sizes above the refusal bound stay as
// they are) so one input runs fast; every guest write must stay inside the guest space.
#include <cstring>

#include "gcm/gcm2d.h"
#include "gcm/gcm.h"
#include "gcm/rsx_state.h"
#include "ppu/vm.h"
#include "support/gcm_harness.h"

namespace {

const rsx_backend_ops k_ops = rsx_empty_ops();

// A width/height pair (bits 0-15, 16-31) cut to 7 bits each (64 x 64 still matches a swizzled 6 x 6).
u32 small_size(u32 v) { return v & 0x007F007F; }
// A log2 byte of 7..12 lowered to 6 (larger ones are refused, so they stay).
u32 small_log2(u32 b) { return b >= 7 && b <= 12 ? 6 : b; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!vm_reserve()) return 1;
  gcm_test_reset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  rsx_method_test_reset();
  gcm2d_test_reset();
  rsx_state_reset(&g_rsx_state);
  rsx_set_backend(&k_ops);
  for (size_t at = 0; at + 8 <= size; at += 8) {
    u32 word, value;
    std::memcpy(&word, data + at, 4);
    std::memcpy(&value, data + at + 4, 4);
    const u32 subchannel = (word >> 13) & 7, method = word & 0x1FFC;
    if (subchannel == 0) {
      rsx_method(&g_rsx_state, method, value);
      continue;
    }
    if ((subchannel & 6) == 6 && (method == 0x0314 || method == 0x0400)) value = small_size(value);
    if ((subchannel & 6) == 4 && method == 0x0300)
      value = (value & 0xFFFF) | small_log2((value >> 16) & 0xFF) << 16 | small_log2(value >> 24) << 24;
    gcm2d_method(subchannel, method, value);
  }
  rsx_set_backend(nullptr);
  return 0;
}
