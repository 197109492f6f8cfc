// The audio decoder library's handles: open and close, the sequence calls, DecodeAu
// with its zero-filled PCM buffer, PCM item and AC-3 sizing, and the game's callback
// run synchronously through the guest caller.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/cellAdec.h"
#include "audio/media_guest.h"
#include "guest_endian.h"
#include "guest_program.h"
#include "ppu/env_switch.h"
#include "ppu/guest_call.h"
#include "ppu/ppu_diag.h"
#include "ppu/store_protocol.h"

cellAdec_handle cellAdec_handles[ADEC_HANDLES];

namespace {

// The PCM item's fields (offsets from the item address).
constexpr u32 ITEM_HANDLE = 0x00, ITEM_STATUS = 0x04, ITEM_PCM = 0x08, ITEM_LENGTH = 0x0C, ITEM_INFO_ADDR = 0x10,
              ITEM_AU_START = 0x18, ITEM_AU_SIZE = 0x1C, ITEM_AU_WORDS = 0x20, ITEM_INFO = 0x40;
constexpr u32 ITEM_INFO_SIZE = 0x40, ITEM_INFO_LENGTH = 0x14;

// Channels of each A/52 audio coding mode (acmod 0..7), before the LFE channel.
constexpr u32 k_acmod_channels[8] = {2, 1, 2, 3, 3, 4, 4, 5};

diag_budget g_notify_reports, g_getpcm_reports, g_getitem_reports, g_who_reports;

env_switch_table<bool> g_who;
bool adec_who() { return g_who.get([] { return env_present("ADEC_WHO"); }); }

cellAdec_handle* open_handle(u32 h) {
  if (h >= ADEC_HANDLES || cellAdec_handles[h].in_use == 0) return nullptr;
  return &cellAdec_handles[h];
}

void free_copy(cellAdec_handle& r) {
  std::free(r.au_copy);
  r.au_copy = nullptr;
  r.au_copy_capacity = 0;
}

// Sends one message: the first four of the process are printed; the callback runs at
// once on this thread when there is one and the guest caller is installed.
void notify(u32 h, u32 msg, u32 data) {
  const cellAdec_handle& r = cellAdec_handles[h];
  const u32 cb = r.callback, arg = r.callback_arg;
  if (g_notify_reports.take(ADEC_NOTIFY_REPORTS)) {
    std::printf("[cellAdec] notify h=%u msg=%u data=0x%X cb=0x%08X arg=0x%08X caller=%d\n", h, msg, data, cb, arg,
                g_guest_caller != nullptr ? 1 : 0);
  }
  if (cb != 0 && g_guest_caller != nullptr) g_guest_caller(cb, h, msg, data, arg, 0, 0, 0, 0);
}

// Keeps a copy of an AC-3 AU of 1..64 KiB that lies in guest space; true when the
// copy holds this AU. A failed allocation leaves the handle without a copy (the PCM
// is then 0x3000 bytes).
bool copy_au(cellAdec_handle& r, u32 start, u32 size) {
  if (start == 0 || size == 0 || size > ADEC_AU_COPY_MAX || !media_guest_range_ok(start, size)) return false;
  if (r.au_copy_capacity < size) {
    free_copy(r);
    r.au_copy = static_cast<u8*>(std::malloc(size));
    if (r.au_copy == nullptr) return false;
    r.au_copy_capacity = size;
  }
  std::memcpy(r.au_copy, vm_base + start, size);
  return true;
}

}  // namespace

u32 cellAdec_ac3_pcm_bytes(const u8* au, u32 size) {
  if (au == nullptr || size < 8 || au[0] != 0x0B || au[1] != 0x77 || au[5] > 0x57) return ADEC_PCM_BYTES_DEFAULT;
  // acmod and the fields after it, counted from the top of the 16 bits of bytes 6-7.
  const u32 bits = (u32{au[6]} << 8) | au[7];
  const u32 acmod = bits >> 13;
  u32 at = 3;
  if ((acmod & 1) != 0 && acmod != 1) at += 2;  // cmixlev
  if ((acmod & 4) != 0) at += 2;                // surmixlev
  if (acmod == 2) at += 2;                      // dsurmod
  const u32 lfeon = (bits >> (15 - at)) & 1;
  return (k_acmod_channels[acmod] + lfeon) * ADEC_AC3_CHANNEL_BYTES;
}

