// The shared stub handlers that several registry rows point at.
#include "hle/hle.h"

namespace {
constexpr u32 NID_CELL_KB_GET_DATA = 0x16B5D7AC;  // cellKbGetData
}

u64 hle_stub_ok(u64, u64, u64, u64, u64, u64, u64, u64) { return 0; }
u64 hle_nop(u64, u64, u64, u64, u64, u64, u64, u64) { return 0; }
u64 hle_stub_not_supported(u64, u64, u64, u64, u64, u64, u64, u64) { return HLE_NOT_SUPPORTED; }
u64 libgem_stub(u64, u64, u64, u64, u64, u64, u64, u64) { return HLE_GEM_NOT_INITIALIZED; }
u64 cellMic_stub(u64, u64, u64, u64, u64, u64, u64, u64) { return HLE_MIC_NOT_INIT; }
u64 cellCameraGetBufferInfoEx(u64, u64, u64, u64, u64, u64, u64, u64) { return HLE_CAMERA_NOT_OPEN; }

// cellKbRead is the older name of cellKbGetData: it runs whatever handler the registry
// holds for cellKbGetData, so the two always answer alike.
u64 cellKbRead(u64 r3, u64 r4, u64 r5, u64 r6, u64 r7, u64 r8, u64 r9, u64 r10) {
  hle_fn get_data = ppu_hle_main_handler(NID_CELL_KB_GET_DATA);
  if (get_data == nullptr || get_data == cellKbRead) return 0;
  return get_data(r3, r4, r5, r6, r7, r8, r9, r10);
}

void hle_return_zero(ppu_context* ctx) { ctx->gpr[3] = 0; }
