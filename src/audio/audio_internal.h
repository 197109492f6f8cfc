// What the port handlers and the mixing thread share: the library state, the port
// table, the notify slots, the switches, and the mixer's steps (for the tests and the
// benchmarks, which drive them on a fake clock).
#pragma once
#include <atomic>
#include <string>

#include "audio/cellAudio.h"
#include "ppu/env_switch.h"

struct host_mutex;
struct host_thread_handle;

// ---- Limits -------------------------------------------------------------------------
inline constexpr u64 AUDIO_NS_PER_BLOCK_NUM = 16000000;  // a block lasts 16,000,000 / 3 ns (187.5 blocks/s)
inline constexpr u64 AUDIO_NS_PER_BLOCK_DEN = 3;
inline constexpr u64 AUDIO_REBASE_NS = 21333333;  // four blocks late: the pacing re-bases instead of catching up
inline constexpr u32 AUDIO_QUEUED_DRY = 2;        // fewer whole blocks queued: the device runs dry, mix at once
inline constexpr u32 AUDIO_QUEUED_FULL = 6;       // this many queued: let the block time pass
inline constexpr u32 AUDIO_PADDING_REPORTS = 4;   // "GetCurrentPadding failed" lines per process
inline constexpr u32 AUDIO_UNDERRUN_AFTER = 65;   // blocks mixed before underruns are counted
inline constexpr u32 AUDIO_PEAK_RING_EVERY = 400; // consumed port blocks between "[audio-ring]" maps
inline constexpr u32 AUDIO_PEAK_EVERY = 200;      // mixed blocks between "[audio-peak]" lines (and the first 40)
inline constexpr u32 AUDIO_PEAK_FIRST = 40;
inline constexpr u32 AUDIO_RATE_WINDOW_MS = 5000; // "[audio-rate]" report period
inline constexpr u32 AUDIO_RING_MAP_MAX = 32;     // characters of a ring map

// ---- Switches (read once) ------------------------------------------------------------
struct audio_switches {
  bool no_audio;      // PS3_NO_AUDIO: cellAudioInit reports audio unavailable
  bool mute;          // PS3_MUTE: every written buffer is released silent
  bool peak;          // AUDIO_PEAK: peak lines and ring maps
  bool rate;          // AUDIO_RATE: the 5 s rate report
  std::string wav;    // AUDIO_WAV: the raw dump's path (empty: none)
  u32 buffer_ms;      // PS3_AUDIO_BUF_MS through audio_buffer_ms
};
const audio_switches& audio_sw();
void audio_switches_reload();  // tests: the next use reads the environment again

// ---- Library state ---------------------------------------------------------------------
// One port record. open and started are atomic because cellAudioPortGetStatus reads
// them without the lock; the rest changes only under the library lock.
struct cellAudio_port {
  std::atomic<u32> open{0};
  std::atomic<u32> started{0};
  u64 nChannel = 0;
  u64 nBlock = 0;
  f32 level = 0;
  u8* buffer = nullptr;  // host address of the window (null when closed)
  u32 portSize = 0;
  u64 block_counter = 0;  // blocks consumed since open
  u64 buffer_addr = 0;
  u64 read_index_addr = 0;
};

// The mixer reads the slots without the lock, hence atomics.
struct cellAudio_notify_slot {
  std::atomic<u32> in_use{0};
  std::atomic<u64> key{0};
};

struct audio_library {
  std::atomic<u32> initialised{0};
  host_mutex* lock = nullptr;  // created once and kept: a handler racing Quit never meets a deleted lock
  u64 start_us = 0;            // performance-counter time at the end of cellAudioInit
  std::atomic<u32> run{0};     // the mixing thread runs while set
  host_thread_handle* thread = nullptr;
  std::atomic<u64> notify_key{AUDIO_NOTIFY_KEY_FIRST};  // never reset
};

extern audio_library g_audio;
extern cellAudio_port cellAudio_port_table[AUDIO_PORTS];
extern cellAudio_notify_slot cellAudio_notify_slots[AUDIO_NOTIFY_SLOTS];
void audio_lock();
void audio_unlock();

// ---- Mixing thread -----------------------------------------------------------------------
// The thread's start routine (argument unused): runs passes until the run flag clears.
u32 cellAudio_mix_thread(void* unused);
// Describes the calling thread "audio mix".
void cellAudio_name_mix_thread();
// Clears the run flag and waits for the mixing thread to end (nothing when none runs).
// cellAudioQuit's first step; tests call it alone after cellAudioInit, so that they
// drive the passes themselves while the library stays initialised.
void audio_mix_thread_stop();

// What a pass learnt of the device: free frames (all ones: unlimited), whether the pass
// paces on the device, and the whole blocks queued there.
struct audio_device_view {
  u32 free = 0xFFFFFFFFu;
  bool paced = false;
  u32 queued = 0;
};
// The thread's pacing: base time, blocks scheduled since the base, blocks mixed.
struct audio_pacing {
  u64 base_ns = 0;
  u64 v = 0;
  u64 mixed = 0;
};
void audio_pacing_begin(audio_pacing* p);  // base = now, nothing scheduled or mixed
// One pass of the thread's loop: true when it mixed a block.
bool audio_mix_pass(audio_pacing* p);
// Mixes one block of every started port into the device (the block mix), `mixed`
// blocks having been mixed before.
void audio_mix_one_block(const audio_device_view& dev, u64 mixed);
// The mix of the last block as the device got it (512 samples, after the clamp).
const f32* audio_last_mix();
// Clears the mixer's own state (warned flags, counters, the rate window), for tests;
// the AUDIO_WAV file stays open.
void audio_mix_reset();
// Diagnostics counters, for tests.
u64 audio_dropped_frames();
u64 audio_underruns();
