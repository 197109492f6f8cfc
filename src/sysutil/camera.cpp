// The virtual camera: a synthetic 640 x 480 RAW8 image in a fixed guest buffer,
// regenerated on every frame read, so that the game's camera paths run. PS3_CAMERA=0
// turns the camera off.
#include "host/host.h"

#include <cstdio>

#include "ppu/env_switch.h"
#include "ppu/store_protocol.h"
#include "ppu/vm.h"
#include "sysutil/input.h"

u32 camera_initialised = 0, camera_opened = 0, camera_started = 0;
u32 camera_frame = 0;
u32 camera_reads = 0;

namespace {
constexpr u32 CAMERA_TYPE_EYETOY2 = 2;
constexpr u32 CAMERA_FORMAT_WORD = 0x00EE7031;  // the info record's word at 32
constexpr u32 CAMERA_SQUARE_BYTE = 250;
constexpr u32 CAMERA_ATTRIBUTE_VALUE = 128;

env_switch_table<i32> g_camera_enabled;

i32 read_enabled() {
  const char* v = env_text("PS3_CAMERA");
  return v != nullptr && v[0] == '0' ? 0 : 1;
}

// Commits the buffer's pages (a bulk host write into a reserved page would fail on
// Windows) and draws frame n into it.
void regenerate() {
  u8* dst = vm_ptr(CAMERA_BUFFER);
  host_vm_commit(dst, CAMERA_BUFFER_SIZE);
  camera_make_frame(dst, camera_frame);
}
}  // namespace

i32 camera_enabled() { return g_camera_enabled.get(read_enabled); }

// Four interleaved gradients, with a bright square that moves 5 pixels right and 3
// down per frame, wrapping at the edges.
void camera_make_frame(u8* dst, u32 n) {
  const u32 x0 = static_cast<u32>((5ull * n) % (CAMERA_WIDTH - CAMERA_SQUARE));
  const u32 y0 = static_cast<u32>((3ull * n) % (CAMERA_HEIGHT - CAMERA_SQUARE));
  for (u32 r = 0; r < CAMERA_HEIGHT; r++) {
    const u8 gr = static_cast<u8>(255 * r / CAMERA_HEIGHT);
    const bool in_rows = r >= y0 && r < y0 + CAMERA_SQUARE;
    u8* row = dst + r * CAMERA_WIDTH;
    for (u32 c = 0; c < CAMERA_WIDTH; c++) {
      const u8 gc = static_cast<u8>(255 * c / CAMERA_WIDTH);
      u8 v;
      if ((r & 1) == 0) v = (c & 1) == 0 ? gr : gc;
      else v = (c & 1) == 0 ? static_cast<u8>(255 - gc) : gr;
      if (in_rows && c >= x0 && c < x0 + CAMERA_SQUARE) v = CAMERA_SQUARE_BYTE;
      row[c] = v;
    }
  }
}

u32 cellCameraInit() {
  std::printf("[cellCamera] Init (virtual EyeToy2, RAW8 %ux%u @ guest 0x%08X)\n", CAMERA_WIDTH, CAMERA_HEIGHT,
              CAMERA_BUFFER);
  camera_initialised = 1;
  return 0;
}

u32 cellCameraEnd() {
  camera_initialised = 0;
  return 0;
}

u32 cellCameraOpenEx(u32, u32 info) {
  // 1.-2.
  if (info == 0) return CAMERA_ERROR_NO_ADDRESS;
  if (camera_enabled() == 0) return CAMERA_ERROR_NO_CAMERA;
  // 3. The other words stay as the game wrote them.
  vm_store32_hle(info + 12, CAMERA_BUFFER);
  vm_store32_hle(info + 16, CAMERA_BUFFER_SIZE);
  vm_store32_hle(info + 20, CAMERA_WIDTH);
  vm_store32_hle(info + 24, CAMERA_HEIGHT);
  vm_store32_hle(info + 28, 0);
  vm_store32_hle(info + 32, CAMERA_FORMAT_WORD);
  vm_store32_hle(info + 44, 0);
  vm_store32_hle(info + 48, CAMERA_BUFFER);
  vm_store32_hle(info + 52, CAMERA_BUFFER);
  // 4.
  camera_opened = 1;
  std::printf("[cellCamera] OpenEx -> virtual frames at 0x%08X\n", CAMERA_BUFFER);
  return 0;
}

u32 cellCameraGetBufferSize() { return CAMERA_BUFFER_SIZE; }

u32 cellCameraClose() {
  camera_opened = 0;
  camera_started = 0;
  return 0;
}

u32 cellCameraStart() {
  camera_started = 1;
  return 0;
}

u32 cellCameraStop() {
  camera_started = 0;
  return 0;
}

u32 cellCameraRead(u32, u32 frame_addr, u32 bytes_addr) {
  if (!camera_started) return CAMERA_ERROR_NOT_STARTED;
  camera_frame++;
  if (camera_reads++ == 0) std::printf("[cellCamera] frame reads begin\n");
  regenerate();
  if (frame_addr != 0) vm_store32_hle(frame_addr, camera_frame);
  if (bytes_addr != 0) vm_store32_hle(bytes_addr, CAMERA_BUFFER_SIZE);
  return 0;
}

u32 cellCameraReadEx(u32, u32 read_addr) {
  if (!camera_started) return CAMERA_ERROR_NOT_STARTED;
  camera_frame++;
  regenerate();
  if (read_addr != 0) {
    vm_store32_hle(read_addr, camera_frame);
    vm_store32_hle(read_addr + 4, CAMERA_BUFFER_SIZE);
  }
  return 0;
}

u32 cellCameraIsAvailable(u32) { return static_cast<u32>(camera_enabled()); }
u32 cellCameraIsOpen(u32) { return camera_opened; }
u32 cellCameraIsStarted(u32) { return camera_started; }

u32 cellCameraGetType(u32, u32 type_addr) {
  if (type_addr == 0) return CAMERA_ERROR_NO_ADDRESS;
  vm_store32_hle(type_addr, camera_enabled() ? CAMERA_TYPE_EYETOY2 : 0);
  return 0;
}

u32 cellCameraGetAttribute(u32, u32, u32 first, u32 second) {
  if (first != 0) vm_store32_hle(first, CAMERA_ATTRIBUTE_VALUE);
  if (second != 0) vm_store32_hle(second, 0);
  return 0;
}

u32 camera_ok_when_initialised() { return camera_initialised ? 0 : CAMERA_ERROR_NOT_INIT; }

void camera_test_reset() {
  camera_initialised = camera_opened = camera_started = 0;
  camera_frame = camera_reads = 0;
  g_camera_enabled.reset();
}
