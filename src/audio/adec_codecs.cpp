// The codec-level ATRAC3plus and CELP8 decoders registered beside the audio decoder
// library: eight slots each, whose Decode calls give silence of the codec's size.
#include <cstdio>

#include "audio/cellAdec.h"
#include "audio/media_guest.h"
#include "audio/media_slots.h"
#include "guest_program.h"
#include "ppu/store_protocol.h"

namespace {

// Slot bookkeeping and fixed-format output for two codecs, each with its own table. Open claims a
// free entry, fills it from the parameter block or from defaults, and stores its index for the
// guest; the later calls take that index and turn it back into an entry. Decode writes one frame
// of PCM whose size comes from the slot or a constant, not from the input, and Close releases the
// entry. Nothing is carried from one Decode to the next.
constexpr u32 ATRAC3P_DEFAULT_CHANNELS = 2;
constexpr u32 ATRAC3P_DEFAULT_RATE = 48000;
constexpr u32 ATRAC3P_CHANNEL_BYTES = 4096;   // one frame of a channel: 2048 samples of 16 bits
constexpr u32 ATRAC3P_FRAME_SAMPLES = 2048;
constexpr u32 ATRAC3P_SAMPLE_BITS = 16;
constexpr u32 CELP8_DEFAULT_BITRATE = 6200;
constexpr u32 CELP8_PCM_BYTES = 320;
constexpr u32 CELP8_FRAME_SAMPLES = 160;

struct atrac3p_slot {
  u32 in_use, channels, sample_rate;
};
struct celp8_slot {
  u32 in_use, bit_rate;
};
atrac3p_slot g_atrac3p[ADEC_CODEC_SLOTS];
celp8_slot g_celp8[ADEC_CODEC_SLOTS];

atrac3p_slot* atrac3p(u32 slot) { return media_open_slot(g_atrac3p, slot); }
celp8_slot* celp8(u32 slot) { return media_open_slot(g_celp8, slot); }

// Fills a 16-byte block of four words; Decode and GetPcmInfo share it so that both report the same
// layout.
void write_atrac3p_info(u32 info, const atrac3p_slot& s) {
  vm_store32_hle(info, s.channels);
  vm_store32_hle(info + 4, s.sample_rate);
  vm_store32_hle(info + 8, ATRAC3P_FRAME_SAMPLES);
  vm_store32_hle(info + 12, ATRAC3P_SAMPLE_BITS);
}

}  // namespace

void cellAdec_codecs_reset() {
  for (atrac3p_slot& s : g_atrac3p) s = atrac3p_slot{};
  for (celp8_slot& s : g_celp8) s = celp8_slot{};
}

u32 cellAdecAtrac3pOpen(u32 param, u32 slot_out) {
  std::printf("[cellAdecAtrac3p] Open()\n");
  // Tested before a slot is claimed, so a call with nowhere to store the index does not use one
  // up.
  if (slot_out == 0) return CELL_ADEC_ATRAC3P_ERROR_ARG;
  const u32 i = media_free_slot(g_atrac3p);
  // An index equal to the table size means that no slot is free; it must not reach the array
  // access below.
  if (i == ADEC_CODEC_SLOTS) return CELL_ADEC_ATRAC3P_ERROR_FULL;
  atrac3p_slot& s = g_atrac3p[i];
  s.in_use = 1;
  s.channels = param != 0 ? vm_read32(param) : ATRAC3P_DEFAULT_CHANNELS;
  s.sample_rate = param != 0 ? vm_read32(param + 4) : ATRAC3P_DEFAULT_RATE;
  vm_store32_hle(slot_out, i);
  return 0;
}

u32 cellAdecAtrac3pClose(u32 slot) {
  std::printf("[cellAdecAtrac3p] Close(%u)\n", slot);
  atrac3p_slot* s = atrac3p(slot);
  if (s == nullptr) return CELL_ADEC_ATRAC3P_ERROR_ARG;
  // Only the flag is cleared; the next Open of this slot overwrites the other fields.
  s->in_use = 0;
  return 0;
}

u32 cellAdecAtrac3pDecode(u32 slot, u32, u32, u32 pcm, u32 capacity, u32 info) {
  const atrac3p_slot* s = atrac3p(slot);
  if (s == nullptr || pcm == 0) return CELL_ADEC_ATRAC3P_ERROR_ARG;
  // The channel count is the game's: the size is computed in 64 bits and must fit
  // both the given capacity and the guest space.
  const u64 bytes = u64{s->channels} * ATRAC3P_CHANNEL_BYTES;
  // Two channels need 8192 bytes, so a capacity of 8191 is refused. Passing this test also means
  // the size is no larger than a u32 capacity, which keeps the narrowing cast below lossless.
  if (capacity < bytes || !media_guest_range_ok(pcm, bytes)) return CELL_ADEC_ATRAC3P_ERROR_ARG;
  vm_store_range(pcm, nullptr, static_cast<u32>(bytes));
  if (info != 0) write_atrac3p_info(info, *s);
  return 0;
}

// There is no decoding state to rewind, so this only checks that the slot is open.
u32 cellAdecAtrac3pReset(u32 slot) { return atrac3p(slot) != nullptr ? 0 : CELL_ADEC_ATRAC3P_ERROR_ARG; }

u32 cellAdecAtrac3pGetPcmInfo(u32 slot, u32 info) {
  const atrac3p_slot* s = atrac3p(slot);
  if (s == nullptr || info == 0) return CELL_ADEC_ATRAC3P_ERROR_ARG;
  write_atrac3p_info(info, *s);
  return 0;
}

u32 cellAdecCelp8Open(u32 param, u32 slot_out) {
  std::printf("[cellAdecCelp8] Open()\n");
  if (slot_out == 0) return CELL_ADEC_CELP8_ERROR_ARG;
  const u32 i = media_free_slot(g_celp8);
  if (i == ADEC_CODEC_SLOTS) return CELL_ADEC_CELP8_ERROR_FULL;
  g_celp8[i].in_use = 1;
  g_celp8[i].bit_rate = param != 0 ? vm_read32(param) : CELP8_DEFAULT_BITRATE;
  vm_store32_hle(slot_out, i);
  return 0;
}

u32 cellAdecCelp8Close(u32 slot) {
  std::printf("[cellAdecCelp8] Close(%u)\n", slot);
  celp8_slot* s = celp8(slot);
  if (s == nullptr) return CELL_ADEC_CELP8_ERROR_ARG;
  s->in_use = 0;
  return 0;
}

// The frame size is fixed and no capacity is passed, so the guest range test covers exactly 320
// bytes: 160 samples of two bytes.
u32 cellAdecCelp8Decode(u32 slot, u32, u32, u32 pcm, u32 info) {
  if (celp8(slot) == nullptr || pcm == 0 || !media_guest_range_ok(pcm, CELP8_PCM_BYTES)) return CELL_ADEC_CELP8_ERROR_ARG;
  vm_store_range(pcm, nullptr, CELP8_PCM_BYTES);
  if (info != 0) vm_store32_hle(info, CELP8_FRAME_SAMPLES);
  return 0;
}

u32 cellAdecCelp8Reset(u32 slot) { return celp8(slot) != nullptr ? 0 : CELL_ADEC_CELP8_ERROR_ARG; }