void cellAdec_reset() {
  for (cellAdec_handle& r : cellAdec_handles) {
    free_copy(r);
    r = cellAdec_handle{};
  }
  g_notify_reports.seen.store(0);
  g_getpcm_reports.seen.store(0);
  g_getitem_reports.seen.store(0);
  g_who_reports.seen.store(0);
  g_who.reset();
  cellAdec_codecs_reset();
}

u32 cellAdecQueryAttr(u32 type, u32 attr) {
  if (type == 0 || attr == 0) return CELL_ADEC_ERROR_ARG;
  vm_store32_hle(attr, 0x40000);       // work memory
  vm_store32_hle(attr + 4, 0x10000);   // decoder version, upper word
  vm_store32_hle(attr + 8, 0);         // lower word
  return 0;
}

u32 cellAdecOpen(u32 type, u32, u32 callback, u32 handle_out) {
  if (type == 0) {
    std::printf("[cellAdec] Open(codecType=%u, cb=0x%08X, handle=0x%08X)\n", 0u, callback, handle_out);
    return CELL_ADEC_ERROR_ARG;
  }
  const u32 codec = vm_read32(type);
  std::printf("[cellAdec] Open(codecType=%u, cb=0x%08X, handle=0x%08X)\n", codec, callback, handle_out);
  if (handle_out == 0) return CELL_ADEC_ERROR_ARG;
  u32 h = 0;
  while (h < ADEC_HANDLES && cellAdec_handles[h].in_use != 0) ++h;
  if (h == ADEC_HANDLES) return CELL_ADEC_ERROR_BUSY;
  cellAdec_handle& r = cellAdec_handles[h];
  free_copy(r);
  r = cellAdec_handle{};
  r.in_use = 1;
  r.codec_type = codec;
  if (callback != 0) {
    r.callback = vm_read32(callback);
    r.callback_arg = vm_read32(callback + 4);
  }
  r.item_addr = gcm_driver_area_base + ADEC_ITEM_OFFSET + h * ADEC_ITEM_STRIDE;
  r.pcm_addr = gcm_driver_area_base + ADEC_PCM_OFFSET + h * ADEC_PCM_STRIDE;
  vm_store32_hle(handle_out, h);
  std::printf("[cellAdec] Open -> handle=%u item=0x%08X pcm=0x%08X%s\n", h, r.item_addr, r.pcm_addr, "");
  return 0;
}

u32 cellAdecClose(u32 handle) {
  std::printf("[cellAdec] Close(handle=%u)\n", handle);
  cellAdec_handle* r = open_handle(handle);
  if (r == nullptr) return CELL_ADEC_ERROR_ARG;
  free_copy(*r);
  r->in_use = 0;
  return 0;
}

u32 cellAdecStartSeq(u32 handle, u32) {
  std::printf("[cellAdec] StartSeq(handle=%u)\n", handle);
  cellAdec_handle* r = open_handle(handle);
  if (r == nullptr) return CELL_ADEC_ERROR_ARG;
  r->started = 1;
  return 0;
}

u32 cellAdecEndSeq(u32 handle) {
  if (adec_who() && g_who_reports.take(ADEC_WHO_REPORTS)) {
    const ppu_context* ctx = host_thread()->current_ctx;
    std::printf("[cellAdec] EndSeq from guest lr=0x%08X tid=%llu\n", ctx ? static_cast<u32>(ctx->lr) : 0u,
                static_cast<unsigned long long>(ctx ? ctx->thread_id : 0));
  }
  std::printf("[cellAdec] EndSeq(handle=%u)\n", handle);
  cellAdec_handle* r = open_handle(handle);
  if (r == nullptr) return CELL_ADEC_ERROR_ARG;
  r->started = 0;
  notify(handle, ADEC_MSG_SEQ_DONE, 0);
  return 0;
}

