// The microphone library: no microphone exists, so the device calls report "no device".
#include <cstdio>

#include "ppu/store_protocol.h"
#include "sysutil/input.h"

namespace {
// The only state is this flag, set by cellMicInit, cleared by cellMicEnd and the test reset, and
// consulted again just by cellMicSetNotifyCallback. The remaining calls give the same answer
// whether or not the library is initialised.
u32 g_mic_initialised = 0;
}

u32 cellMicInit() {
  std::printf("[cellMic] Init()\n");
  if (g_mic_initialised) return MIC_ERROR_ALREADY_INIT;
  g_mic_initialised = 1;
  return 0;
}

u32 cellMicEnd() {
  std::printf("[cellMic] End()\n");
  // Ending a library that was never initialised also succeeds.
  g_mic_initialised = 0;
  return 0;
}

u32 cellMicOpen(i32 device) {
  std::printf("[cellMic] Open(%d) - no device\n", device);
  return MIC_ERROR_NO_DEVICE;
}

u32 cellMicStart() { return MIC_ERROR_NO_DEVICE; }

u32 cellMicRead(u32, u32, u32, u32 out) {
  // The output word is optional here and is zeroed even though the call fails; the query calls
  // below reject a zero address instead.
  if (out != 0) vm_store32_hle(out, 0);
  return MIC_ERROR_NO_DEVICE;
}

u32 cellMicGetDeviceAttr(u32, u32 out) { return out == 0 ? MIC_ERROR_NO_ADDRESS : MIC_ERROR_NO_DEVICE; }

u32 cellMicGetType(u32, u32 out) {
  if (out == 0) return MIC_ERROR_NO_ADDRESS;
  vm_store32_hle(out, 0);
  return 0;
}

u32 cellMicGetSignalState(u32, u32 out) {
  if (out == 0) return MIC_ERROR_NO_ADDRESS;
  vm_store32_hle(out, 0);
  return 0;
}

u32 cellMicSetNotifyCallback() { return g_mic_initialised ? 0 : MIC_ERROR_NOT_INIT; }

u32 cellMicGetDeviceGUID(u32, u32 out) {
  if (out == 0) return MIC_ERROR_NO_ADDRESS;
  vm_store64_hle(out, 0);
  return 0;
}

void mic_test_reset() { g_mic_initialised = 0; }
