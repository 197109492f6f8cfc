// Step "tone": exactly 2.000 s of a 1 kHz sine of amplitude 0.5 on both channels of one
// stereo port of 8 blocks: 375 blocks of 256 frames, frame n holding
// 0.5 * sin(2 pi (n mod 48) / 48) computed in double and stored as f32, so the phase
// runs on across blocks. The ring is filled before the port starts and then kept
// written ahead of the consumed blocks as the notify events arrive (the step waits in
// the queue receive); then it lets the ring drain (one more ring of silent blocks, so
// that the device has played the tone's end), stops, closes and quits. When
// cellAudioInit refuses (PS3_NO_AUDIO), it prints the answer and ends successfully:
// the refusal is the library's answer, not a fault of the step.
#include <cmath>
#include <numbers>
#include <cstring>

#include "demo.h"
#include "demo_layout.h"
#include "guest_endian.h"

namespace {

constexpr u32 NID_INIT = 0x0B168F92;          // cellAudioInit
constexpr u32 NID_QUIT = 0xCA5AC370;          // cellAudioQuit
constexpr u32 NID_PORT_OPEN = 0xCD7BC431;     // cellAudioPortOpen
constexpr u32 NID_PORT_CLOSE = 0x4129FE2D;    // cellAudioPortClose
constexpr u32 NID_PORT_START = 0x89BE28F2;    // cellAudioPortStart
constexpr u32 NID_PORT_STOP = 0x5B1E2C73;     // cellAudioPortStop
constexpr u32 NID_BLOCK_TAG = 0xE4046AFE;     // cellAudioGetPortBlockTag
constexpr u32 NID_PORT_CONFIG = 0x74A66AF0;   // cellAudioGetPortConfig
constexpr u32 NID_NOTIFY_QUEUE = 0x04AF134E;  // cellAudioCreateNotifyEventQueue
constexpr u32 SC_QUEUE_DESTROY = 129, SC_QUEUE_RECEIVE = 130;
constexpr u32 AT_PARAM = 0x3300, AT_PORT = 0x3310, AT_QUEUE = 0x3314, AT_KEY = 0x3318, AT_TAG = 0x3320;
constexpr u32 AT_CONFIG = 0x3340, AT_EVENT = 0x3380;

constexpr u32 CHANNELS = 2, BLOCKS = 8, FRAMES = 256;
constexpr u64 TONE_BLOCKS = 375;                // 2.000 s at 187.5 blocks per second
constexpr u32 PERIOD = 48;                      // frames per cycle: 1 kHz at 48 kHz
constexpr u64 RECEIVE_TIMEOUT_US = 200000;      // a lost mixer fails the step instead of hanging it
constexpr u32 MISSED_EVENTS_MAX = 10;           // receives that may time out in a row before giving up

// Block `index` of the tone into ring block `slot` of the port buffer (a bulk write, as
// the game's code writes its blocks).
void write_block(u32 buffer, u64 index, u64 slot) {
  u8* block = vm_base + buffer + static_cast<u32>(slot) * CHANNELS * FRAMES * 4;
  for (u32 f = 0; f < FRAMES; f++) {
    const u64 n = index * FRAMES + f;
    const f32 s = static_cast<f32>(0.5 * std::sin(2.0 * std::numbers::pi * static_cast<double>(n % PERIOD) / PERIOD));
    u32 bits;
    std::memcpy(&bits, &s, 4);
    be_store32(block + f * 8, bits);
    be_store32(block + f * 8 + 4, bits);
  }
}

// The port's block counter: the tag of block 0 and the read index give it exactly.
u64 consumed_blocks(ppu_context* ctx, u32 port, u32 read_index_addr) {
  if (demo_firmware(ctx, NID_BLOCK_TAG, {port, 0, demo_scratch + AT_TAG}) != 0) return 0;
  const u64 tag0 = vm_read64(demo_scratch + AT_TAG), f = vm_read64(read_index_addr);
  return f == 0 ? tag0 : tag0 - BLOCKS + f;
}

}  // namespace

bool demo_tone(ppu_context* ctx, const demo_args&) {
  const u32 s = demo_scratch;
  const u32 init = static_cast<u32>(demo_firmware(ctx, NID_INIT, {}));
  if (init != 0) {
    demo_print(ctx, "tone", "init 0x%08X", init);
    return true;
  }
  vm_write64(s + AT_PARAM, CHANNELS);
  vm_write64(s + AT_PARAM + 8, BLOCKS);
  bool ok = demo_firmware(ctx, NID_PORT_OPEN, {s + AT_PARAM, s + AT_PORT}) == 0;
  const u32 port = vm_read32(s + AT_PORT);
  ok = ok && demo_firmware(ctx, NID_PORT_CONFIG, {port, s + AT_CONFIG}) == 0;
  ok = ok && demo_firmware(ctx, NID_NOTIFY_QUEUE, {s + AT_QUEUE, s + AT_KEY}) == 0;
  if (!ok) {
    demo_print(ctx, "tone", "could not open a port with a notify queue");
    demo_firmware(ctx, NID_QUIT, {});
    return false;
  }
  const u32 read_index = vm_read32(s + AT_CONFIG), buffer = vm_read32(s + AT_CONFIG + 0x1C);
  const u32 queue = vm_read32(s + AT_QUEUE);
  u64 written = 0;
  for (; written < BLOCKS; written++) write_block(buffer, written, written);
  demo_firmware(ctx, NID_PORT_START, {port});
  u64 consumed = 0;
  u32 missed = 0;
  // The tone, then one ring of silence: by then the device has played the last block.
  while (consumed < TONE_BLOCKS + BLOCKS && missed < MISSED_EVENTS_MAX) {
    if (demo_syscall(ctx, SC_QUEUE_RECEIVE, {queue, s + AT_EVENT, RECEIVE_TIMEOUT_US}) != 0) missed++;
    else missed = 0;
    consumed = consumed_blocks(ctx, port, read_index);
    for (; written < TONE_BLOCKS && written < consumed + BLOCKS; written++) write_block(buffer, written, written % BLOCKS);
  }
  demo_firmware(ctx, NID_PORT_STOP, {port});
  demo_firmware(ctx, NID_PORT_CLOSE, {port});
  demo_firmware(ctx, NID_QUIT, {});
  demo_syscall(ctx, SC_QUEUE_DESTROY, {queue, 0});
  if (consumed < TONE_BLOCKS) {
    demo_print(ctx, "tone", "the mixer stopped after %llu blocks", static_cast<unsigned long long>(consumed));
    return false;
  }
  demo_print(ctx, "tone", "%llu blocks", static_cast<unsigned long long>(TONE_BLOCKS));
  return true;
}