u32 cellAdecDecodeAu(u32 handle, u32 au_info) {
  if (handle >= ADEC_HANDLES || au_info == 0) return CELL_ADEC_ERROR_ARG;
  cellAdec_handle* r = open_handle(handle);
  if (r == nullptr) return CELL_ADEC_ERROR_ARG;
  const u32 start = vm_read32(au_info), size = vm_read32(au_info + 4);
  std::printf("[cellAdec] DecodeAu(handle=%u, addr=0x%X, size=%u)\n", handle, start, size);
  const bool ac3 = r->codec_type == ADEC_CODEC_AC3;
  // Only a copy of this AU sizes the PCM, never a stale one of an earlier AU.
  const bool copied = ac3 && copy_au(*r, start, size);

  notify(handle, ADEC_MSG_AU_DONE, au_info);

  r->au_count += 1;
  const u32 length = !ac3 ? ADEC_PCM_BYTES_OTHER : cellAdec_ac3_pcm_bytes(copied ? r->au_copy : nullptr, size);
  vm_store_range(r->pcm_addr, nullptr, length);
  r->pcm_length = length;

  const u32 item = r->item_addr;
  vm_store32_hle(item + ITEM_HANDLE, handle);
  vm_store32_hle(item + ITEM_STATUS, 0);
  vm_store32_hle(item + ITEM_PCM, r->pcm_addr);
  vm_store32_hle(item + ITEM_LENGTH, length);
  vm_store_range(item + ITEM_INFO, nullptr, ITEM_INFO_SIZE);
  vm_store32_hle(item + ITEM_INFO + ITEM_INFO_LENGTH, length);
  vm_store32_hle(item + ITEM_INFO_ADDR, item + ITEM_INFO);
  vm_store32_hle(item + ITEM_AU_START, start);
  vm_store32_hle(item + ITEM_AU_SIZE, size);
  for (u32 i = 0; i < 4; ++i) vm_store32_hle(item + ITEM_AU_WORDS + i * 4, vm_read32(au_info + 8 + i * 4));

  r->pcm_ready = 1;
  if (r->in_use != 0) notify(handle, ADEC_MSG_PCM_OUT, 0);
  return 0;
}

u32 cellAdecGetPcm(u32 handle, u32 out) {
  if (g_getpcm_reports.take(ADEC_PCM_REPORTS)) std::printf("[cellAdec] GetPcm(handle=%u out=0x%08X)\n", handle, out);
  cellAdec_handle* r = open_handle(handle);
  if (r == nullptr) return CELL_ADEC_ERROR_ARG;
  if (r->pcm_ready == 0) return CELL_ADEC_ERROR_EMPTY;
  if (out != 0 && r->pcm_length != 0) {
    if (!media_guest_range_ok(out, r->pcm_length)) return CELL_ADEC_ERROR_ARG;
    vm_store_range(out, vm_base + r->pcm_addr, r->pcm_length);
  }
  r->pcm_ready = 0;
  return 0;
}

u32 cellAdecGetPcmItem(u32 handle, u32 item_out) {
  if (g_getitem_reports.take(ADEC_PCM_REPORTS)) {
    const int has = handle >= ADEC_HANDLES ? -1 : static_cast<int>(cellAdec_handles[handle].pcm_ready);
    std::printf("[cellAdec] GetPcmItem(handle=%u out=0x%08X hasPcm=%d)\n", handle, item_out, has);
  }
  cellAdec_handle* r = open_handle(handle);
  if (r == nullptr) return CELL_ADEC_ERROR_ARG;
  if (r->pcm_ready == 0) return CELL_ADEC_ERROR_EMPTY;
  if (item_out == 0) return 0;
  vm_store32_hle(item_out, r->item_addr);
  return 0;
}
