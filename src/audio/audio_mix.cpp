// The mixing thread "audio mix": every 256 frames of 48 kHz time it takes the next block
// of each started port, folds it down to stereo, mixes, clamps and hands it to the
// output stream, advances each port's read index and sends one event to every
// registered notify queue. It paces itself on the clock and, with a device, on the
// device's queued frames; without one the clock alone keeps the same pace.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "audio/audio_internal.h"
#include "audio/audio_out.h"
#include "fs/fs_host.h"
#include "host/host.h"
#include "lv2/event.h"
#include "ppu/ppu_diag.h"
#include "ppu/store_protocol.h"

namespace {

constexpr u32 MIX_SAMPLES = AUDIO_BLOCK_FRAMES * 2;

// Mixing-thread state; the thread is its only user (tests and benchmarks drive the
// steps from one thread while no mixing thread runs).
struct mix_state {
  f32 mix[MIX_SAMPLES];
  bool warned[AUDIO_PORTS];
  bool has_data[AUDIO_PORTS];
  u32 holes[AUDIO_PORTS];
  u64 underruns, dropped, peak_block, ring_blocks;
  bool rate_started;
  u64 rate_start_ms, rate_blocks, rate_silent, rate_dropped, rate_underruns;
  bool wav_tried;
  std::FILE* wav;
};
mix_state g_mix;
diag_budget g_padding_reports;

bool nonzero(f32 x) { return !(x == 0.0f); }  // NaN counts as not zero

f32 sample_at(const u8* block, u64 i) {
  const u32 bits = be_load32(block + i * 4);
  f32 f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// A port that is open but was never started: the first time its buffer holds data,
// say so once.
void check_withheld(u32 index, const cellAudio_port& p) {
  if (p.buffer == nullptr || g_mix.warned[index]) return;
  const u64 floats = p.nChannel * p.nBlock * AUDIO_BLOCK_FRAMES;
  for (u64 i = 0; i < floats; i += 64) {
    if (nonzero(sample_at(p.buffer, i))) {
      g_mix.warned[index] = true;
      std::fprintf(stderr, "[cellAudio] port %d HAS DATA but never started -- game withheld PortStart\n",
                   static_cast<int>(index));
      return;
    }
  }
}

void ring_map(u32 index, const cellAudio_port& p, u64 c, u64 blk) {
  char map[AUDIO_RING_MAP_MAX + 1];
  const u64 n = p.nBlock < AUDIO_RING_MAP_MAX ? p.nBlock : AUDIO_RING_MAP_MAX;
  const u64 block_floats = p.nChannel * AUDIO_BLOCK_FRAMES;
  for (u64 k = 0; k < n; k++) {
    bool data = false;
    for (u64 i = 0; i < block_floats && !data; i += 16) data = nonzero(sample_at(p.buffer + k * block_floats * 4, i));
    map[k] = data ? '#' : '.';
  }
  map[n] = '\0';
  std::fprintf(stderr, "[audio-ring] port %d ridx=%llu blk=%u ring=[%s]\n", static_cast<int>(index),
               static_cast<unsigned long long>(c), static_cast<u32>(blk), map);
}

// Consumes the next block of a started port into the mix buffer (lock held).
void consume(u32 index, cellAudio_port& p) {
  const u64 c = p.block_counter, blk = c % p.nBlock;
  const u64 channels = p.nChannel;
  u8* block = p.buffer + blk * channels * AUDIO_BLOCK_CHANNEL_BYTES;
  f32 gain = (p.level > 0.0f || std::isnan(p.level)) ? p.level : 1.0f;
  if (gain > 1.0f) gain = 1.0f;
  const audio_switches& sw = audio_sw();
  if (sw.peak && ++g_mix.ring_blocks % AUDIO_PEAK_RING_EVERY == 0) ring_map(index, p, c, blk);
  if (sw.rate) {
    bool data = false;
    for (u64 i = 0; i < channels * AUDIO_BLOCK_FRAMES && !data; i += 2) data = nonzero(sample_at(block, i));
    if (!data && g_mix.has_data[index]) g_mix.holes[index]++;
    g_mix.has_data[index] = data;
  }
  // Byte swap and gain over the whole block first (one plain loop the compiler
  // vectorises), then the fold-down.
  f32 s[8 * AUDIO_BLOCK_FRAMES];
  const u32 count = static_cast<u32>(channels) * AUDIO_BLOCK_FRAMES;
  for (u32 i = 0; i < count; i++) s[i] = sample_at(block, i) * gain;
  f32* out = g_mix.mix;
  if (channels == 2) {
    for (u32 i = 0; i < MIX_SAMPLES; i++) out[i] += s[i];
  } else {
    for (u32 f = 0; f < AUDIO_BLOCK_FRAMES; f++) {
      const f32* x = s + 8 * f;
      out[2 * f] += x[0] + 0.707f * x[2] + 0.5f * x[3] + 0.5f * x[4] + 0.3f * x[6];
      out[2 * f + 1] += x[1] + 0.707f * x[2] + 0.5f * x[3] + 0.5f * x[5] + 0.3f * x[7];
    }
  }
  std::memset(block, 0, channels * AUDIO_BLOCK_CHANNEL_BYTES);
  p.block_counter = c + 1;
  if (p.read_index_addr != 0) vm_store_protocol<u64>(static_cast<u32>(p.read_index_addr), p.block_counter % p.nBlock);
}

// Above 1.0 becomes 1.0, below -1.0 becomes -1.0, and NaN becomes silence.
f32 clamp(f32 x) {
  if (std::isnan(x)) return 0.0f;
  return x > 1.0f ? 1.0f : (x < -1.0f ? -1.0f : x);
}

void write_wav(const audio_switches& sw) {
  if (!g_mix.wav_tried) {
    g_mix.wav_tried = true;
    fs_open_error err = FS_OPEN_OK;
    g_mix.wav = fs_stream_open(sw.wav.c_str(), 1 | 0x40 | 0x200, "wb", &err);
    if (g_mix.wav == nullptr) std::fprintf(stderr, "[cellAudio] AUDIO_WAV: cannot open %s\n", sw.wav.c_str());
  }
  if (g_mix.wav == nullptr) return;
  // Little-endian f32 frames, flushed per block: the process ends through _Exit,
  // which flushes only the console.
  u8 bytes[MIX_SAMPLES * 4];
  for (u32 i = 0; i < MIX_SAMPLES; i++) {
    u32 bits;
    std::memcpy(&bits, &g_mix.mix[i], 4);
    for (u32 b = 0; b < 4; b++) bytes[i * 4 + b] = static_cast<u8>(bits >> (8 * b));
  }
  std::fwrite(bytes, 1, sizeof bytes, g_mix.wav);
  std::fflush(g_mix.wav);
}

void write_device(bool mute) {
  u32 padding = 0;
  if (g_audio_hooks.out_padding(&padding) != 0) return;  // no count to trust: skip this block's write
  const u32 free = g_audio_hooks.out_buffer_frames() - padding;
  u32 n = AUDIO_BLOCK_FRAMES;
  if (free <= AUDIO_BLOCK_FRAMES - 1) {
    g_mix.dropped += AUDIO_BLOCK_FRAMES - free;
    n = free;
    if (n == 0) return;
  }
  g_audio_hooks.out_write(g_mix.mix, n, mute);
}

void rate_report(u32 buffer_frames) {
  const u64 now_ms = g_audio_hooks.now_ns() / 1000000ull;
  if (!g_mix.rate_started) {
    g_mix.rate_started = true;
    g_mix.rate_start_ms = now_ms;
    g_mix.rate_dropped = g_mix.dropped;
    g_mix.rate_underruns = g_mix.underruns;
  }
  g_mix.rate_blocks++;
  bool silent = true;
  for (f32 s : g_mix.mix) silent = silent && s == 0.0f;
  if (silent) g_mix.rate_silent++;
  const u64 elapsed = now_ms - g_mix.rate_start_ms;
  if (elapsed < AUDIO_RATE_WINDOW_MS) return;
  const double e = static_cast<double>(elapsed), blocks = static_cast<double>(g_mix.rate_blocks);
  std::fprintf(stderr,
               "[audio-rate] %.1f blocks/s (real time 187.5), silent %.1f%%, dropped %.0f frames/s, underruns %llu, "
               "device buf %u, holes %u+%u%c",
               blocks * 1000.0 / e, static_cast<double>(g_mix.rate_silent) * 100.0 / blocks,
               static_cast<double>(g_mix.dropped - g_mix.rate_dropped) * 1000.0 / e,
               static_cast<unsigned long long>(g_mix.underruns - g_mix.rate_underruns), buffer_frames, g_mix.holes[0],
               g_mix.holes[1], '\n');
  g_mix.holes[0] = g_mix.holes[1] = 0;
  g_mix.rate_silent = g_mix.rate_blocks = 0;
  g_mix.rate_dropped = g_mix.dropped;
  g_mix.rate_underruns = g_mix.underruns;
  g_mix.rate_start_ms = now_ms;
}

void send_notify_events() {
  for (const cellAudio_notify_slot& s : cellAudio_notify_slots) {
    if (s.in_use.load(std::memory_order_acquire) != 1) continue;
    const u64 key = s.key.load(std::memory_order_relaxed);
    const u32 id = event_queue_find_by_key(key);
    if (id != 0) event_queue_send(id, key, 0, 0, 0);  // a full queue loses the event
  }
}

}  // namespace

void audio_mix_one_block(const audio_device_view& dev, u64 mixed) {
  const audio_switches& sw = audio_sw();
  const u32 buffer_frames = g_audio_hooks.out_buffer_frames();
  if (dev.paced && mixed >= AUDIO_UNDERRUN_AFTER && static_cast<u64>(dev.free) + 128 >= buffer_frames) g_mix.underruns++;
  std::memset(g_mix.mix, 0, sizeof g_mix.mix);
  audio_lock();
  for (u32 i = 0; i < AUDIO_PORTS; i++) {
    cellAudio_port& p = cellAudio_port_table[i];
    if (p.open.load(std::memory_order_relaxed) != 1) continue;
    if (p.started.load(std::memory_order_relaxed) != 1) check_withheld(i, p);
    else if (p.buffer != nullptr) consume(i, p);
  }
  audio_unlock();
  f32 peak = 0.0f;
  for (f32& s : g_mix.mix) {
    s = clamp(s);
    peak = std::fabs(s) > peak ? std::fabs(s) : peak;
  }
  if (sw.peak) {
    const u64 block = ++g_mix.peak_block;
    if (block % AUDIO_PEAK_EVERY == 0 || (block < AUDIO_PEAK_FIRST && peak > 0.001f))
      std::fprintf(stderr, "[audio-peak] block#%u peak=%.4f\n", static_cast<u32>(block), static_cast<double>(peak));
  }
  if (!sw.wav.empty()) write_wav(sw);
  if (g_audio_hooks.out_has_render()) write_device(sw.mute);
  if (sw.rate) rate_report(buffer_frames);
  send_notify_events();
}

void audio_pacing_begin(audio_pacing* p) {
  p->base_ns = g_audio_hooks.now_ns();
  p->v = 0;
  p->mixed = 0;
}

bool audio_mix_pass(audio_pacing* p) {
  const u64 now = g_audio_hooks.now_ns();
  audio_device_view dev;
  if (g_audio_hooks.out_has_client()) {
    u32 padding = 0;
    if (const u32 hr = g_audio_hooks.out_padding(&padding); hr != 0) {
      if (g_padding_reports.take(AUDIO_PADDING_REPORTS))
        std::fprintf(stderr, "[cellAudio] GetCurrentPadding failed 0x%08lX -- clock pacing%c",
                     static_cast<unsigned long>(hr), '\n');
    } else {
      const i64 free = static_cast<i64>(g_audio_hooks.out_buffer_frames()) - static_cast<i64>(padding);
      if (free >= 0) {
        dev.free = static_cast<u32>(free);
        u32 again = 0;
        dev.queued = g_audio_hooks.out_padding(&again) == 0 ? again / AUDIO_BLOCK_FRAMES : 0;
        dev.paced = true;
      }
    }
  }
  u64 target = p->base_ns + p->v * AUDIO_NS_PER_BLOCK_NUM / AUDIO_NS_PER_BLOCK_DEN;
  if (now > target && now - target > AUDIO_REBASE_NS) {  // late blocks are not made up
    p->base_ns = now;
    p->v = 0;
    target = now;
  }
  if (dev.paced && target > now && dev.queued < AUDIO_QUEUED_DRY) {  // the device runs dry: mix now
    p->base_ns = now;
    p->v = 1;
  } else if (target > now) {
    const u64 ms = (target - now) / 1000000ull;
    g_audio_hooks.sleep_ms(ms > 0 ? static_cast<u32>(ms) : 1);
    return false;
  } else {
    p->v++;
    if (dev.paced && dev.queued >= AUDIO_QUEUED_FULL) {
      g_audio_hooks.sleep_ms(1);
      return false;
    }
  }
  if (dev.free <= AUDIO_BLOCK_FRAMES - 1) {
    g_audio_hooks.out_wait(AUDIO_BUFFER_WAIT_MS);
    return false;
  }
  audio_mix_one_block(dev, p->mixed);
  p->mixed++;
  return true;
}

void cellAudio_name_mix_thread() { host_thread_set_name("audio mix"); }

u32 cellAudio_mix_thread(void*) {
  cellAudio_name_mix_thread();
  std::printf("[cellAudio] Mixing thread started\n");
  g_audio_hooks.out_thread_enter();
  audio_pacing pacing;
  audio_pacing_begin(&pacing);
  while (g_audio.run.load(std::memory_order_acquire) == 1) audio_mix_pass(&pacing);
  std::printf("[cellAudio] Mixing thread stopped\n");
  return 0;
}

const f32* audio_last_mix() { return g_mix.mix; }

void audio_mix_reset() {
  std::FILE* wav = g_mix.wav;
  const bool tried = g_mix.wav_tried;
  g_mix = mix_state{};
  g_mix.wav = wav;
  g_mix.wav_tried = tried;
}

u64 audio_dropped_frames() { return g_mix.dropped; }
u64 audio_underruns() { return g_mix.underruns; }
